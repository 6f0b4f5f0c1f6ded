// The manual output, for tests and the offline mode: nothing plays by itself; the test entry
// point pulls frames (ManualPull), in pieces of at most framesPerPull, running exactly the
// code a device's callback runs.
//
// Two modes. Without a queue the heard frame is the last one pulled. With one (deep) it is a
// deep output as PulseAudio's is, on the same DeepBuffer: it keeps queuedFrames written ahead
// of a read index, a pull moves the read index and returns the frames a listener hears there,
// the commands are taken at once when the library wakes it (as the main loop's thread takes
// them), and it rests (a pull returns silence and the read index stays) once nothing is to be
// played and the sound written has been heard. So the rewrite, the splice, the held frames
// and the heard position are tested sample for sample without a server.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "deepbuffer.h"
#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

class ManualOutput final : public Output {
public:
    ManualOutput(std::uint32_t framesPerPull, std::uint32_t queuedFrames) noexcept
        : framesPerPull_(framesPerPull), queued_(queuedFrames) {}

    const char* Name() const noexcept override { return "manual"; }
    int Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept override {
        (void)device;
        (void)limit;
        if (queued_ > 0) {
            // The device's queue and the copy: twice the queue, and a pull's worth more.
            ringFrames_ = 2 * queued_ + framesPerPull_;
            try {
                ring_.assign(2 * static_cast<std::size_t>(ringFrames_), 0.0f);
            } catch (const std::bad_alloc&) {
                return BASS_ERROR_MEM;
            }
            if (!deep_.Setup(mixer, ringFrames_)) {
                return BASS_ERROR_MEM;
            }
        }
        mixer_ = mixer;
        return BASS_OK;
    }
    void Close() noexcept override { Quiesce(); }
    void Quiesce() noexcept override {
        Hold(MixOwner::kCaller);
        mixer_ = nullptr;
        owner_.Release();
    }
    void Run(bool run) noexcept override {
        if (!Deep()) {
            return;
        }
        Hold(MixOwner::kCaller);
        runWanted_ = run;
        if (mixer_ != nullptr && !Lost()) {
            Rest();
        }
        owner_.Release();
    }
    // The pulls come from the test, maybe on another thread: whoever is not inside the mix
    // may take its side. A deep output takes the commands itself, as they come.
    bool TryHoldMix() noexcept override { return !Deep() && owner_.TryTake(MixOwner::kCaller); }
    void ReleaseMix() noexcept override { owner_.Release(); }
    void Wake() noexcept override {
        if (!Deep()) {
            return;
        }
        Hold(MixOwner::kOutput);
        if (mixer_ != nullptr) {
            TakeCommands();
        }
        owner_.Release();
    }
    bool Lost() noexcept override { return lost_.load(std::memory_order_acquire); }
    bool Restore() noexcept override { return !Lost(); }
    std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept override {
        (void)floor;
        return Deep() && !Lost() ? deep_.HeardFrame(rendered) : rendered;
    }
    std::uint32_t QueuedFrames() const noexcept override { return queued_; }
    // The manual output has no device to describe.
    const char* Description(int device) noexcept override {
        (void)device;
        return nullptr;
    }
    bool Deep() const noexcept override { return queued_ > 0; }
    std::uint32_t FramesPerPull() const noexcept override { return framesPerPull_; }

    void Pull(float* out, std::uint32_t frames) noexcept {
        std::uint32_t off = 0;
        while (off < frames) {
            const std::uint32_t n = std::min(frames - off, framesPerPull_);
            Hold(MixOwner::kOutput);
            if (mixer_ == nullptr) {
                std::memset(out + 2 * off, 0, sizeof(float) * 2 * n);
            } else if (Deep()) {
                PullDeep(out + 2 * off, n);
            } else if (!Lost()) {
                mixer_->Mix(out + 2 * off, n);
                ApplyVolume(out + 2 * off, n);
            } else {
                std::memset(out + 2 * off, 0, sizeof(float) * 2 * n);
            }
            owner_.Release();
            off += n;
        }
    }
    void SetLost(bool lost) noexcept { lost_.store(lost, std::memory_order_release); }

private:
    void Hold(int who) noexcept {
        while (!owner_.TryTake(who)) {
            // the other side is inside the mix for a moment
        }
    }

