/*
 * Opens one regular file, checks the wanted span against its size, and serves that span as
 * numbered bytes from 0. Reads go through pread at explicit positions, so a MusicFile keeps no
 * cursor and several MusicFileBuf objects can read one file, each with its own buffer and place.
 * The stream buffer turns a library's small reads and seeks into few file reads. ReadWholeFile
 * takes the same Open and then copies the span into memory.
 */
#include "filereader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "playback/bassmod.h"

namespace tunvane::musiclib {

namespace {

// The errno arrives by value, read before the caller's return destroys the MusicFile, whose close
// could change it.
int OpenFailed(int* systemError, int system) {
    if (systemError != nullptr) {
        *systemError = system;
    }
    return BASS_ERROR_FILEOPEN;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

int MusicFile::Open(const char* path, std::uint64_t offset, std::uint64_t length,
                    std::unique_ptr<MusicFile>* out, int* systemError) {
    // Cleared first because the range, size and memory failures below return without touching it.
    if (systemError != nullptr) {
        *systemError = 0;
    }
    std::unique_ptr<MusicFile> f;
    try {
        // The constructor is private, so make_unique could not call it.
        f.reset(new MusicFile);
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused below.
    f->fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f->fd_ < 0) {
        return OpenFailed(systemError, errno);
    }
    struct stat& st = f->opened_;
    if (::fstat(f->fd_, &st) != 0) {
        return OpenFailed(systemError, errno);
    }
    // Judged on the open descriptor, not the path, so the file checked is the file read.
    if (!S_ISREG(st.st_mode)) {
        return OpenFailed(systemError, S_ISDIR(st.st_mode) ? EISDIR : ESPIPE);
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (offset > fileSize) {
        return BASS_ERROR_FILEOPEN;
    }
    // Comparing with the bytes left avoids offset + length, which could wrap. With a 1000-byte
    // file and offset 200, length 0 gives 800, while length 900 is refused.
    const std::uint64_t want = length == 0 ? fileSize - offset : length;
    if (want > fileSize - offset) {
        return BASS_ERROR_FILEOPEN;
    }
    // The cap is on the span, so a small part of a larger file still opens.
    if (want > kMaxFileBytes) {
        return BASS_ERROR_MEM;
    }
    if (want == 0) {
        return BASS_ERROR_FORMAT;
    }
    f->offset_ = offset;
    f->size_ = static_cast<std::size_t>(want);
    *out = std::move(f);
    return BASS_OK;
}

MusicFile::~MusicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t MusicFile::Read(std::uint64_t pos, void* out, std::size_t n) const noexcept {
    if (pos >= size_) {
        return 0;
    }
    // pos is below size_ here, so the subtraction cannot wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd_, static_cast<char*>(out) + done, n - done,
                                  static_cast<off_t>(offset_ + pos + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break; // cut short (or unreadable): the end of what there is
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

bool MusicFile::ReadAll(std::uint64_t pos, void* out, std::size_t n) const noexcept {
    return Read(pos, out, n) == n;
}

bool MusicFile::Unchanged() const noexcept {
    struct stat now;
    if (::fstat(fd_, &now) != 0) {
        return false;
    }
    // The change time also moves when a program sets the modification time back after writing.
    return now.st_ino == opened_.st_ino && now.st_dev == opened_.st_dev &&
           now.st_size == opened_.st_size && SameTime(now.st_mtim, opened_.st_mtim) &&
           SameTime(now.st_ctim, opened_.st_ctim);
}

MusicFileBuf::MusicFileBuf(const MusicFile& file)
    : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(kBufferBytes)) {
    // An empty get area sends the first read to underflow.
    setg(buffer_.get(), buffer_.get(), buffer_.get());
}

MusicFileBuf::~MusicFileBuf() = default;

std::uint64_t MusicFileBuf::Pos() const noexcept {
    return bufferAt_ + static_cast<std::uint64_t>(gptr() - eback());
}

MusicFileBuf::int_type MusicFileBuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    // Taken before setg, since Pos depends on the old pointers. At the end of the file the
    // position stays put.
    const std::uint64_t at = Pos();
    const std::size_t got = file_.Read(at, buffer_.get(), kBufferBytes);
    bufferAt_ = at;
    setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize MusicFileBuf::xsgetn(char_type* s, std::streamsize n) {
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    std::memcpy(s, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
    // With 1000 bytes buffered, a request for 100000 leaves 99000, at least 65536, and is read
    // directly; one for 50000 leaves 49000 and goes through the buffer.
    if (n - done >= static_cast<std::streamsize>(kBufferBytes)) {
        // Sample data: straight into the caller's storage, never through the buffer.
        const std::uint64_t at = Pos();
        const std::size_t got = file_.Read(at, s + done, static_cast<std::size_t>(n - done));
        // Moving bufferAt_ past the bytes got, with the get area empty, keeps Pos right.
        bufferAt_ = at + got;
        setg(buffer_.get(), buffer_.get(), buffer_.get());
        return done + static_cast<std::streamsize>(got);
    }
    while (done < n) {
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
            break;
        }
        const std::streamsize k = std::min<std::streamsize>(n - done, egptr() - gptr());
        std::memcpy(s + done, gptr(), static_cast<std::size_t>(k));
        gbump(static_cast<int>(k));
        done += k;
    }
    return done;
}

MusicFileBuf::pos_type MusicFileBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    const auto size = static_cast<off_type>(file_.Size());
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? static_cast<off_type>(Pos())
                                                      : size;
    const off_type to = base + off;
    if (to < 0 || to > size) {
        return pos_type(off_type(-1));
    }
    const auto target = static_cast<std::uint64_t>(to);
    const auto buffered = static_cast<std::uint64_t>(egptr() - eback());
    // With bufferAt_ 65536 and 65536 bytes buffered, a seek to 70000 only moves the pointer to
    // 4464. A target right at the buffer's end is accepted too: the next read refills from there.
    // Asking for the current position therefore never drops the buffer.
    if (target >= bufferAt_ && target <= bufferAt_ + buffered) {
        setg(eback(), eback() + (target - bufferAt_), egptr()); // inside what was read
    } else {
        bufferAt_ = target;
        setg(buffer_.get(), buffer_.get(), buffer_.get());
    }
    return pos_type(to);
}

MusicFileBuf::pos_type MusicFileBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

// *out and *size are written only on success.
int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::unique_ptr<std::uint8_t[]>* out, std::size_t* size, int* systemError) {
    std::unique_ptr<MusicFile> file;
    const int err = MusicFile::Open(path, offset, length, &file, systemError);
    if (err != BASS_OK) {
        return err;
    }
    std::unique_ptr<std::uint8_t[]> buf;
    try {
        buf = std::make_unique_for_overwrite<std::uint8_t[]>(file->Size());
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    // A short read fails as a whole, so no uninitialised tail reaches the caller; *systemError
    // stays 0 from Open.
    if (!file->ReadAll(0, buf.get(), file->Size())) {
        return BASS_ERROR_FILEOPEN; // the file shrank, or could not be read
    }
    *size = file->Size();
    *out = std::move(buf);
    return BASS_OK;
}

} // namespace tunvane::musiclib
