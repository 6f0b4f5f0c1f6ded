// Reads the music file: one regular file, size-capped, never a FIFO or a device. A small file
// is read into memory whole; a big one stays open and is read again for each instance
// (MusicFile), so that its bytes are never held by the process beside the instances' own.
#ifndef TUNVANE_MUSICLIB_FILEREADER_H
#define TUNVANE_MUSICLIB_FILEREADER_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <streambuf>

namespace tunvane::musiclib {

inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

// An open music file, or the part of it from an offset. Reads never map the file: a file cut
// short by another program meanwhile only gives short reads, as at its end.
class MusicFile {
public:
    // length 0: from offset to the end. Returns a BASS error code (BASS_OK on success);
    // *systemError (if given) gets the errno behind BASS_ERROR_FILEOPEN: EISDIR for a folder,
    // ESPIPE for anything else that is no regular file (a FIFO, a device), 0 for none.
    static int Open(const char* path, std::uint64_t offset, std::uint64_t length,
                    std::unique_ptr<MusicFile>* out, int* systemError = nullptr);
    ~MusicFile();
    MusicFile(const MusicFile&) = delete;
    MusicFile& operator=(const MusicFile&) = delete;

    // The bytes it spans, as opened.
    std::size_t Size() const noexcept { return size_; }
    // Up to n bytes at pos (inside the span): fewer where the file now ends, 0 on an error.
    std::size_t Read(std::uint64_t pos, void* out, std::size_t n) const noexcept;
    // Reads n bytes at pos whole; false when the file gave fewer.
    bool ReadAll(std::uint64_t pos, void* out, std::size_t n) const noexcept;
    // The file is the one opened, untouched since: the same inode, size, change and
    // modification times. What was read between two such answers is that file's.
    bool Unchanged() const noexcept;

private:
    MusicFile() = default;
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::size_t size_ = 0;
    struct stat opened_ = {};
};

// The file's span as a seekable stream, read through a buffer of its own (libopenmpt reads a
// stream in small pieces). The file must outlive it.
class MusicFileBuf final : public std::streambuf {
public:
    explicit MusicFileBuf(const MusicFile& file);
    ~MusicFileBuf() override;
    MusicFileBuf(const MusicFileBuf&) = delete;
    MusicFileBuf& operator=(const MusicFileBuf&) = delete;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    std::uint64_t Pos() const noexcept; // of the next byte given
    const MusicFile& file_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t bufferAt_ = 0; // the file position of the buffer's first byte
};

// length 0: from offset to the end. The bytes go into storage that is not cleared first (the
// read fills it all). Returns a BASS error code as MusicFile::Open; BASS_ERROR_FILEOPEN as
// well when the file shrank while it was read.
int ReadWholeFile(const char* path, std::uint64_t offset, std::uint64_t length,
                  std::unique_ptr<std::uint8_t[]>* out, std::size_t* size,
                  int* systemError = nullptr);

} // namespace tunvane::musiclib

#endif
