// The choice of output from the table, and what every output's thread shares.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

// The nice level PulseAudio's own threads ask for: above every normal process, below the
// real-time ones. A thread that runs libopenmpt (a loop wrap allocates) is not made real-time:
// an overrun there would take a core from the whole desktop.
constexpr int kAudioNice = -11;

// What a background job asks for: below every normal process, yet with a share that keeps it
// going beside a compile on every core (at 10 an export there ran 60 times slower than alone).
constexpr int kBackgroundNice = 5;

// After an output that did not answer, the next one must open at once.
constexpr std::chrono::milliseconds kAtOnce{300};

} // namespace

int OpenFirstOutput(int device, std::uint32_t freq, Mixer* mixer, std::chrono::milliseconds limit,
                    std::unique_ptr<Output>* out) noexcept {
    using SteadyClock = std::chrono::steady_clock;
    const auto start = SteadyClock::now();
    int err = BASS_ERROR_DRIVER;
    for (const OutputEntry& entry : kOutputTable) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        std::unique_ptr<Output> o;
        try {
            o = entry.make();
        } catch (const std::bad_alloc&) {
            return BASS_ERROR_MEM;
        }
        mixer->Configure(freq, o->Deep());
        err = o->Open(device, mixer, spent < limit / 2 ? limit : kAtOnce);
        if (err == BASS_OK) {
            *out = std::move(o);
            return BASS_OK;
        }
        if (err != BASS_ERROR_DRIVER) {
            return err;
        }
    }
    return err;
}

void RaiseAudioThread() noexcept {
    thread_local bool asked = false;
    if (asked) {
        return;
    }
    asked = true;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, kAudioNice) == 0) {
        return;
    }
    // Without the privilege, as far as RLIMIT_NICE lets (its ceiling is 20 - nice).
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 20) {
        const int floor = 20 - static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 40));
        (void)::setpriority(PRIO_PROCESS, tid, std::max(kAudioNice, floor));
    }
}

void LowerBackgroundThread() noexcept {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // A thread inherits its maker's level, which may be anything: the level is set outright,
    // never raised above what the process was started with.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now < kBackgroundNice) {
        (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
    }
    // Batch: the scheduler takes it for CPU-bound and never lets it preempt a waking thread.
    struct sched_param param {};
    (void)::sched_setscheduler(static_cast<pid_t>(tid), SCHED_BATCH, &param);
}

} // namespace tunvane::musiclib
