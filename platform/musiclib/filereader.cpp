#include "filereader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "playback/bassmod.h"

namespace tunvane::musiclib {

namespace {

int OpenFailed(int* systemError, int system) {
    if (systemError != nullptr) {
        *systemError = system;
    }
    return BASS_ERROR_FILEOPEN;
}

} // namespace

int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::unique_ptr<std::uint8_t[]>* out, std::size_t* size, int* systemError) {
    if (systemError != nullptr) {
        *systemError = 0;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused below.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return OpenFailed(systemError, errno);
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return OpenFailed(systemError, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return OpenFailed(systemError, S_ISDIR(st.st_mode) ? EISDIR : ESPIPE);
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (offset > fileSize) {
        return BASS_ERROR_FILEOPEN;
    }
    std::uint64_t want = length == 0 ? fileSize - offset : length;
    if (want > fileSize - offset) {
        return BASS_ERROR_FILEOPEN;
    }
    if (want > kMaxFileBytes) {
        return BASS_ERROR_MEM;
    }
    if (want == 0) {
        return BASS_ERROR_FORMAT;
    }
    std::unique_ptr<std::uint8_t[]> buf;
    try {
        buf = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(want));
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    std::uint64_t done = 0;
    while (done < want) {
        ssize_t r = ::pread(fd, buf.get() + done, static_cast<std::size_t>(want - done),
                            static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return OpenFailed(systemError, errno);
        }
        if (r == 0) {
            return BASS_ERROR_FILEOPEN; // the file shrank
        }
        done += static_cast<std::uint64_t>(r);
    }
    *out = std::move(buf);
    *size = static_cast<std::size_t>(want);
    return BASS_OK;
}

} // namespace tunvane::musiclib
