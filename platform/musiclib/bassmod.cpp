// The BASSMOD C functions: the one library state, the transport, the mix that the device
// callback runs, and the position readout.
//
// Threads. Every BASSMOD_ function runs on the caller's (UI) thread. The device callback
// runs on SDL's audio thread and calls Mix(). The engine instances the callback renders
// (current, fading, tails) and the transport flags are guarded by State::lock: the UI
// thread takes it only to swap pointers and flags (never while making or seeking an
// instance, never while freeing one, never while calling into SDL); the callback only
// try-locks it (bounded spin, then a block of silence) and never waits. Instances the
// callback drops go to a fixed retired list that the UI thread frees. Positions rendered
// are published in a ring of seqlocked atomics that BASSMOD_MusicGetPosition reads
// without a lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device.h"
#include "engine.h"
#include "musiclib_testing.h"
#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

constexpr std::uint32_t kBlockFrames = kRenderBlockFrames; // mix (and position) granularity
constexpr std::uint32_t kDeviceBufferFrames = 1024;
constexpr int kMaxOld = 8; // fading + tail instances at once
constexpr int kMaxRetired = 16;
constexpr int kRingSize = 256;
constexpr double kResetFadeSeconds = 0.005; // note reset: old sound gone within 5 ms
constexpr double kTailSeconds = 3.0;        // no note reset: old notes ring at most 3 s
constexpr double kTailFadeSeconds = 0.05;   // then fade out in 50 ms
constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;
constexpr std::uint32_t kMinFreq = 8000;
constexpr std::uint32_t kMaxFreq = 192000;
// How long Play waits for a lost output to open again; a server that answers takes a few
// milliseconds, and one that does not must not hold up the caller.
constexpr std::chrono::milliseconds kRestoreWait{200};

enum Activity : std::uint32_t {
    kStopped = BASS_ACTIVE_STOPPED,
    kPlaying = BASS_ACTIVE_PLAYING,
    kPaused = BASS_ACTIVE_PAUSED
};

struct OldVoice {
    Engine* engine = nullptr;
    bool tail = false;          // false: note-reset fade only
    std::uint64_t ringLeft = 0; // tail: frames before its fade starts
    std::uint32_t fadeTotal = 1;
    std::uint32_t fadeLeft = 0;
};

struct PosEntry {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint64_t> frame{0};
    std::atomic<std::uint64_t> pos{0}; // order | row << 16 | fraction16 << 32
};

std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct State {
    // ---- UI thread only
    bool initialised = false;
    bool offline = false;
    std::uint32_t framesPerCallback = kDeviceBufferFrames;
    Device device;
    bool loaded = false;
    std::vector<std::uint8_t> bytes; // the loaded file, for fresh instances
    bool loop = false;
    bool posReset = false;
    std::string title;
    std::uint32_t scaler = 1;
    int error = BASS_OK;

    // ---- guarded by lock (UI swaps, callback renders)
    std::mutex lock;
    Engine* cur = nullptr;
    bool curStarted = false;
    OldVoice old[kMaxOld];
    Engine* retired[kMaxRetired] = {};
    int retiredCount = 0;
    bool playing = false;
    float scratch[2 * kBlockFrames] = {};

    // ---- atomics, read without the lock
    std::atomic<std::uint32_t> freq{44100};
    std::atomic<std::uint32_t> activity{kStopped};
    std::atomic<bool> ended{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<int> retiredPending{0};
    std::atomic<std::uint64_t> framesRendered{0};
    std::atomic<std::uint64_t> chunkStart{0};
    std::atomic<std::uint64_t> chunkTimeNs{0};
    std::atomic<std::uint32_t> latencyFrames{0};
    // Audio rendered before the last Play was halted by Stop or Pause and is never heard
    // later: the heard frame does not go below the frame count at that Play.
    std::atomic<std::uint64_t> heardFloor{0};
    std::atomic<std::uint64_t> ringHead{0};
    PosEntry ring[kRingSize];
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> lockMisses{0};
    std::atomic<std::uint64_t> playFrame{0};
    std::atomic<std::uint64_t> playTimeNs{0};
    std::atomic<std::uint64_t> curStartFrame{UINT64_MAX};
    std::atomic<std::uint64_t> curStartTimeNs{0};
    std::atomic<std::uint32_t> oldCount{0};
    std::atomic<std::uint32_t> tailCount{0};
};

// Made on the heap and never destroyed: the audio thread may still run while the C library's
// exit processing destroys static objects.
State& S() {
    static State* s = new State;
    return *s;
}

BOOL Fail(int code) {
    S().error = code;
    return FALSE;
}

BOOL Ok() {
    S().error = BASS_OK;
    return TRUE;
}

// ---- position ring (writers hold the lock, so there is one writer at a time)

void PublishPosition(State& s, std::uint64_t frame, int order, int row, std::uint32_t frac16) {
    std::uint64_t h = s.ringHead.load(std::memory_order_relaxed);
    PosEntry& e = s.ring[h % kRingSize];
    // A seqlock of sequentially consistent atomics (no fences, which TSan does not model).
    std::uint32_t seq = e.seq.load(std::memory_order_relaxed);
    e.seq.store(seq + 1);
    e.frame.store(frame);
    e.pos.store(static_cast<std::uint64_t>(order & 0xFFFF) |
                (static_cast<std::uint64_t>(row & 0xFFFF) << 16) |
                (static_cast<std::uint64_t>(frac16 & 0xFFFF) << 32));
    e.seq.store(seq + 2);
    s.ringHead.store(h + 1, std::memory_order_release);
}

bool ReadEntry(const PosEntry& e, std::uint64_t* frame, std::uint64_t* pos) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t s1 = e.seq.load();
        if ((s1 & 1) != 0) {
            continue;
        }
        std::uint64_t f = e.frame.load();
        std::uint64_t p = e.pos.load();
        if (e.seq.load() == s1) {
            *frame = f;
            *pos = p;
            return true;
        }
    }
    return false;
}

