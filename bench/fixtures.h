// Music the benchmarks play: one small module per format, written in code, and the example.
#ifndef TUNVANE_BENCH_FIXTURES_H
#define TUNVANE_BENCH_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Music {
    std::string name; // "MOD", "S3M", ..., "example"
    std::vector<std::uint8_t> bytes;
};

// One module per format the fixture writer knows (at least MOD).
std::vector<Music> FormatFixtures();

// The first examples/*.umx under sourceDir, else a UMX (or module) fixture standing in for it.
Music Example(const std::string& sourceDir);

// Reads a whole file; empty when it can't.
std::vector<std::uint8_t> ReadFile(const std::string& path);

} // namespace bench

#endif
