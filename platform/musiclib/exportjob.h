// Export: one section of a music written to an audio file on a thread of its own, through
// libsndfile (audio, the WAV loop, the strings it can write) and TagLib (the tags it cannot).
// A job owns its own engine instance and bytes: nothing of the library's playing state.
#ifndef TUNVANE_MUSICLIB_EXPORTJOB_H
#define TUNVANE_MUSICLIB_EXPORTJOB_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine.h"
#include "looprule.h"

namespace tunvane::musiclib {

struct ExportRequest {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::unique_ptr<Engine> engine; // fresh, made from bytes: the one whose audio is written
    std::string target;
    int order = 0;
    std::uint32_t loops = 2;
    double fade = 10.0;
    std::uint32_t format = 0; // BASSMODX_FORMAT_*: a row of exportformats.h, or AS_IS
    // BASSMODX_FORMAT_AS_IS: these bytes of `bytes` (the recording in the package) copied.
    std::size_t copyOffset = 0;
    std::size_t copySize = 0;
    std::uint32_t bits = 0; // 0: the row's own; one of its depths
    bool dither = false;    // TPDF where written in 16 bits
    int rate = 44100;
    std::string title;
    std::string album;
    std::uint32_t track = 0;
};

// The fade: the gain at `frame` of `frames` (equal power: cos from 1 down to 0).
float FadeGain(std::uint64_t frame, std::uint64_t frames) noexcept;

class ExportJob {
public:
    explicit ExportJob(ExportRequest request);
    ~ExportJob(); // cancels and waits
    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    bool Active() const noexcept { return !done_.load(std::memory_order_acquire); }
    float Progress() const noexcept;
    // BASS_OK, or why not; -1 while it runs.
    int Error() const noexcept;
    void Cancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }
    // The system's error number (errno) behind a failure to write, 0 for none.
    int SystemError() const noexcept {
        return Active() ? 0 : systemError_.load(std::memory_order_relaxed);
    }

private:
    void Run() noexcept;
    int Write(); // a BASS error code
    int Copy();  // the recording's bytes as they are

    ExportRequest req_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> error_{-1};
    std::atomic<int> systemError_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> planned_{0};
    std::thread thread_;
};

} // namespace tunvane::musiclib

#endif