// The frame the listener hears now: what was rendered, less what the device holds ahead.
std::uint64_t HeardFrame(State& s) {
    std::uint64_t total = s.framesRendered.load(std::memory_order_acquire);
    if (s.offline || s.activity.load(std::memory_order_relaxed) != kPlaying) {
        return total;
    }
    std::uint64_t start = s.chunkStart.load(std::memory_order_relaxed);
    std::uint64_t t = s.chunkTimeNs.load(std::memory_order_relaxed);
    std::uint64_t latency = s.latencyFrames.load(std::memory_order_relaxed);
    std::uint64_t now = NowNs();
    double elapsed =
        now > t ? static_cast<double>(now - t) * 1e-9 * s.freq.load(std::memory_order_relaxed)
                : 0.0;
    double heard = static_cast<double>(start) + elapsed - static_cast<double>(latency);
    double lo = start > latency ? static_cast<double>(start - latency) : 0.0;
    lo = std::max(lo, static_cast<double>(s.heardFloor.load(std::memory_order_relaxed)));
    double hi = total > latency ? static_cast<double>(total - latency) : 0.0;
    heard = std::clamp(heard, lo, std::max(lo, hi));
    return static_cast<std::uint64_t>(heard);
}

// ---- the mix (device callback and BASSMOD_TestRender)

