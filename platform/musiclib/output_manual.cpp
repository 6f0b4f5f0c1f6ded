// The manual output, for tests and the offline mode: nothing plays by itself; the test entry
// point pulls frames (ManualPull), in pieces of at most framesPerPull, running exactly the
// code a device's callback runs. Nothing is queued ahead, so the heard frame is the last one
// pulled.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

class ManualOutput final : public Output {
public:
    explicit ManualOutput(std::uint32_t framesPerPull) noexcept : framesPerPull_(framesPerPull) {}

    const char* Name() const noexcept override { return "manual"; }
    int Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept override {
        (void)device;
        (void)limit;
        mixer_ = mixer;
        return BASS_OK;
    }
    void Close() noexcept override { Quiesce(); }
    void Quiesce() noexcept override {
        while (!owner_.TryTake(MixOwner::kCaller)) {
            // a pull is inside the mix (another thread of the test): it leaves it soon
        }
        mixer_ = nullptr;
        owner_.Release();
    }
    void Run(bool run) noexcept override { (void)run; }
    // The pulls come from the test, maybe on another thread: whoever is not inside the mix
    // may take its side.
    bool TryHoldMix() noexcept override { return owner_.TryTake(MixOwner::kCaller); }
    void ReleaseMix() noexcept override { owner_.Release(); }
    bool Lost() noexcept override { return lost_.load(std::memory_order_acquire); }
    bool Restore() noexcept override { return !Lost(); }
    std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept override {
        (void)floor;
        return rendered;
    }
    std::uint32_t QueuedFrames() const noexcept override { return 0; }
    // The manual output has no device to describe.
    const char* Description(int device) noexcept override {
        (void)device;
        return nullptr;
    }

    void Pull(float* out, std::uint32_t frames) noexcept {
        std::uint32_t off = 0;
        while (off < frames) {
            const std::uint32_t n = std::min(frames - off, framesPerPull_);
            while (!owner_.TryTake(MixOwner::kOutput)) {
                // the UI thread runs the mix's side for a moment
            }
            if (mixer_ != nullptr && !Lost()) {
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
    std::uint32_t FramesPerPull() const noexcept override { return framesPerPull_; }

private:
    const std::uint32_t framesPerPull_;
    Mixer* mixer_ = nullptr;
    MixOwner owner_;
    std::atomic<bool> lost_{false};
};

ManualOutput* AsManual(Output* out) noexcept {
    return out != nullptr && std::strcmp(out->Name(), "manual") == 0
               ? static_cast<ManualOutput*>(out)
               : nullptr;
}

} // namespace

std::unique_ptr<Output> MakeManualOutput(std::uint32_t framesPerPull) {
    return std::make_unique<ManualOutput>(framesPerPull);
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
