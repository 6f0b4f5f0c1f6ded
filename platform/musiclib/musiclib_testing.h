// Test- and benchmark-only entry points of the music library. Not part of bassmod.h; the
// program never includes this.
//
// The manual output (offline mode): BASSMOD_TestInitOffline sets the library up as after
// BASSMOD_Init, with the manual output instead of a sound server or a device.
// BASSMOD_TestRender then pulls frames, running exactly the code a device's callback runs, in
// pieces of at most framesPerCallback frames. Nothing is buffered ahead, so
// BASSMOD_MusicGetPosition describes the end of what was pulled last. BASSMOD_Free ends it
// like it ends any output.
//
// Render settings (the same for the library and for a reference openmpt::module):
// tunvane::musiclib::ApplyRenderSettings in render_settings.h.
#ifndef TUNVANE_MUSICLIB_TESTING_H
#define TUNVANE_MUSICLIB_TESTING_H

#include <stdint.h>

#include "playback/bassmod.h"

#ifdef __cplusplus
#include "render_settings.h"
extern "C" {
#endif

typedef struct BASSMOD_TestCounters {
    uint64_t framesRendered;       // frames handed to the output since Init (music playing)
    uint64_t callbacks;            // callback runs (device or TestRender chunks)
    uint64_t playFrame;            // framesRendered at the last successful BASSMOD_MusicPlay
    uint64_t currentStartFrame;    // framesRendered when the current instance gave its first frame
                                   // (UINT64_MAX: it has not played yet)
    uint64_t playTimeNs;           // steady clock at that BASSMOD_MusicPlay
    uint64_t currentStartTimeNs;   // steady clock at the callback giving that first frame
    uint64_t playCallback;         // callbacks begun when the last BASSMOD_MusicPlay returned
    uint64_t currentStartCallback; // the callback in which the current instance began
    uint32_t oldInstances;         // fading or tail instances still mixed
    uint32_t tails;                // of them, tails (no note reset)
    uint32_t bufferFrames;         // device buffer (0 offline)
    uint32_t freq;
    uint32_t instances;   // engine instances alive: in the mix, on their way, the spare
    uint32_t jumpPending; // 1 while a jump waits for a spare (or for room in the mix)
} BASSMOD_TestCounters;

// How close the output's thread came to letting the device run dry since the last call (each
// call starts it anew); zero with outputs that do not keep it (all but PulseAudio's).
typedef struct BASSMOD_TestOutputStrain {
    uint64_t longestWorkNs;     // the longest run of the output thread's work on one wake
    uint32_t longestWorkWhat;   // what it did: 1 a request filled, 2 a change rewritten, 3 a wake
    uint32_t longestWorkVoices; // voices mixed at its end (the current one and the old ones)
    int64_t leastQueuedFrames;  // the least queued ahead of the device when it asked for more
                                // while playing (-1: not known)
    uint32_t underflows;        // the device ran dry (the server said so)
} BASSMOD_TestOutputStrain;

// As BASSMOD_Init, without a device. FALSE with BASS_ERROR_ALREADY/FREQ/ILLPARAM.
BOOL BASSMOD_TestInitOffline(DWORD freq, DWORD framesPerCallback);
// As BASSMOD_TestInitOffline, with a deep output: queuedFrames are kept written ahead of a
// read index that only BASSMOD_TestRender moves, and BASSMOD_TestRender returns what a
// listener hears there. Jumps, stops and plays rewrite the queue at once (spliced),
// BASSMOD_MusicGetPosition follows the read index, and with nothing to play the output rests:
// BASSMOD_TestRender then returns silence without running the mix or moving the read index.
BOOL BASSMOD_TestInitOfflineDeep(DWORD freq, DWORD framesPerCallback, DWORD queuedFrames);
// Pulls frames as a device would (float32 interleaved stereo, 2 * frames floats).
// Silence when nothing plays. Only with the manual output; else it writes silence.
void BASSMOD_TestRender(float* interleavedStereo, DWORD frames);
// The manual output is lost (TRUE: it pulls silence; what is asked meanwhile is done once it
// is back) or back (FALSE). Nothing with other outputs.
void BASSMOD_TestSetOutputLost(BOOL lost);
// The output in use: "pulse", "sdl" or "manual"; NULL when the library is not initialised.
const char* BASSMOD_TestOutputName(void);
void BASSMOD_TestGetCounters(BASSMOD_TestCounters* counters);
void BASSMOD_TestTakeOutputStrain(BASSMOD_TestOutputStrain* strain);
// The fade lengths, in frames at the current rate.
DWORD BASSMOD_TestResetFadeFrames(void);
DWORD BASSMOD_TestTailFrames(void);
// The most frames a Stop or Pause still gives: the rest of the callback it came in (one
// pull with the manual output), then the fade.
DWORD BASSMOD_TestStopFrames(void);
// TRUE on the thread that runs the mix right now (to count what the callback allocates).
BOOL BASSMOD_TestInCallback(void);
// TRUE when the worker's spare instance is ready, so that a jump does not wait for it.
BOOL BASSMOD_TestSpareReady(void);
// TRUE when the worker's last build failed (no memory for it): a jump now fails at once
// instead of waiting for a spare.
BOOL BASSMOD_TestSpareFailed(void);
// Files loaded from now on stay open and are read again for each instance from this size on
// (0: the library's own size), instead of being read into memory once.
void BASSMOD_TestSetStreamFrom(DWORD bytes);
// FALSE: exports write through the hidden stand-in file, as on a file system that makes no
// unnamed files (FAT, some network ones); TRUE (the default): unnamed files where possible.
void BASSMODX_TestExportUnnamedFiles(BOOL tried);

#ifdef __cplusplus
}
#endif

#endif