bool TryLockBounded(std::mutex& m) {
    for (int i = 0; i < 2000; ++i) {
        if (m.try_lock()) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

void Retire(State& s, OldVoice& v) {
    if (s.retiredCount < kMaxRetired) {
        s.retired[s.retiredCount++] = v.engine;
        s.retiredPending.store(s.retiredCount, std::memory_order_release);
        v.engine = nullptr;
    }
    // else: kept, silent, retried on the next block
}

void MuteTails(State& s, std::uint64_t mask) {
    if (mask == 0) {
        return;
    }
    for (OldVoice& v : s.old) {
        if (v.engine != nullptr && v.tail) {
            v.engine->MuteChannels(mask);
            int n = std::min(v.engine->Channels(), 64);
            std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
            if ((v.engine->MutedChannels() & all) == all) {
                v.ringLeft = 0; // nothing left to ring: fade it out now
            }
        }
    }
}

void MixOld(State& s, float* dst, std::uint32_t n, std::uint32_t freq) {
    std::uint32_t count = 0;
    std::uint32_t tails = 0;
    for (OldVoice& v : s.old) {
        if (v.engine == nullptr) {
            continue;
        }
        if (v.fadeLeft == 0 && v.ringLeft == 0) {
            Retire(s, v);
            if (v.engine == nullptr) {
                continue;
            }
        }
        std::size_t got = v.engine->Render(static_cast<int>(freq), s.scratch, n);
        const float inv = 1.0f / static_cast<float>(v.fadeTotal);
        for (std::uint32_t i = 0; i < n; ++i) {
            float g;
            if (v.ringLeft > 0) {
                g = 1.0f;
                --v.ringLeft;
            } else if (v.fadeLeft > 0) {
                g = static_cast<float>(v.fadeLeft) * inv;
                --v.fadeLeft;
            } else {
                g = 0.0f;
            }
            dst[2 * i] += g * s.scratch[2 * i];
            dst[2 * i + 1] += g * s.scratch[2 * i + 1];
        }
        if (got < n) {
            v.ringLeft = 0;
            v.fadeLeft = 0;
        }
        if (v.fadeLeft == 0 && v.ringLeft == 0) {
            Retire(s, v);
        }
        if (v.engine != nullptr) {
            ++count;
            tails += v.tail ? 1 : 0;
        }
    }
    s.oldCount.store(count, std::memory_order_relaxed);
    s.tailCount.store(tails, std::memory_order_relaxed);
}

void Mix(float* out, std::uint32_t frames) {
    State& s = S();
    s.callbacks.fetch_add(1, std::memory_order_relaxed);
    if (s.shuttingDown.load(std::memory_order_acquire) || !TryLockBounded(s.lock)) {
        std::memset(out, 0, sizeof(float) * 2 * frames);
        if (!s.shuttingDown.load(std::memory_order_relaxed)) {
            s.lockMisses.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    std::lock_guard<std::mutex> guard(s.lock, std::adopt_lock);
    std::uint64_t frame = s.framesRendered.load(std::memory_order_relaxed);
    const std::uint32_t freq = s.freq.load(std::memory_order_relaxed);
    std::uint64_t now = NowNs();
    s.chunkStart.store(frame, std::memory_order_relaxed);
    s.chunkTimeNs.store(now, std::memory_order_relaxed);
    if (!s.playing || s.cur == nullptr) {
        std::memset(out, 0, sizeof(float) * 2 * frames);
        return;
    }
    std::uint32_t off = 0;
    while (off < frames) {
        std::uint32_t n = std::min(kBlockFrames, frames - off);
        float* dst = out + 2 * off;
        Engine* e = s.cur;
        if (!s.curStarted) {
            s.curStarted = true;
            s.curStartFrame.store(frame, std::memory_order_relaxed);
            s.curStartTimeNs.store(now, std::memory_order_relaxed);
        }
        if (e->TakeRowChanged()) {
            MuteTails(s, e->NotesAtCurrentRow());
        }
        std::size_t got = e->Render(static_cast<int>(freq), dst, n);
        if (e->TakeRowChanged()) {
            // The new row started inside this block: its notes silence the tails' channels
            // from this block on.
            MuteTails(s, e->NotesAtCurrentRow());
        }
        MixOld(s, dst, n, freq);
        frame += n;
        off += n;
        if (got < n) {
            // The music played once and is over (no loop): not active any more.
            s.playing = false;
            s.ended.store(true, std::memory_order_relaxed);
            s.activity.store(kStopped, std::memory_order_relaxed);
            break;
        }
        // Where the music stands after the block: the start of the next one (SwapIn gives
        // the first), and what a position read while this block plays moves on towards.
        PublishPosition(s, frame, e->Order(), e->Row(), e->RowFraction16(static_cast<int>(freq)));
    }
    if (off < frames) {
        std::memset(out + 2 * off, 0, sizeof(float) * 2 * (frames - off));
    }
    s.framesRendered.store(frame, std::memory_order_release);
}

void DeviceCallback(float* out, std::uint32_t frames) {
    Mix(out, frames);
}

// ---- UI-thread helpers

// Frees what the callback dropped. Never under the lock.
void Reap(State& s) {
    if (s.retiredPending.load(std::memory_order_acquire) == 0) {
        return;
    }
    Engine* local[kMaxRetired];
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        n = s.retiredCount;
        std::copy(s.retired, s.retired + n, local);
        s.retiredCount = 0;
        s.retiredPending.store(0, std::memory_order_release);
    }
    for (int i = 0; i < n; ++i) {
        delete local[i];
    }
}

// Takes every instance out of the mix and frees them.
void DropAllInstances(State& s) {
    std::vector<Engine*> doomed;
    doomed.reserve(kMaxOld + kMaxRetired + 1);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.cur != nullptr) {
            doomed.push_back(s.cur);
        }
        s.cur = nullptr;
        for (OldVoice& v : s.old) {
            if (v.engine != nullptr) {
                doomed.push_back(v.engine);
            }
            v = OldVoice{};
        }
        for (int i = 0; i < s.retiredCount; ++i) {
            doomed.push_back(s.retired[i]);
        }
        s.retiredCount = 0;
        s.retiredPending.store(0, std::memory_order_release);
        s.playing = false;
        s.activity.store(kStopped, std::memory_order_relaxed);
        s.oldCount.store(0, std::memory_order_relaxed);
        s.tailCount.store(0, std::memory_order_relaxed);
    }
    for (Engine* e : doomed) {
        delete e;
    }
}

// Puts a fresh, seeked instance in place of the current one, which fades out (note reset)
// or becomes a tail.
void SwapIn(State& s, std::unique_ptr<Engine> fresh, int order, int row) {
    Engine* evicted = nullptr;
    Engine* incoming = fresh.release();
    std::uint32_t freq = s.freq.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Engine* previous = s.cur;
        s.cur = incoming;
        s.curStarted = false;
        s.curStartFrame.store(UINT64_MAX, std::memory_order_relaxed);
        s.ended.store(false, std::memory_order_relaxed);
        if (previous != nullptr) {
            int slot = -1;
            for (int i = 0; i < kMaxOld; ++i) {
                if (s.old[i].engine == nullptr) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) {
                // Too many jumps in a row: the quietest choice is the one furthest into its fade.
                slot = 0;
                for (int i = 1; i < kMaxOld; ++i) {
                    if (s.old[i].ringLeft + s.old[i].fadeLeft <
                        s.old[slot].ringLeft + s.old[slot].fadeLeft) {
                        slot = i;
                    }
                }
                evicted = s.old[slot].engine;
            }
            OldVoice v;
            v.engine = previous;
            if (s.posReset) {
                v.tail = false;
                v.ringLeft = 0;
                v.fadeTotal = std::max<std::uint32_t>(
                    1, static_cast<std::uint32_t>(kResetFadeSeconds * freq));
            } else {
                previous->FreezeRows();
                v.tail = true;
                v.ringLeft = static_cast<std::uint64_t>(kTailSeconds * freq);
                v.fadeTotal =
                    std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kTailFadeSeconds * freq));
            }
            v.fadeLeft = v.fadeTotal;
            s.old[slot] = v;
        }
        PublishPosition(s, s.framesRendered.load(std::memory_order_relaxed), order, row, 0);
    }
    delete evicted;
}

