// Reads the music file into memory: one regular file, size-capped, never a FIFO or a device.
#ifndef TUNVANE_MUSICLIB_FILEREADER_H
#define TUNVANE_MUSICLIB_FILEREADER_H

#include <cstdint>
#include <vector>

namespace tunvane::musiclib {

inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

// length 0: from offset to the end. Returns a BASS error code (BASS_OK on success).
int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::vector<std::uint8_t>* out);

} // namespace tunvane::musiclib

#endif
