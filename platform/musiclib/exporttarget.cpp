// The export's target: a file made whole at once, or a stream written as it comes.
#include "exporttarget.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "playback/bassmodx.h"

namespace tunvane::musiclib {
namespace {

constexpr char kTempMark[] = ".tunvane-";
constexpr char kTempEnd[] = ".part";

TargetError Failed(int system) {
    return {BASS_ERROR_CREATE, system != 0 ? system : EIO};
}

std::string DirOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name the target stands for: a symlink in its last part is followed (the link stays,
// the file it names is replaced), however far it goes and whether or not that file exists.
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        char link[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) {
            return path;
        }
        link[n] = '\0';
        path = link[0] == '/' ? std::string(link) : DirOf(path) + "/" + link;
    }
    return path; // a loop: opening it says so (ELOOP)
}

bool IsSeekable(int fd, const struct stat& st) {
    return !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
}

// The pid in a stand-in's name ".NAME.tunvane-PID-N.part", or -1 for a name of no stand-in.
long TempOwner(const char* name) {
    std::string n = name;
    const std::size_t endLen = sizeof kTempEnd - 1;
    if (n.size() < 2 + endLen || n[0] != '.' || n.compare(n.size() - endLen, endLen, kTempEnd)) {
        return -1;
    }
    std::size_t mark = n.rfind(kTempMark);
    if (mark == std::string::npos || mark == 0) {
        return -1;
    }
    std::string tail =
        n.substr(mark + sizeof kTempMark - 1, n.size() - endLen - mark - (sizeof kTempMark - 1));
    std::size_t dash = tail.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == tail.size() ||
        tail.find_first_not_of("0123456789-") != std::string::npos ||
        tail.find('-', dash + 1) != std::string::npos || dash > 9) {
        return -1;
    }
    return std::stol(tail.substr(0, dash));
}

// Stand-ins left in dir by exports whose process no longer runs (killed, or the machine went
// down) are removed; this process's own belong to exports that still run. A writer holds a
// lock on its stand-in as well, so that one of another machine or PID namespace sharing the
// folder (where its PID means nothing here) is left alone.
void RemoveStaleTemps(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    const long self = static_cast<long>(::getpid());
    while (const dirent* e = ::readdir(d)) {
        const long owner = TempOwner(e->d_name);
        if (owner <= 0 || owner == self) {
            continue;
        }
        if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) {
            continue; // it runs (EPERM: another user's, running)
        }
        const int fd = ::openat(::dirfd(d), e->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(d);
}

std::string TempName(const std::string& path, unsigned n) {
    // Short enough that the hidden name fits wherever the target's own name does.
    char unique[48];
    std::snprintf(unique, sizeof unique, "%s%ld-%u%s", kTempMark, static_cast<long>(::getpid()), n,
                  kTempEnd);
    return DirOf(path) + "/." + BaseOf(path).substr(0, 200) + unique;
}

std::atomic<unsigned> g_tempCounter{0};
std::atomic<bool> g_unnamedTried{true};

bool NoUnnamedFiles(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// An unnamed file in dir, or -1 with errno.
int OpenUnnamed(const std::string& dir, int access) {
    if (!g_unnamedTried.load(std::memory_order_relaxed)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(dir.c_str(), O_TMPFILE | access | O_CLOEXEC, 0666);
}

} // namespace

void SetUnnamedFilesTried(bool tried) {
    g_unnamedTried.store(tried, std::memory_order_relaxed);
}

TargetError CheckExportTarget(const std::string& named, bool needsSeek) {
    struct stat st;
    if (named == kStandardOutput) {
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            return Failed(errno);
        }
        if (needsSeek && !IsSeekable(STDOUT_FILENO, st)) {
            return Failed(ESPIPE);
        }
        return {BASS_OK, 0};
    }
    if (::stat(named.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return Failed(EISDIR);
        }
        if (!S_ISREG(st.st_mode)) {
            if (S_ISSOCK(st.st_mode)) {
                return Failed(ENXIO);
            }
            if (needsSeek && S_ISFIFO(st.st_mode)) {
                return Failed(ESPIPE);
            }
            if (::access(named.c_str(), W_OK) != 0) {
                return Failed(errno);
            }
            return {BASS_OK, 0};
        }
    } else if (errno != ENOENT) {
        return Failed(errno);
    }
    const std::string dir = DirOf(FollowLinks(named));
    int fd = OpenUnnamed(dir, O_WRONLY);
    if (fd >= 0) {
        ::close(fd); // unnamed: it goes with its descriptor
        return {BASS_OK, 0};
    }
    if (!NoUnnamedFiles(errno)) {
        return Failed(errno);
    }
    if (::stat(dir.c_str(), &st) != 0) {
        return Failed(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return Failed(ENOTDIR);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return Failed(errno);
    }
    return {BASS_OK, 0};
}

ExportTarget::~ExportTarget() {
    if (fd_ >= 0 && ownFd_) {
        ::close(fd_);
    }
    if (!committed_ && !tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
    }
}

TargetError ExportTarget::Open(const std::string& named, bool needsSeek,
                               const std::atomic<bool>& cancel) {
    TargetError check = CheckExportTarget(named, needsSeek);
    if (check.code != BASS_OK) {
        return check;
    }
    struct stat st;
    if (named == kStandardOutput) {
        fd_ = STDOUT_FILENO;
        ownFd_ = false;
        stream_ = true;
        if (::fstat(fd_, &st) != 0) {
            return Failed(errno);
        }
        seekable_ = IsSeekable(fd_, st);
        return {BASS_OK, 0};
    }
    if (::stat(named.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return OpenStream(named, static_cast<int>(st.st_mode), cancel);
    }
    return OpenFile(FollowLinks(named));
}

TargetError ExportTarget::OpenStream(const std::string& named, int mode,
                                     const std::atomic<bool>& cancel) {
    // Not blocking: a FIFO that nobody reads yet is waited for here, where a cancel is seen.
    for (;;) {
        fd_ = ::open(named.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 || errno != ENXIO || !S_ISFIFO(mode)) {
            break;
        }
        if (cancel.load(std::memory_order_relaxed)) {
            return {BASSMODX_ERROR_CANCELLED, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ < 0) {
        return Failed(errno);
    }
    ownFd_ = true;
    stream_ = true;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return Failed(errno);
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        return Failed(errno);
    }
    seekable_ = IsSeekable(fd_, st);
    return {BASS_OK, 0};
}

TargetError ExportTarget::OpenFile(const std::string& path) {
    path_ = path;
    const std::string dir = DirOf(path);
    RemoveStaleTemps(dir);
    fd_ = OpenUnnamed(dir, O_RDWR);
    if (fd_ >= 0) {
        unnamed_ = true;
    } else if (!NoUnnamedFiles(errno)) {
        return Failed(errno);
    } else {
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            std::string temp = TempName(path, g_tempCounter.fetch_add(1));
            fd_ = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                tempPath_ = temp;
            } else if (errno != EEXIST) {
                return Failed(errno);
            }
        }
        if (fd_ < 0) {
            return Failed(EEXIST);
        }
    }
    ownFd_ = true;
    seekable_ = true;
    // Held until the descriptor closes, however the process ends: a stand-in (or the hidden
    // name an unnamed file has for a moment) with its lock held has a writer.
    (void)::flock(fd_, LOCK_EX | LOCK_NB);
    // The file replaced keeps its mode (and its owner, where that may be given).
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Best effort: only a privileged process may give a file away.
        if (::fchown(fd_, old.st_uid, old.st_gid) != 0 &&
            ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
            errno = 0;
        }
        if (::fchmod(fd_, old.st_mode & 07777) != 0) {
            return Failed(errno);
        }
    }
    return {BASS_OK, 0};
}

TargetError ExportTarget::Commit() {
    if (stream_) {
        committed_ = true;
        return {BASS_OK, 0};
    }
    if (unnamed_) {
        // A hidden name first: linkat cannot replace a file, rename can, at once.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        for (int attempt = 0; attempt < 100 && tempPath_.empty(); ++attempt) {
            std::string temp = TempName(path_, g_tempCounter.fetch_add(1));
            // AT_EMPTY_PATH needs a privilege; the descriptor's /proc entry does not.
            if (::linkat(fd_, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                tempPath_ = temp;
            } else if (errno != EEXIST) {
                return Failed(errno);
            }
        }
        if (tempPath_.empty()) {
            return Failed(EEXIST);
        }
    }
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        return Failed(errno);
    }
    committed_ = true;
    return {BASS_OK, 0};
}