int ReadWholeFile(const char* path, DWORD offset, DWORD length, std::vector<std::uint8_t>* out) {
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

void AtExit() {
    // Runs before the static destructors of libopenmpt and the C++ library (it is
    // registered later than they are): the audio thread must not render from then on.
    State& s = S();
    s.shuttingDown.store(true, std::memory_order_release);
    if (s.device.IsOpen()) {
        s.device.Pause(true); // waits for a callback in progress
    }
}

void RegisterAtExitOnce() {
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(&AtExit) == 0;
    }
}

BOOL InitCommon(DWORD freq) {
    State& s = S();
    s.freq.store(freq, std::memory_order_relaxed);
    s.initialised = true;
    s.shuttingDown.store(false, std::memory_order_relaxed);
    s.loaded = false;
    s.scaler = 1;
    return Ok();
}

} // namespace
} // namespace tunvane::musiclib

using namespace tunvane::musiclib;

extern "C" {

BOOL BASSMOD_Init(int device, DWORD freq, DWORD flags) {
    (void)flags;
    State& s = S();
    if (s.initialised) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (device < -1) {
        return Fail(BASS_ERROR_DEVICE);
    }
    if (freq < kMinFreq || freq > kMaxFreq) {
        return Fail(BASS_ERROR_FREQ);
    }
    RegisterAtExitOnce();
    int err = s.device.Open(device, freq, kDeviceBufferFrames, &DeviceCallback);
    if (err != BASS_OK) {
        return Fail(err);
    }
    s.offline = false;
    s.latencyFrames.store(s.device.QueuedFrames(), std::memory_order_relaxed);
    return InitCommon(freq);
}

const char* BASSMOD_GetDeviceDescription(int device) {
    State& s = S();
    if (!s.initialised || s.offline) {
        Fail(BASS_ERROR_INIT);
        return nullptr;
    }
    const char* d = s.device.Description(device);
    if (d == nullptr) {
        Fail(BASS_ERROR_DEVICE);
        return nullptr;
    }
    Ok();
    return d;
}

void BASSMOD_Free(void) {
    State& s = S();
    if (!s.initialised) {
        Fail(BASS_ERROR_INIT);
        return;
    }
    s.device.Pause(true);
    DropAllInstances(s);
    s.loaded = false;
    s.bytes = std::vector<std::uint8_t>();
    s.title.clear();
    s.device.Close();
    s.initialised = false;
    s.offline = false;
    Ok();
}

int BASSMOD_ErrorGetCode(void) {
    return S().error;
}

BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    Reap(s);
    if (!s.offline) {
        s.device.Restore(std::chrono::milliseconds(0)); // a lost output opens while this loads
    }
    if (file == nullptr) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    std::vector<std::uint8_t> bytes;
    if (mem) {
        if (length == 0) {
            return Fail(BASS_ERROR_ILLPARAM);
        }
        if (length > kMaxFileBytes) {
            return Fail(BASS_ERROR_MEM);
        }
        try {
            const auto* p = static_cast<const std::uint8_t*>(file) + offset;
            bytes.assign(p, p + length);
        } catch (const std::bad_alloc&) {
            return Fail(BASS_ERROR_MEM);
        }
    } else {
        int err = ReadWholeFile(static_cast<const char*>(file), offset, length, &bytes);
        if (err != BASS_OK) {
            return Fail(err);
        }
    }
    bool loop = (flags & BASS_MUSIC_LOOP) != 0;
    int err = BASS_ERROR_FORMAT;
    std::unique_ptr<Engine> e = Engine::Create(bytes.data(), bytes.size(), loop, &err);
    if (!e) {
        return Fail(err);
    }
    std::string title;
    try {
        title = e->Title();
    } catch (...) {
        return Fail(BASS_ERROR_MEM);
    }
    // Success: the previous music (if any) goes, the new one waits at order 0, stopped.
    s.device.Pause(true);
    DropAllInstances(s);
    s.bytes.swap(bytes);
    s.loop = loop;
    s.posReset = (flags & BASS_MUSIC_POSRESET) != 0;
    s.title.swap(title);
    s.scaler = 1;
    s.loaded = true;
    SwapIn(s, std::move(e), 0, 0);
    return Ok();
}

