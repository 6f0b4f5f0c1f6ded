// Where the mix goes: one interface, three outputs (PulseAudio's client library, SDL2, and
// a manual output whose frames the test entry point pulls), tried from one table. An output
// owns its device and its thread, and decides who runs the mix's side (Mixer::Mix, or the UI
// thread through Mixer::TakeCommandsHeld) at each moment. An output that queues a lot ahead
// of what is heard (Deep) keeps that queue in a DeepBuffer (deepbuffer.h) and speaks only its
// device's API itself.
//
// Every hook is called on the UI thread unless its comment says otherwise. No hook waits
// for a sound server, except Open, which waits at most the limit it is given.
#ifndef TUNVANE_MUSICLIB_OUTPUT_H
#define TUNVANE_MUSICLIB_OUTPUT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tunvane::musiclib {

class Mixer;

// How close the output's thread came to letting the device run dry, since the last Take (for
// the test counters): the longest run of its work on one wake, what that run did, how little
// was queued when the device asked for more, and how often the device ran dry.
struct OutputStrain {
    std::uint64_t longestNs = 0;
    std::uint32_t longestWhat = 0;       // 1: a request filled, 2: a change rewritten, 3: a wake
    std::uint32_t longestVoices = 0;     // voices mixed (current and old) at that run's end
    std::int64_t leastQueuedFrames = -1; // -1: not known
    std::uint32_t underflows = 0;
};

class Output {
public:
    virtual ~Output() = default;

    // "pulse", "sdl" or "manual".
    virtual const char* Name() const noexcept = 0;

    // Opens the output for `mixer` at its rate, float32 stereo: device -1 and 0 the
    // system's default output, 1..n the other outputs it lists. Waits at most `limit` for
    // a server that does not answer. Returns a BASS error code: BASS_ERROR_DEVICE for a
    // number the system does not list, BASS_ERROR_DRIVER when nothing could be opened
    // (then nothing stays open). The output does not pull frames before Run(true).
    virtual int Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept = 0;
    // Closes the device; once it returns the mix does not run on the output's thread.
    virtual void Close() noexcept = 0;

    // Process end: once it returns, the mix does not run on the output's thread (it may be
    // inside one now), so that static objects can go.
    virtual void Quiesce() noexcept = 0;

    // Whether the output pulls frames from the mix. Run(false) returns once no frame is
    // being pulled; asked again and again while nothing plays, so only a change costs. A deep
    // output rests instead (its stream corked once what it wrote has been heard, no timer, no
    // wake-up) and Run(true) starts it again at once; it also rests by itself once the music
    // has played to its end.
    virtual void Run(bool run) noexcept = 0;

    // True when the calling thread now holds the mix's side and may run Mixer::TakeCommandsHeld:
    // the output's own thread does not run it (the output is stopped, lost, or pulls only
    // when asked) and will not until ReleaseMix. Never waits: false when the output's
    // thread runs or will run the mix itself.
    virtual bool TryHoldMix() noexcept = 0;
    virtual void ReleaseMix() noexcept = 0;
    // The frames of one pull, where the caller's drain stands for a pull of the output's
    // (the manual output's); 0 when the drain stands for none.
    virtual std::uint32_t FramesPerPull() const noexcept { return 0; }

    // Commands were posted to the mix. An output with a deep buffer takes them at once:
    // what is queued and not yet heard is discarded and refilled, so a jump, a stop or a
    // pause is heard within a few tens of milliseconds. Never waits. Also called on the
    // library's worker (a jump it lands), never at the same time as on the UI thread.
    virtual void Wake() noexcept {}
    // A deep output takes the commands again at the steady clock's `ns` (NowNs), the latest
    // asked winning: a stop that falls due then is heard then. Outputs that pull on their own
    // schedule (SDL's callback, the manual pull) need nothing here. Never waits.
    virtual void WakeAt(std::uint64_t ns) noexcept { (void)ns; }

    // True while the output is gone (unplugged, its server gone or hung).
    virtual bool Lost() noexcept = 0;
    // Tries to bring a lost output back without waiting; true when it plays now. A server
    // that does not answer leaves the attempt going on, and a later call takes its result.
    virtual bool Restore() noexcept = 0;

    // The mixer's frame the listener hears now, from the output's own timing of what is
    // heard; never above `rendered` nor below `floor` (frames rendered at the last Play).
    virtual std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept = 0;
    // Frames queued ahead of what is heard, as the output is set up (for the test counters).
    virtual std::uint32_t QueuedFrames() const noexcept = 0;

    // Description of a device (0 and -1: the default one); NULL when there is none. The
    // text stays valid until the next call.
    virtual const char* Description(int device) noexcept = 0;

    // The music's name, for the desktop's sound settings.
    virtual void SetMediaName(const std::string& name) noexcept { (void)name; }

    // True when the output keeps a deep buffer of its own: the mixer's stops, pauses and
    // jumps then act at once and the output splices (fades) what was queued.
    virtual bool Deep() const noexcept { return false; }