SF_VIRTUAL_IO* ExportTarget::Io() {
    static SF_VIRTUAL_IO io = {&IoLength, &IoSeek, &IoRead, &IoWrite, &IoTell};
    return &io;
}

sf_count_t ExportTarget::IoLength(void* self) {
    auto* t = static_cast<ExportTarget*>(self);
    struct stat st;
    if (!t->seekable_ || ::fstat(t->fd_, &st) != 0) {
        return t->pos_;
    }
    return st.st_size;
}

sf_count_t ExportTarget::IoSeek(sf_count_t offset, int whence, void* self) {
    auto* t = static_cast<ExportTarget*>(self);
    if (t->seekable_) {
        off_t r = ::lseek(t->fd_, static_cast<off_t>(offset), whence);
        if (r < 0) {
            t->writeError_ = errno;
        }
        return r;
    }
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? t->pos_ + offset : -1;
    if (to == t->pos_) {
        return to;
    }
    // A header rewritten at the end (FLAC's sizes and checksum, MP3's LAME frame): what
    // follows belongs to a file, and a stream's reader has no use for it.
    t->ended_ = true;
    return -1;
}

sf_count_t ExportTarget::IoRead(void* ptr, sf_count_t count, void* self) {
    auto* t = static_cast<ExportTarget*>(self);
    if (!t->seekable_) {
        return 0;
    }
    ssize_t r = ::read(t->fd_, ptr, static_cast<std::size_t>(count));
    return r < 0 ? 0 : r;
}

sf_count_t ExportTarget::IoWrite(const void* ptr, sf_count_t count, void* self) {
    auto* t = static_cast<ExportTarget*>(self);
    if (t->ended_) {
        return count;
    }
    sf_count_t done = 0;
    while (done < count) {
        ssize_t r = ::write(t->fd_, static_cast<const char*>(ptr) + done,
                            static_cast<std::size_t>(count - done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            t->writeError_ = errno;
            break;
        }
        done += r;
    }
    t->pos_ += done;
    return done;
}

sf_count_t ExportTarget::IoTell(void* self) {
    auto* t = static_cast<ExportTarget*>(self);
    if (t->seekable_) {
        return ::lseek(t->fd_, 0, SEEK_CUR);
    }
    return t->pos_;
}

} // namespace tunvane::musiclib
