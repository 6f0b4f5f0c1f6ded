// libFuzzer entry point: every input goes through the music library's whole load path.
#include "fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tunvane::fuzz::RunOne(data, size);
    return 0;
}
