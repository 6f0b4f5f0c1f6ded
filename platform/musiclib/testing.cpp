// The test and benchmark entry points of musiclib_testing.h.
#include <algorithm>
#include <cstring>

#include "library.h"
#include "musiclib_testing.h"

using namespace tunvane::musiclib;

extern "C" {

BOOL BASSMOD_TestInitOffline(DWORD freq, DWORD framesPerCallback) {
    Library& s = Lib();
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
    s.mixer.Clock().latencyFrames.store(0, std::memory_order_relaxed);
    return InitCommon(freq);
}

void BASSMOD_TestRender(float* interleavedStereo, DWORD frames) {
    Library& s = Lib();
    if (!s.initialised || !s.offline) {
        std::memset(interleavedStereo, 0, sizeof(float) * 2 * frames);
        return;
    }
    DWORD off = 0;
    while (off < frames) {
        DWORD n = std::min(frames - off, s.framesPerCallback);
        int expected = 0;
        while (!s.offlineOwner.compare_exchange_weak(expected, 1)) {
            expected = 0; // the UI thread runs the mix's side for a moment
        }
        s.mixer.Mix(interleavedStereo + 2 * off, n);
        s.offlineOwner.store(0);
        off += n;
    }
}

void BASSMOD_TestGetCounters(BASSMOD_TestCounters* c) {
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
    c->bufferFrames = s.offline ? 0 : s.mixer.Clock().latencyFrames.load(std::memory_order_relaxed);
    c->freq = s.mixer.Freq();
    c->instances = static_cast<uint32_t>(std::max(s.handedOut, 0) + s.spares.Held());
}

DWORD BASSMOD_TestResetFadeFrames(void) {
    return Lib().mixer.FadeFrames();
}

DWORD BASSMOD_TestTailFrames(void) {
    return static_cast<DWORD>(Lib().mixer.TailFrames());
}

DWORD BASSMOD_TestStopFrames(void) {
    return Lib().framesPerCallback + Lib().mixer.FadeFrames();
}

BOOL BASSMOD_TestInCallback(void) {
    return InMix() ? TRUE : FALSE;
}

BOOL BASSMOD_TestSpareReady(void) {
    return Lib().spares.Ready() ? TRUE : FALSE;
}

} // extern "C"
