// Where an export's audio goes: the target the user named, as that name stands.
// - A regular file (or a new name, or a symlink to either): written unnamed beside the file
//   it names and given that name once complete, keeping the replaced file's mode; nothing is
//   visible under any name meanwhile. Where the file system cannot make an unnamed file, a
//   hidden ".NAME.tunvane-PID-N.part" stands in, and the next export into that folder
//   removes the ones whose writer no longer runs.
// - Anything else that takes writes (a device, a FIFO, standard output as "-"): written to
//   directly as a stream, when the format needs no seeking back.
#ifndef TUNVANE_MUSICLIB_EXPORTTARGET_H
#define TUNVANE_MUSICLIB_EXPORTTARGET_H

#include <sndfile.h>

#include <atomic>
#include <string>

namespace tunvane::musiclib {

// "-": the process's standard output.
inline constexpr const char* kStandardOutput = "-";

// A BASS error code and the system's error number (errno) behind it, 0 when none.
struct TargetError {
    int code = 0;
    int system = 0;
};

// Whether an export could write to `named` (needsSeek: the format rewrites its header), as
// ExportTarget::Open would judge it, writing nothing: BASS_OK or why not.
TargetError CheckExportTarget(const std::string& named, bool needsSeek);

// Tests: whether unnamed files are tried (false: the hidden stand-in, as on a file system
// that has none).
void SetUnnamedFilesTried(bool tried);

class ExportTarget {
public:
    ExportTarget() = default;
    ~ExportTarget(); // what was not committed goes
    ExportTarget(const ExportTarget&) = delete;
    ExportTarget& operator=(const ExportTarget&) = delete;

    // Opens the target. A FIFO with no reader yet is waited for until `cancel` is set.
    TargetError Open(const std::string& named, bool needsSeek, const std::atomic<bool>& cancel);
    // What libsndfile writes through (its user data is this object): every failure keeps its
    // errno; on a stream a seek back ends what the stream takes (libsndfile's FLAC and MP3
    // writers rewrite their headers at the end, which a stream cannot take).
    static SF_VIRTUAL_IO* Io();
    // Writes bytes as they are (a recording copied whole): false on a short write, whose errno
    // WriteError keeps.
    bool Write(const void* bytes, std::size_t size) {
        return IoWrite(bytes, static_cast<sf_count_t>(size), this) == static_cast<sf_count_t>(size);
    }
    // The errno of the last failed write or seek, 0 for none.
    int WriteError() const { return writeError_; }
    bool IsStream() const { return stream_; }
    // A file's descriptor, for the tags written after the audio; -1 for a stream.
    int FileFd() const { return stream_ ? -1 : fd_; }
    // A file: gives it the target's name (it is whole from now on). A stream: nothing to do.
    TargetError Commit();

private:
    TargetError OpenStream(const std::string& named, int mode, const std::atomic<bool>& cancel);
    TargetError OpenFile(const std::string& path);

    static sf_count_t IoLength(void* self);
    static sf_count_t IoSeek(sf_count_t offset, int whence, void* self);
    static sf_count_t IoRead(void* ptr, sf_count_t count, void* self);
    static sf_count_t IoWrite(const void* ptr, sf_count_t count, void* self);
    static sf_count_t IoTell(void* self);

    int fd_ = -1;
    bool ownFd_ = false; // false for standard output
    bool stream_ = false;
    bool seekable_ = false;
    bool ended_ = false; // a stream that was asked to seek back: it takes no more
    sf_count_t pos_ = 0; // a stream's bytes written
    int writeError_ = 0;
    std::string path_;     // the file the target names, symlinks followed
    std::string tempPath_; // the hidden stand-in, when no unnamed file could be made
    bool unnamed_ = false;
    bool committed_ = false;
};

} // namespace tunvane::musiclib

#endif
