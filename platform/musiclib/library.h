// The one library state behind the C functions, and the steps they share: checking the
// state, handing instances and commands to the mix, freeing what comes back, jumping.
//
// Threads. The C functions run on the caller's (UI) thread; the worker runs the library's
// service to land a jump whose spare has just been built, so that it never waits for the next
// library call. Both hold `lock` while they touch the state;
// the worker only tries it, and never while it holds its own. The mix never takes it.
#ifndef TUNVANE_MUSICLIB_LIBRARY_H
#define TUNVANE_MUSICLIB_LIBRARY_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"
#include "spares.h"

namespace tunvane::musiclib {

inline constexpr std::uint32_t kMinFreq = 8000;
inline constexpr std::uint32_t kMaxFreq = 192000;
// The longest Init waits for a sound server that does not answer.
inline constexpr std::chrono::milliseconds kOpenLimit{2000};
// With a deep output a Stop or Pause is heard this much later, so that the SetPosition and
// Play of a section button (a few microseconds behind, several milliseconds when the UI
// thread is preempted between them on a busy machine) find the old section still sounding
// and cross into the new one. 8 ms was seen to fall due between them with every core busy.
inline constexpr std::uint64_t kStopGraceNs = 20'000'000;
// A file this big is read from the open file for each instance instead of being kept: its
// bytes would cost as much again as an instance. A smaller one is read once and kept: it
// costs little beside the process, libopenmpt parses memory without a read per spare, and
// its jumps go on working when another program rewrites the file while it plays.
inline constexpr std::size_t kStreamFromBytes = 8u << 20;

struct Library {
    // ---- guarded by `lock`
    std::mutex lock;

    // Init to Free
    bool initialised = false;
    std::unique_ptr<Output> output; // the one place the mix goes
    int error = BASS_OK;
    int systemError = 0; // the errno behind `error`, 0 for none

    // the loaded music
    bool loaded = false;
    SharedBytes bytes; // the loaded file, for fresh instances
    // Files from this size on stay open and are read for each instance, never held in memory.
    std::size_t streamFrom = kStreamFromBytes;
    bool loop = false;
    bool posReset = false;
    int maxTails = 2;
    std::string title;
    std::vector<int> rowsPerOrder;
    std::uint32_t scaler = 1;
    double lengthSeconds = 0.0; // to the loop point, taken at load

    // whether the music plays, as last asked: this word alone says it (also while the output
    // is gone); the mixer's transport follows the commands sent from it
    std::uint32_t activity = BASS_ACTIVE_STOPPED;

    // jumps
    std::uint32_t serial = 0;    // of the current instance (0: none yet)
    std::uint32_t jumpOrder = 0; // where it starts, shown until the mix has rendered it
    std::uint32_t jumpRow = 0;
    double jumpSeconds = 0.0; // libopenmpt's time there, once a fresh instance was seeked
    bool jumpPending = false; // asked while no spare (or no room) was ready: lands later
    int handedOut = 0;        // instances given to the mix and not yet back

    // Commands that found the queue full are kept here, the latest of each kind, and go in
    // the order asked (drop, swap, transport) at the next Service: a burst of calls while the
    // mix cannot run never fails and never waits. Transport commands leave half the queue free.
    bool dropKept = false;
    Voice* swapKept = nullptr;
    bool transportKept = false;
    Command keptTransport;

    // for the test counters
    std::uint64_t playFrame = 0;
    std::uint64_t playTimeNs = 0;
    std::uint64_t playCallback = 0; // callbacks begun by the last Play

    // ---- with rules of their own: the mix (wait-free hand-over, mixer.h) and the worker
    // (its own lock, spares.h)
    Mixer mixer;
    SpareWorker spares;
};

// Made on the heap and never destroyed: the audio thread may still run while the C library's
// exit processing destroys static objects.
Library& Lib();

// Every C function holds this from its start to its end.
using CallLock = std::lock_guard<std::mutex>;

BOOL Fail(int code);
BOOL Ok();

enum class Need { Init, Music };
// Whether the library is in the state a call needs; sets the error when not.
bool Check(Need need);

// The current music played once to its end (no loop).
bool Ended(const Library& s);
// The library holds no music any more: no bytes, no spare, no title, no pending jump.
void ForgetMusic(Library& s);
// Frees the instances the mix returned, runs the mix's side where the output cannot, lands a
// pending jump whose spare is ready, notices a music that played to its end, and lets an
// output that only plays silence rest. Never waits.
void Reap();
// Hands a command to the mix, or keeps it until the mix has room. Never waits.
void HandOver(const Command& c);
// Makes `engine` the current instance, starting at order/row. Returns a BASS error code.
int HandOverEngine(std::unique_ptr<Engine> engine, std::uint32_t order, std::uint32_t row);
// A fresh instance (the worker's spare) seeked to order/row becomes the current one; the
// position must have been checked. Without a spare ready (or with the mix holding as many
// instances as it may) the jump is recorded, the latest wins, and lands as soon as both
// allow, from the worker. Returns a BASS error code.
int Jump(std::uint32_t order, std::uint32_t row);
// Play, Pause and Stop as the mix takes them: remembered when the output is gone, and done
// by the mix when it runs again.
void PostPlay();
void PostHalt();
// The mixer's frame the listener hears now (a music must be loaded).
std::uint64_t HeardNow(Library& s);
// Takes every instance out of the mix and frees them (the output must be closed).
void TakeBackAll();
// Opens the output for device/freq: the first of the output table that opens.
// Returns a BASS error code.
int OpenOutput(int device, std::uint32_t freq);
// Sets the library up as after Init (the output, if any, already open).
BOOL InitCommon();

} // namespace tunvane::musiclib

#endif