void BASSMOD_MusicFree(void) {
    State& s = S();
    if (!s.initialised) {
        Fail(BASS_ERROR_INIT);
        return;
    }
    if (!s.loaded) {
        return; // nothing loaded: nothing to do
    }
    s.device.Pause(true);
    DropAllInstances(s);
    s.loaded = false;
    s.bytes = std::vector<std::uint8_t>();
    s.title.clear();
    s.ended.store(false, std::memory_order_relaxed);
    Ok();
}

const char* BASSMOD_MusicGetName(void) {
    State& s = S();
    if (!s.initialised) {
        Fail(BASS_ERROR_INIT);
        return "";
    }
    if (!s.loaded) {
        Fail(BASS_ERROR_NOPLAY);
        return "";
    }
    Ok();
    return s.title.c_str();
}

BOOL BASSMOD_MusicPlay(void) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (!s.loaded) {
        return Fail(BASS_ERROR_NOPLAY);
    }
    Reap(s);
    if (!s.offline) {
        if (!s.device.Restore(kRestoreWait)) {
            return Fail(BASS_ERROR_DRIVER);
        }
        s.latencyFrames.store(s.device.QueuedFrames(), std::memory_order_relaxed);
    }
    if (s.ended.load(std::memory_order_relaxed)) {
        // Played once to its end: play starts it over.
        int err = BASS_ERROR_UNKNOWN;
        std::unique_ptr<Engine> e = Engine::Create(s.bytes.data(), s.bytes.size(), s.loop, &err);
        if (!e) {
            return Fail(err);
        }
        SwapIn(s, std::move(e), 0, 0);
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.playing = true;
        s.activity.store(kPlaying, std::memory_order_relaxed);
        s.playFrame.store(s.framesRendered.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
        s.playTimeNs.store(NowNs(), std::memory_order_relaxed);
        s.heardFloor.store(s.framesRendered.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    }
    if (!s.offline) {
        s.device.Pause(false);
    }
    return Ok();
}

BOOL BASSMOD_MusicStop(void) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (!s.loaded) {
        return Fail(BASS_ERROR_NOPLAY); // nothing loaded: nothing changes
    }
    if (!s.offline) {
        s.device.Pause(true);
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.playing = false;
        s.activity.store(kStopped, std::memory_order_relaxed);
    }
    Reap(s);
    return Ok();
}

