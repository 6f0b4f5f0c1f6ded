// The mix: its voices (a voice is one engine instance with what the mix keeps of it: the
// current one, and the outgoing ones fading or ringing on as tails), the transport, and the
// hand-over between the library's side and the device callback.
//
// Threads. Mix() runs in the device callback (or BASSMOD_TestRender). The library's side (the
// UI thread, or the worker landing a jump, one at a time under the library's lock) hands
// instances and transport commands over through a single-producer single-consumer queue and
// gets the instances the mix is done with back through another; it never calls into an
// instance it has handed over, and passes the returned ones to the worker to be freed. Nothing
// here locks. While the output is paused (or closed) the callback cannot run, and the library's
// side may run the mix's side itself (TakeCommandsHeld, TakeAll).
//
// The callback's contract: no allocation, no freeing, no lock, no I/O. The one exception is
// libopenmpt 0.6.9 itself, which allocates its loop-state map when a music wraps round to
// its start.
#ifndef TUNVANE_MUSICLIB_MIXER_H
#define TUNVANE_MUSICLIB_MIXER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine.h"
#include "position.h"
#include "render_settings.h"
#include "spsc.h"

namespace tunvane::musiclib {

// Where a voice is in its life; the transitions are written once, at the top of mixer.cpp.
enum class VoiceState : std::uint8_t {
    Fresh,      // handed over, has not given a frame
    Current,    // the one the transport plays
    Ringing,    // pushed out by a jump: clock frozen, its notes ring and release
    Fading,     // was current: fades out, then returns
    TailFading, // was ringing: fades out at its released level, then returns
    Returned,   // back to the library's side, to be freed
};

// A voice: one engine instance with what the mix keeps of it. Made and freed on the library's
// side; between hand-over and return only the mix touches it.
struct Voice {
    std::unique_ptr<Engine> engine;
    std::uint32_t serial = 0;    // the load or jump that made it current
    bool resetNotes = false;     // when pushed out by a jump: fade out (true) or ring as a tail
    int maxTails = 2;            // tails ringing at once, counting this one when it becomes one
    std::size_t moduleBytes = 0; // of the file it was made from
    std::vector<std::uint8_t> stopped; // per channel, tails: its note was stopped

    // ---- the mix's own
    VoiceState state = VoiceState::Fresh;
    float gain = 1.0f;
    float step = 0.0f; // per frame, towards target
    float target = 1.0f;
    std::uint32_t rampLeft = 0; // frames until target
    std::uint64_t ringLeft = 0; // tail: frames before its ring time ends
    float release = 1.0f;       // tail: its level, falling over the ring time
    std::uint32_t stoppedCount = 0;
};

enum class Op : std::uint8_t {
    Play,       // run, fading back in what a stop faded out
    PlayOnSwap, // Play with a jump on its way: from silence, the music starts with its instance
    Halt,       // stop or pause: plays on until it falls due (dueNs), then fades out; a Play
                // before then makes it no stop
    Swap,       // voice becomes current; the current one fades out or becomes a tail
    DropAll,    // the music goes (a load, a free): every voice fades out and returns, and
                // the mix halts at once
};

struct Command {
    Op op = Op::Play;
    Voice* voice = nullptr;
    // Halt: with a deep output, the steady clock from which the output's next take of the
    // commands stops the music (0: at once); without one it falls due at the end of the pull
    // it is taken in.
    std::uint64_t dueNs = 0;
};

struct MixCounters {
    std::uint64_t framesRendered = 0;
    std::uint64_t callbacks = 0;
    std::uint64_t currentStartFrame = UINT64_MAX;
    std::uint64_t currentStartTimeNs = 0;
    std::uint64_t currentStartCallback = 0;
    std::uint32_t oldInstances = 0;
    std::uint32_t tails = 0;
};

class Mixer {
public:
    static constexpr std::uint32_t kBlockFrames = kRenderBlockFrames;
    static constexpr double kFadeSeconds = 0.005;    // a stop, a jump with note reset, an eviction
    static constexpr double kTailSeconds = 3.0;      // notes ring at most this long after a jump
    static constexpr double kTailFadeSeconds = 0.05; // and then fade out over this