    // What OutputStrain says since the last call, and starts it anew. Zero where the output
    // does not keep it.
    virtual OutputStrain TakeStrain() noexcept { return OutputStrain{}; }

    // ---- the volume
    // The volume on the sound settings' scale (1 = 100 %; the caller clamps it). By default
    // the output applies it to the frames it takes from the mix (ApplyVolume) as a server
    // would; an output whose server keeps a volume for the stream (the one the desktop's
    // sound settings show) sets that instead.
    // False while the output is gone: the volume is kept and applied when it returns.
    // Never waits.
    virtual bool SetVolume(float volume) noexcept {
        NoteVolume(volume);
        return !Lost();
    }
    // The volume last set or last learned from the server; read anywhere.
    float Volume() const noexcept { return volume_.load(std::memory_order_acquire); }
    // Moves at every change of the volume, the caller's or the desktop's; read anywhere.
    std::uint32_t VolumeSerial() const noexcept {
        return volumeSerial_.load(std::memory_order_acquire);
    }

protected:
    // Any thread: the volume is now `volume` (the serial moves when it changed).
    void NoteVolume(float volume) noexcept {
        if (volume_.exchange(volume, std::memory_order_acq_rel) != volume) {
            volumeSerial_.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // The output's thread, on what a pull took from the mix: the volume as the amplitude
    // PulseAudio's software volume gives that percentage (its cube), so that a slider
    // sounds the same on every output; moved to from the last pull's over a few
    // milliseconds so that a change makes no click. No lock, no allocation.
    void ApplyVolume(float* interleavedStereo, std::uint32_t frames) noexcept {
        const float v = Volume();
        const float target = v * v * v;
        if (target == appliedVolume_ && target == 1.0f) {
            return;
        }
        const std::uint32_t ramp = target == appliedVolume_ ? 0 : std::min(frames, kVolumeRamp);
        const float step = ramp > 0 ? (target - appliedVolume_) / static_cast<float>(ramp) : 0.0f;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float g = i < ramp ? appliedVolume_ + step * static_cast<float>(i + 1) : target;
            interleavedStereo[2 * i] *= g;
            interleavedStereo[2 * i + 1] *= g;
        }
        appliedVolume_ = target;
    }

private:
    static constexpr std::uint32_t kVolumeRamp = 256;
    std::atomic<float> volume_{1.0f};
    std::atomic<std::uint32_t> volumeSerial_{0};
    float appliedVolume_ = 1.0f; // the output's thread alone
};

// The outputs, each in a file of its own.
std::unique_ptr<Output> MakePulseOutput();
std::unique_ptr<Output> MakeSdlOutput();
// With queuedFrames 0 nothing is queued: what is pulled is what the mix renders now. Else a
// deep output: it keeps queuedFrames written ahead of a read index that only the pulls move,
// and a pull returns what a listener hears there.
std::unique_ptr<Output> MakeManualOutput(std::uint32_t framesPerPull,
                                         std::uint32_t queuedFrames = 0);

// The outputs Init tries, in this order: the first that opens plays.
struct OutputEntry {
    const char* name;
    std::unique_ptr<Output> (*make)();
};
inline constexpr OutputEntry kOutputTable[] = {
    {"pulse", &MakePulseOutput}, // wherever a PulseAudio-protocol server answers
    {"sdl", &MakeSdlOutput},     // SDL's own drivers
};

// Opens the first output of the table that opens for device at freq, configuring `mixer` for
// it, into *out. Waits at most `limit` in all, and after an output that did not answer only
// for one that opens at once. Returns a BASS error code: that of the last output tried, or
// at once one that is not BASS_ERROR_DRIVER (a device the system does not list).
int OpenFirstOutput(int device, std::uint32_t freq, Mixer* mixer, std::chrono::milliseconds limit,
                    std::unique_ptr<Output>* out) noexcept;

// On an output's own thread, once: asks for the priority a desktop grants its audio threads,
// so that the mix keeps up while every core is busy. A refusal changes nothing. Threads made
// later by the calling thread inherit it, so it is never asked for on the UI thread.
void RaiseAudioThread() noexcept;

// On a thread whose work can wait (an export): below every normal process, so that it never
// takes a core from the mix, the sound server or the desktop; its CPU time is unchanged.
void LowerBackgroundThread() noexcept;

// The manual output's own entry points (testing.cpp): pulls frames as a device would, and
// tells it that it is lost or back.
void ManualPull(Output* out, float* interleavedStereo, std::uint32_t frames) noexcept;
void ManualSetLost(Output* out, bool lost) noexcept;

// Who runs the mix's side now, for outputs whose thread may be stopped or gone: the output's
// thread takes it for each pull, the UI thread for a drain; neither waits for the other.
class MixOwner {
public:
    bool TryTake(int who) noexcept {
        int expected = 0;
        return owner_.compare_exchange_strong(expected, who, std::memory_order_acquire);
    }
    void Release() noexcept { owner_.store(0, std::memory_order_release); }
    static constexpr int kOutput = 1;
    static constexpr int kCaller = 2;

private:
    std::atomic<int> owner_{0};
};

} // namespace tunvane::musiclib

#endif