BOOL BASSMOD_MusicPause(void) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (!s.loaded) {
        return Fail(BASS_ERROR_NOPLAY);
    }
    std::uint32_t act = s.activity.load(std::memory_order_relaxed);
    if (act == kPaused) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (act != kPlaying) {
        return Fail(BASS_ERROR_NOPLAY); // stopped, or played to its end
    }
    if (!s.offline) {
        s.device.Pause(true);
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.activity.load(std::memory_order_relaxed) == kPlaying) {
            s.playing = false;
            s.activity.store(kPaused, std::memory_order_relaxed);
        }
    }
    Reap(s);
    return Ok();
}

DWORD BASSMOD_MusicIsActive(void) {
    State& s = S();
    if (!s.initialised || !s.loaded) {
        return BASS_ACTIVE_STOPPED;
    }
    return s.activity.load(std::memory_order_relaxed);
}

DWORD BASSMOD_MusicGetPosition(void) {
    State& s = S();
    if (!s.initialised || !s.loaded) {
        S().error = s.initialised ? BASS_ERROR_NOPLAY : BASS_ERROR_INIT;
        return 0xFFFFFFFFu;
    }
    Reap(s);
    std::uint64_t heard = HeardFrame(s);
    std::uint64_t head = s.ringHead.load(std::memory_order_acquire);
    std::uint64_t pos = 0;
    bool found = false;
    std::uint64_t oldestPos = 0;
    bool any = false;
    // The entry after the one found, to move the row fraction on between the two.
    std::uint64_t nextFrame = 0;
    std::uint64_t nextPos = 0;
    bool haveNext = false;
    std::uint64_t foundFrame = 0;
    std::uint64_t count = std::min<std::uint64_t>(head, kRingSize - 8); // leave room for the writer
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t f = 0;
        std::uint64_t p = 0;
        if (!ReadEntry(s.ring[(head - 1 - i) % kRingSize], &f, &p)) {
            haveNext = false;
            continue;
        }
        oldestPos = p;
        any = true;
        if (f <= heard) {
            pos = p;
            foundFrame = f;
            found = true;
            break;
        }
        nextFrame = f;
        nextPos = p;
        haveNext = true;
    }
    if (!found) {
        pos = any ? oldestPos : 0;
    }
    std::uint32_t order = static_cast<std::uint32_t>(pos & 0xFFFF);
    std::uint32_t row = static_cast<std::uint32_t>((pos >> 16) & 0xFFFF);
    std::uint32_t frac16 = static_cast<std::uint32_t>((pos >> 32) & 0xFFFF);
    if (found && haveNext && nextFrame > foundFrame && heard > foundFrame) {
        // Within one row the fraction grows linearly; across a row change it runs to the
        // row's end. Anything else (a jump) keeps the entry as it is.
        bool sameRow = (nextPos & 0xFFFFFFFFu) == (pos & 0xFFFFFFFFu);
        bool nextRow = (nextPos & 0xFFFF) == order && ((nextPos >> 16) & 0xFFFF) == row + 1;
        std::uint64_t target = sameRow ? ((nextPos >> 32) & 0xFFFF) : nextRow ? 0xFFFF : frac16;
        if (target > frac16) {
            std::uint64_t step =
                (target - frac16) * (heard - foundFrame) / (nextFrame - foundFrame);
            frac16 = static_cast<std::uint32_t>(std::min<std::uint64_t>(frac16 + step, 0xFFFF));
        }
    }
    std::uint64_t scaled = static_cast<std::uint64_t>(row) * s.scaler +
                           ((static_cast<std::uint64_t>(frac16) * s.scaler) >> 16);
    s.error = BASS_OK;
    return order | (static_cast<std::uint32_t>(scaled & 0xFFFF) << 16);
}

