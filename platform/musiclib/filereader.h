// Reads the music file into memory: one regular file, size-capped, never a FIFO or a device.
#ifndef TUNVANE_MUSICLIB_FILEREADER_H
#define TUNVANE_MUSICLIB_FILEREADER_H

#include <cstdint>
#include <memory>

namespace tunvane::musiclib {

inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

// length 0: from offset to the end. The bytes go into storage that is not cleared first (the
// read fills it all). Returns a BASS error code (BASS_OK on success); *systemError (if given)
// gets the errno behind BASS_ERROR_FILEOPEN: EISDIR for a folder, ESPIPE for anything else
// that is no regular file (a FIFO, a device), 0 for none.
int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::unique_ptr<std::uint8_t[]>* out, std::size_t* size,
                  int* systemError = nullptr);

} // namespace tunvane::musiclib

#endif
