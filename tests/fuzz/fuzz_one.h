// One hostile input through the whole load path of the music library, offline.
#ifndef TUNVANE_FUZZ_ONE_H
#define TUNVANE_FUZZ_ONE_H

#include <cstddef>
#include <cstdint>

namespace tunvane::fuzz {

// Loads the bytes from memory with each flag set the program uses, plays, renders, jumps to
// the six sections with and without note reset, reads position and name, stops and frees.
// A broken promise of the library (an error code outside its table, a position past the
// music, a non-finite sample) aborts, so that the fuzzer and the regression test see it.
void RunOne(const std::uint8_t* data, std::size_t size);

} // namespace tunvane::fuzz

#endif
