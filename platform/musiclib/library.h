// The one library state behind the C functions, and the UI-thread steps they share: checking
// the state, handing instances and commands to the mix, freeing what comes back, jumping.
// Everything here runs on the caller's (UI) thread.
#ifndef TUNVANE_MUSICLIB_LIBRARY_H
#define TUNVANE_MUSICLIB_LIBRARY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "mixer.h"
#include "playback/bassmod.h"
#include "spares.h"

namespace tunvane::musiclib {

inline constexpr std::uint32_t kDeviceBufferFrames = 1024;
inline constexpr std::uint32_t kMinFreq = 8000;
inline constexpr std::uint32_t kMaxFreq = 192000;

struct Library {
    bool initialised = false;
    bool offline = false;
    std::uint32_t framesPerCallback = kDeviceBufferFrames;
    bool outputRunning = false; // the device is unpaused: its callback runs the mix
    Device device;
    Mixer mixer;
    SpareWorker spares;

    bool loaded = false;
    SharedBytes bytes; // the loaded file, for fresh instances
    bool loop = false;
    bool posReset = false;
    int maxTails = 2;
    std::string title;
    std::vector<int> rowsPerOrder;
    std::uint32_t scaler = 1;
    int error = BASS_OK;

    std::uint32_t activity = BASS_ACTIVE_STOPPED;
    std::uint32_t serial = 0;    // of the current instance (0: none yet)
    std::uint32_t jumpOrder = 0; // where it starts, shown until the mix has rendered it
    std::uint32_t jumpRow = 0;
    int handedOut = 0; // instances given to the mix and not yet back
    // Offline mode: who runs the mix now (0 nobody, 1 BASSMOD_TestRender, 2 this thread).
    std::atomic<int> offlineOwner{0};
    std::uint64_t playFrame = 0;
    std::uint64_t playTimeNs = 0;
    std::uint64_t playCallback = 0; // callbacks begun by the last Play
};

// Made on the heap and never destroyed: the audio thread may still run while the C library's
// exit processing destroys static objects.
Library& Lib();

BOOL Fail(int code);
BOOL Ok();

enum class Need { Init, Music };
// Whether the library is in the state a call needs; sets the error when not.
bool Check(Need need);

// The current music played once to its end (no loop).
bool Ended(const Library& s);
// The library holds no music any more: no bytes, no spare, no title.
void ForgetMusic(Library& s);
// Frees the instances the mix returned, notices a music that played to its end, and pauses
// an output that only plays silence.
void Reap();
// Hands a command to the mix (the callback, or this thread while the output is paused).
bool HandOver(const Command& c);
// Makes `engine` the current instance, starting at order/row. Returns a BASS error code.
int HandOverEngine(std::unique_ptr<Engine> engine, std::uint32_t order, std::uint32_t row);
// A fresh instance (the worker's spare) seeked to order/row becomes the current one; the
// position must have been checked. Returns a BASS error code.
int Jump(std::uint32_t order, std::uint32_t row);
// Takes every instance out of the mix and frees them (the callback must not run).
void TakeBackAll();
// Sets the library up as after Init for `freq` (the output, if any, already open).
BOOL InitCommon(std::uint32_t freq);

} // namespace tunvane::musiclib

#endif