    // Before the first callback: the output rate, and whether the output keeps a deep buffer
    // of its own. With one, a stop, a pause, a play and a pushed-out instance act at once (no
    // fade here): the output discards what it queued and fades that copy out itself.
    void Configure(std::uint32_t freq, bool deep = false) noexcept;
    bool IsDeep() const noexcept { return deep_; }
    std::uint32_t Freq() const noexcept { return freq_; }
    std::uint32_t FadeFrames() const noexcept { return fadeFrames_; }
    std::uint64_t TailFrames() const noexcept { return tailFrames_ + tailFadeFrames_; }

    // ---- the library's side (one thread at a time)
    // False when the queue is full.
    bool Post(const Command& c) noexcept { return commands_.Push(c); }
    // True when every posted command has been taken.
    bool AllTaken() const noexcept { return commands_.Popped() == commands_.Pushed(); }
    // Commands that may still be posted before the queue is full.
    std::size_t Room() const noexcept {
        return kCommandSlots - (commands_.Pushed() - commands_.Popped());
    }
    static constexpr std::size_t kCommandSlots = 256;
    Voice* TakeRetired() noexcept;
    // Before handing over a new current instance: its first frame has not been given yet.
    void ForgetStart() noexcept { curStartFrame_.store(UINT64_MAX, std::memory_order_relaxed); }
    // Only while the callback cannot run (the output's TryHoldMix): applies the posted commands
    // now, as a callback of callbackFrames frames would, but never lets a halt fall due: the
    // output's next pull does. With `outputGone` (nothing plays, maybe for long) what would
    // fade out goes back at once, so that instances never wait for frames to fade in.
    void TakeCommandsHeld(std::uint32_t callbackFrames = 0, bool outputGone = false) noexcept;
    // Only while the callback cannot run: every instance the mix holds, for freeing; the mix
    // is left empty and halted.
    void TakeAll(std::vector<Voice*>* out);

    // ---- read anywhere
    bool Halted() const noexcept { return halted_.load(std::memory_order_acquire); }
    // The serial of the instance that played to its end (no loop), or 0.
    std::uint32_t EndedSerial() const noexcept {
        return endedSerial_.load(std::memory_order_acquire);
    }
    std::uint64_t FramesRendered() const noexcept {
        return framesRendered_.load(std::memory_order_acquire);
    }
    MixCounters Counters() const noexcept;
    const PositionRing& Positions() const noexcept { return ring_; }
    OutputClock& Clock() noexcept { return clock_; }

    // ---- callback
    // Renders frames; takes the posted commands first unless the caller did (TakeCommands).
    void Mix(float* out, std::uint32_t frames, bool takeCommands = true) noexcept;
    // A deep output takes the commands itself, to see what they change before it renders; a
    // halt whose time has come falls due here.
    void TakeCommands() noexcept { Take(0, true); }
    // Sounding, or about to stop: what the output has queued still belongs to the music.
    bool Running() const noexcept {
        return transport_ == Transport::Running || transport_ == Transport::Stopping;
    }
    std::uint32_t CurrentSerial() const noexcept { return cur_ != nullptr ? cur_->serial : 0; }
    bool CurrentStarted() const noexcept {
        return cur_ != nullptr && cur_->state == VoiceState::Current;
    }
    void SetShuttingDown() noexcept { shuttingDown_.store(true, std::memory_order_release); }
    void ClearShuttingDown() noexcept { shuttingDown_.store(false, std::memory_order_release); }

private:
    // The transport's states and moves: the table at the top of mixer.cpp.
    enum class Transport { Halted, Cued, Running, Stopping, FadingOut };
    static constexpr int kOutgoingSlots = 8;

