// The fuzzer's seed corpus: the fixtures of the test suite written in every module format,
// bare and wrapped in every UMX package version the loader knows, and tiny packaged recordings.
#ifndef TUNVANE_FUZZ_SEEDS_H
#define TUNVANE_FUZZ_SEEDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tunvane::fuzz {

struct Seed {
    std::string name; // a file name: fixture-format-container
    std::vector<std::uint8_t> bytes;
    bool loads = true; // false: a seed the library refuses (what reaches the package reader's
                       // refusals)
};

std::vector<Seed> MakeSeeds();

} // namespace tunvane::fuzz

#endif
