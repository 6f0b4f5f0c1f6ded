// The positions the mixer has rendered, published per block where the UI thread reads them
// without a lock, and the frame the listener hears now.
#ifndef TUNVANE_MUSICLIB_POSITION_H
#define TUNVANE_MUSICLIB_POSITION_H

#include <atomic>
#include <cstdint>

namespace tunvane::musiclib {

struct Position {
    std::uint32_t order = 0;
    std::uint32_t row = 0;
    std::uint32_t frac16 = 0; // elapsed part of the row, 0..65535
    std::uint32_t serial = 0; // the jump (16 bits) whose instance rendered it
    double seconds = 0.0;     // the time into the music, as libopenmpt counts it
};

class PositionRing {
public:
    // One writer at a time: the mixer. `frame` is the frame count at which `pos` holds.
    void Publish(std::uint64_t frame, const Position& pos) noexcept;
    // The entry that holds at `heard`, its fraction and seconds moved on towards the next
    // entry. False when nothing was published yet.
    bool At(std::uint64_t heard, Position* out) const noexcept;

private:
    static constexpr int kSize = 256;
    struct Entry {
        std::atomic<std::uint32_t> seq{0};
        std::atomic<std::uint64_t> frame{0};
        std::atomic<std::uint64_t> word{0};
        std::atomic<double> seconds{0.0};
    };
    struct Read {
        std::uint64_t frame = 0;
        std::uint64_t word = 0;
        double seconds = 0.0;
    };
    static bool ReadEntry(const Entry& e, Read* out) noexcept;
    std::atomic<std::uint64_t> head_{0};
    Entry ring_[kSize];
};

// When the callback last ran and what it had rendered then, for the heard frame.
struct OutputClock {
    std::atomic<std::uint64_t> chunkStart{0};  // frames rendered when the last callback began
    std::atomic<std::uint64_t> chunkTimeNs{0}; // steady clock then
    std::atomic<std::uint32_t> latencyFrames{0};
};

std::uint64_t NowNs() noexcept;

// The frame the listener hears now: what was rendered, less what the output holds ahead,
// never below `floor` (the frame count at the last Play).
std::uint64_t HeardFrame(const OutputClock& clock, std::uint64_t total, std::uint64_t floor,
                         std::uint32_t freq) noexcept;

} // namespace tunvane::musiclib

#endif
