// The test and benchmark entry points of musiclib_testing.h.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "exporttarget.h"
#include "library.h"
#include "musiclib_testing.h"

using namespace tunvane::musiclib;

extern "C" {

BOOL BASSMOD_TestInitOffline(DWORD freq, DWORD framesPerCallback) {
    // Takes no lock itself, since the call it forwards to locks the library.
    return BASSMOD_TestInitOfflineDeep(freq, framesPerCallback, 0);
}

BOOL BASSMOD_TestInitOfflineDeep(DWORD freq, DWORD framesPerCallback, DWORD queuedFrames) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (s.initialised) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (freq < kMinFreq || freq > kMaxFreq) {
        return Fail(BASS_ERROR_FREQ);
    }
    // The rate is checked first, so the product stays small. The queue may hold up to four
    // seconds: at 44100 Hz, 176400 frames pass and 176401 fail.
    if (framesPerCallback == 0 || framesPerCallback > 65536 || queuedFrames > freq * 4) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    // A failed allocation becomes an error code here, because an exception must not reach C
    // callers.
    try {
        s.output = MakeManualOutput(framesPerCallback, queuedFrames);
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEM);
    }
    // The output is made before this because the mixer's setup depends on its Deep(), and opened
    // after it because Open is handed the mixer.
    s.mixer.Configure(freq, s.output->Deep());
    if (int err = s.output->Open(-1, &s.mixer, kOpenLimit); err != BASS_OK) {
        // Leaves no output behind, so the functions below that test the pointer see none and a
        // later init starts afresh.
        s.output.reset();
        return Fail(err);
    }
    s.mixer.Clock().latencyFrames.store(0, std::memory_order_relaxed);
    return InitCommon();
}

void BASSMOD_TestRender(float* interleavedStereo, DWORD frames) {
    Library& s = Lib();
    // A jump whose spare was ready lands from the worker once it has seeked there, a fraction
    // of a millisecond after the click: a device's next pull comes later than that, the
    // caller's pull right after the click does not. It waits for that landing (bounded), so
    // that what it pulls is what a device would play.
    for (int i = 0; i < 20000; ++i) {
        {
            // Held for one check only and released before the sleep, so other threads can take the
            // library's lock between turns.
            CallLock lock(s.lock);
            // A pending jump with no seek under way ends the wait too.
            if (!s.initialised || !s.jumpPending || !s.spares.Seeking()) {
                break;
            }
        }
        // 20000 turns of at least 50 microseconds give a bound of a second or somewhat more, after
        // which the pull goes ahead regardless.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Not under the library's lock: this is the output's pull, which never waits for it.
    ManualPull(s.initialised ? s.output.get() : nullptr, interleavedStereo, frames);
}

void BASSMOD_TestSetOutputLost(BOOL lost) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    ManualSetLost(s.initialised ? s.output.get() : nullptr, lost != FALSE);
}

void BASSMODX_TestExportUnnamedFiles(BOOL tried) {
    tunvane::musiclib::SetUnnamedFilesTried(tried != FALSE);
}

const char* BASSMOD_TestOutputName(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    return s.initialised && s.output ? s.output->Name() : nullptr;
}

// The caller must pass a valid struct: it is filled without a null check.
void BASSMOD_TestGetCounters(BASSMOD_TestCounters* c) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    MixCounters m = s.mixer.Counters();
    c->framesRendered = m.framesRendered;
    c->callbacks = m.callbacks;
    c->playFrame = s.playFrame;
    c->currentStartFrame = m.currentStartFrame;
    c->playTimeNs = s.playTimeNs;
    c->currentStartTimeNs = m.currentStartTimeNs;
    c->playCallback = s.playCallback;
    c->currentStartCallback = m.currentStartCallback;
    c->oldInstances = m.oldInstances;
    c->tails = m.tails;
    c->bufferFrames = s.output ? s.output->QueuedFrames() : 0;
    c->freq = s.mixer.Freq();
    // The clamp comes before the sum, so a negative handedOut cannot hide held spares: -1 and 2
    // held give 2, not 1.
    c->instances = static_cast<uint32_t>(std::max(s.handedOut, 0) + s.spares.Held());
    c->jumpPending = s.jumpPending ? 1 : 0;
}

void BASSMOD_TestTakeOutputStrain(BASSMOD_TestOutputStrain* out) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    const OutputStrain strain = s.output ? s.output->TakeStrain() : OutputStrain{};
    out->longestWorkNs = strain.longestNs;
    out->longestWorkWhat = strain.longestWhat;
    out->longestWorkVoices = strain.longestVoices;
    out->leastQueuedFrames = strain.leastQueuedFrames;
    out->underflows = strain.underflows;
}

DWORD BASSMOD_TestResetFadeFrames(void) {
    return Lib().mixer.FadeFrames();
}

DWORD BASSMOD_TestTailFrames(void) {
    return static_cast<DWORD>(Lib().mixer.TailFrames());
}

// The frames of one pull, or of the queue when the output reports no pull size, plus the fade. A
// pull of 512 and a fade of 256 give 768; without an output the fade alone remains.
DWORD BASSMOD_TestStopFrames(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    std::uint32_t pull = s.output ? s.output->FramesPerPull() : 0;
    return (pull != 0 ? pull : s.output ? s.output->QueuedFrames() : 0) + s.mixer.FadeFrames();
}

BOOL BASSMOD_TestInCallback(void) {
    return InMix() ? TRUE : FALSE;
}

BOOL BASSMOD_TestSpareReady(void) {
    // Needs no library lock: the worker guards its state with its own mutex.
    return Lib().spares.Ready() ? TRUE : FALSE;
}

BOOL BASSMOD_TestSpareFailed(void) {
    return Lib().spares.Failed() ? TRUE : FALSE;
}

void BASSMOD_TestSetStreamFrom(DWORD bytes) {
    CallLock lock(Lib().lock);
    // Zero restores the default threshold rather than setting one of zero bytes.
    Lib().streamFrom = bytes == 0 ? kStreamFromBytes : bytes;
}

} // extern "C"