    // ---- the holder of the mix's side (deep mode)
    void PullDeep(float* out, std::uint32_t n) noexcept {
        if (Lost()) {
            // Nothing is queued: the music moves on unheard, and comes back on a new stream.
            deep_.TakeCommands(false);
            if (mixer_->Running()) {
                deep_.MixUnheard(n);
            }
            std::memset(out, 0, sizeof(float) * 2 * n);
            gone_ = true;
            return;
        }
        if (gone_) {
            gone_ = false;
            deep_.Restart();
            read_ = 0;
        }
        TakeCommands();
        if (corked_) {
            std::memset(out, 0, sizeof(float) * 2 * n);
            return;
        }
        TopUp();
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>((read_ + i) % ringFrames_);
            out[2 * i] = ring_[2 * at];
            out[2 * i + 1] = ring_[2 * at + 1];
        }
        ApplyVolume(out, n); // as a server applies a stream's volume to what it plays
        read_ += n;
        TopUp();
        deep_.PublishHeard(read_, false);
        Rest();
    }
    void TakeCommands() noexcept {
        if (!deep_.TakeCommands(!Lost())) {
            return;
        }
        deep_.Rewrite(read_); // the read index is exact: the rewrite starts right there
        TopUp();
        deep_.PublishHeard(read_, false);
        Rest();
    }
    // The device's queue kept full, as a server asks for what it lacks.
    void TopUp() noexcept {
        while (deep_.Written() < read_ + queued_) {
            const std::int64_t w = deep_.Written();
            const auto at = static_cast<std::uint32_t>(w % ringFrames_);
            const std::uint32_t n = std::min<std::uint32_t>(
                ringFrames_ - at, static_cast<std::uint32_t>(read_ + queued_ - w));
            deep_.Render(ring_.data() + 2 * static_cast<std::size_t>(at), n);
        }
    }
    void Rest() noexcept {
        if (!deep_.NothingToPlay(runWanted_)) {
            corked_ = false;
        } else if (read_ >= deep_.RestFrom()) {
            corked_ = true;
        }
    }

    // ---- set at construction and by Open
    const std::uint32_t framesPerPull_;
    const std::uint32_t queued_; // 0: not deep
    std::uint32_t ringFrames_ = 0;

    // ---- the holder of the mix's side
    Mixer* mixer_ = nullptr;
    DeepBuffer deep_;
    std::vector<float> ring_; // what the device holds, by stream frame modulo its size
    std::int64_t read_ = 0;   // where the device reads
    bool runWanted_ = false;
    bool corked_ = true;
    bool gone_ = false; // was lost: a new stream when it is back

    // ---- shared
    MixOwner owner_;
    std::atomic<bool> lost_{false};
};

ManualOutput* AsManual(Output* out) noexcept {
    return out != nullptr && std::strcmp(out->Name(), "manual") == 0
               ? static_cast<ManualOutput*>(out)
               : nullptr;
}

} // namespace

std::unique_ptr<Output> MakeManualOutput(std::uint32_t framesPerPull, std::uint32_t queuedFrames) {
    return std::make_unique<ManualOutput>(framesPerPull, queuedFrames);
}

void ManualPull(Output* out, float* interleavedStereo, std::uint32_t frames) noexcept {
    if (ManualOutput* m = AsManual(out)) {
        m->Pull(interleavedStereo, frames);
    } else {
        std::memset(interleavedStereo, 0, sizeof(float) * 2 * frames);
    }
}

void ManualSetLost(Output* out, bool lost) noexcept {
    if (ManualOutput* m = AsManual(out)) {
        m->SetLost(lost);
    }
}

} // namespace tunvane::musiclib
