#include "filereader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "playback/bassmod.h"

namespace tunvane::musiclib {

int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::vector<std::uint8_t>* out) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused below.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return BASS_ERROR_FILEOPEN;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return BASS_ERROR_FILEOPEN;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size) {
        return BASS_ERROR_FILEOPEN;
    }
    std::uint64_t want = length == 0 ? size - offset : length;
    if (want > size - offset) {
        return BASS_ERROR_FILEOPEN;
    }
    if (want > kMaxFileBytes) {
        return BASS_ERROR_MEM;
    }
    if (want == 0) {
        return BASS_ERROR_FORMAT;
    }
    try {
        out->resize(static_cast<std::size_t>(want));
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    std::uint64_t done = 0;
    while (done < want) {
        ssize_t r = ::pread(fd, out->data() + done, static_cast<std::size_t>(want - done),
                            static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return BASS_ERROR_FILEOPEN;
        }
        if (r == 0) {
            return BASS_ERROR_FILEOPEN; // the file shrank
        }
        done += static_cast<std::uint64_t>(r);
    }
    return BASS_OK;
}

} // namespace tunvane::musiclib
