#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"
namespace tunvane::musiclib {
namespace {
class PulseOutput final : public Output {
public:
    const char* Name() const noexcept override { return "pulse"; }
    int Open(int, Mixer*, std::chrono::milliseconds) noexcept override { return BASS_ERROR_DRIVER; }
    void Close() noexcept override {}
    void Quiesce() noexcept override {}
    void Run(bool) noexcept override {}
    bool TryHoldMix() noexcept override { return false; }
    void ReleaseMix() noexcept override {}
    bool Lost() noexcept override { return true; }
    bool Restore() noexcept override { return false; }
    std::uint64_t HeardFrame(std::uint64_t r, std::uint64_t) noexcept override { return r; }
    std::uint32_t QueuedFrames() const noexcept override { return 0; }
    const char* Description(int) noexcept override { return nullptr; }
};
} // namespace
std::unique_ptr<Output> MakePulseOutput() {
    return std::make_unique<PulseOutput>();
}
} // namespace tunvane::musiclib