BOOL BASSMOD_MusicSetPosition(DWORD pos) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (!s.loaded) {
        return Fail(BASS_ERROR_NOPLAY);
    }
    Reap(s);
    if (!s.offline) {
        s.device.Restore(std::chrono::milliseconds(0)); // a lost output opens during the jump
    }
    int order = static_cast<int>(pos & 0xFFFF);
    int row = static_cast<int>(pos >> 16);
    int err = BASS_ERROR_UNKNOWN;
    // A fresh instance from the loaded bytes, seeked on this thread, then swapped in.
    std::unique_ptr<Engine> e = Engine::Create(s.bytes.data(), s.bytes.size(), s.loop, &err);
    if (!e) {
        return Fail(err);
    }
    if (!e->HasPosition(order, row)) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    if (!e->Seek(order, row)) {
        return Fail(BASS_ERROR_UNKNOWN);
    }
    SwapIn(s, std::move(e), order, row);
    if (s.activity.load(std::memory_order_relaxed) == kStopped) {
        // Stopped (also after the end of a music without loop): stays stopped, Play starts here.
        std::lock_guard<std::mutex> guard(s.lock);
        s.playing = false;
    }
    return Ok();
}

BOOL BASSMOD_MusicSetPositionScaler(DWORD scale) {
    State& s = S();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (!s.loaded) {
        return Fail(BASS_ERROR_NOPLAY);
    }
    if (scale < 1 || scale > 256) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    s.scaler = scale;
    return Ok();
}

// ---- test entry points

BOOL BASSMOD_TestInitOffline(DWORD freq, DWORD framesPerCallback) {
    State& s = S();
    if (s.initialised) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (freq < kMinFreq || freq > kMaxFreq) {
        return Fail(BASS_ERROR_FREQ);
    }
    if (framesPerCallback == 0 || framesPerCallback > 65536) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    s.offline = true;
    s.framesPerCallback = framesPerCallback;
    s.latencyFrames.store(0, std::memory_order_relaxed);
    return InitCommon(freq);
}

void BASSMOD_TestRender(float* interleavedStereo, DWORD frames) {
    State& s = S();
    if (!s.initialised || !s.offline) {
        std::memset(interleavedStereo, 0, sizeof(float) * 2 * frames);
        return;
    }
    DWORD off = 0;
    while (off < frames) {
        DWORD n = std::min(frames - off, s.framesPerCallback);
        Mix(interleavedStereo + 2 * off, n);
        off += n;
    }
}

void BASSMOD_TestGetCounters(BASSMOD_TestCounters* c) {
    State& s = S();
    c->framesRendered = s.framesRendered.load(std::memory_order_acquire);
    c->callbacks = s.callbacks.load(std::memory_order_relaxed);
    c->lockMisses = s.lockMisses.load(std::memory_order_relaxed);
    c->playFrame = s.playFrame.load(std::memory_order_relaxed);
    c->currentStartFrame = s.curStartFrame.load(std::memory_order_relaxed);
    c->playTimeNs = s.playTimeNs.load(std::memory_order_relaxed);
    c->currentStartTimeNs = s.curStartTimeNs.load(std::memory_order_relaxed);
    c->oldInstances = s.oldCount.load(std::memory_order_relaxed);
    c->tails = s.tailCount.load(std::memory_order_relaxed);
    c->bufferFrames = s.offline ? 0 : s.latencyFrames.load(std::memory_order_relaxed);
    c->freq = s.freq.load(std::memory_order_relaxed);
}

DWORD BASSMOD_TestResetFadeFrames(void) {
    return static_cast<DWORD>(kResetFadeSeconds * S().freq.load(std::memory_order_relaxed));
}

DWORD BASSMOD_TestTailFrames(void) {
    return static_cast<DWORD>((kTailSeconds + kTailFadeSeconds) *
                              S().freq.load(std::memory_order_relaxed));
}

} // extern "C"