    // Takes the posted commands; `byOutput`: the output's pull (or its own take), where a
    // halt may fall due.
    void Take(std::uint32_t callbackFrames, bool byOutput) noexcept;
    void Apply(const Command& c, std::uint32_t callbackFrames) noexcept;
    // The transport's moves, each the one place that sets the state it enters.
    void Play(bool onSwap) noexcept;
    void Halt(std::uint64_t dueNs, std::uint32_t callbackFrames) noexcept;
    void HaltFallsDue() noexcept;
    void SwapArrives(Voice* incoming) noexcept;
    void Drop() noexcept;
    // A due halt, a drop, the music's end: fading out (`here`), or halted at once where a deep
    // output fades its own copy.
    void FadeOutAll(bool here) noexcept;
    void FadeDone() noexcept;
    bool HaltIsDue(bool byOutput) const noexcept;
    // The voice's transitions: each asserts the state it leaves.
    void Start(Voice* v) noexcept;
    void Ring(Voice* v) noexcept;
    void MarkFading(Voice* v) noexcept;
    void FadeOut(Voice* v, std::uint32_t frames) noexcept;
    void Retire(Voice* v) noexcept;
    static bool IsTail(const Voice* v) noexcept {
        return v->state == VoiceState::Ringing || v->state == VoiceState::TailFading;
    }
    static bool IsFading(const Voice* v) noexcept {
        return v->state == VoiceState::Fading || v->state == VoiceState::TailFading;
    }

    void Swap(Voice* incoming) noexcept;
    // The current one, pushed out: it fades out (`fade`) or rings as a tail.
    void PushOut(Voice* v, bool fade) noexcept;
    void EvictExtraTails() noexcept;
    void RampSoundingTo(float target) noexcept; // the current voice and the ringing tails
    void RampTo(Voice* v, float target, std::uint32_t frames) noexcept;
    void FlushBacklog() noexcept;
    void StopTailNotes(const Engine& current) noexcept;
    // Renders up to n frames of v into dst (added when add, else written) with its gain;
    // returns the frames v's engine gave.
    std::size_t RenderVoice(Voice* v, float* dst, std::uint32_t n, bool add) noexcept;
    std::uint32_t VoiceFrames(const Voice* v, std::uint32_t n) const noexcept;
    bool Silent(const Voice* v) const noexcept;
    void MixOutgoing(float* dst, std::uint32_t n) noexcept;
    void PublishCounts() noexcept;

    // ---- settings (before the first callback)
    std::uint32_t freq_ = 44100;
    bool deep_ = false;
    std::uint32_t fadeFrames_ = 220;
    std::uint64_t tailFrames_ = 0;
    std::uint32_t tailFadeFrames_ = 1;
    float releaseStep_ = 1.0f; // 1 / tailFrames_: a frozen clock freezes the envelopes, so
                               // the mix releases a tail's notes itself over its ring time

    // ---- the callback's own (or the library's side's while the callback cannot run)
    Voice* cur_ = nullptr;
    Voice* pendingSwap_ = nullptr;         // a position set while stopping: waits for Play
    Voice* outgoing_[kOutgoingSlots] = {}; // pushed out: fading, or ringing as tails
    Voice* backlog_[kOutgoingSlots + 2] = {};
    int backlogCount_ = 0;
    Transport transport_ = Transport::Halted;
    std::uint64_t stopAt_ = 0;    // stopping without a deep output: the frame it falls due
    std::uint64_t haltDueNs_ = 0; // stopping with one: the time it falls due
    std::uint64_t frame_ = 0;
    float scratch_[2 * kBlockFrames] = {};

    // ---- hand-over
    SpscQueue<Command, kCommandSlots> commands_;
    SpscQueue<Voice*, 64> retired_;

    // ---- published
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> halted_{true};
    std::atomic<std::uint32_t> endedSerial_{0};
    std::atomic<std::uint64_t> framesRendered_{0};
    std::atomic<std::uint64_t> callbacks_{0};
    std::atomic<std::uint64_t> curStartFrame_{UINT64_MAX};
    std::atomic<std::uint64_t> curStartTimeNs_{0};
    std::atomic<std::uint64_t> curStartCallback_{0};
    std::atomic<std::uint32_t> oldCount_{0};
    std::atomic<std::uint32_t> tailCount_{0};
    OutputClock clock_;
    PositionRing ring_;
};

// True on the thread that is inside Mix() (for the tests' allocation counter).
bool InMix() noexcept;

} // namespace tunvane::musiclib

#endif
