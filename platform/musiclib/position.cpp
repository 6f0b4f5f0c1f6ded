#include "position.h"

#include <algorithm>
#include <chrono>

namespace tunvane::musiclib {
namespace {

std::uint64_t Pack(const Position& p) {
    return static_cast<std::uint64_t>(p.order & 0xFFFF) |
           (static_cast<std::uint64_t>(p.row & 0xFFFF) << 16) |
           (static_cast<std::uint64_t>(p.frac16 & 0xFFFF) << 32) |
           (static_cast<std::uint64_t>(p.serial & 0xFFFF) << 48);
}

Position Unpack(std::uint64_t w) {
    Position p;
    p.order = static_cast<std::uint32_t>(w & 0xFFFF);
    p.row = static_cast<std::uint32_t>((w >> 16) & 0xFFFF);
    p.frac16 = static_cast<std::uint32_t>((w >> 32) & 0xFFFF);
    p.serial = static_cast<std::uint32_t>((w >> 48) & 0xFFFF);
    return p;
}

} // namespace

std::uint64_t NowNs() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void PositionRing::Publish(std::uint64_t frame, const Position& pos) noexcept {
    std::uint64_t h = head_.load(std::memory_order_relaxed);
    Entry& e = ring_[h % kSize];
    // A seqlock of sequentially consistent atomics (no fences, which TSan does not model).
    std::uint32_t seq = e.seq.load(std::memory_order_relaxed);
    e.seq.store(seq + 1);
    e.frame.store(frame);
    e.word.store(Pack(pos));
    e.seconds.store(pos.seconds);
    e.seq.store(seq + 2);
    head_.store(h + 1, std::memory_order_release);
}

bool PositionRing::ReadEntry(const Entry& e, Read* out) noexcept {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint32_t s1 = e.seq.load();
        if ((s1 & 1) != 0) {
            continue;
        }
        Read r{e.frame.load(), e.word.load(), e.seconds.load()};
        if (e.seq.load() == s1) {
            *out = r;
            return true;
        }
    }
    return false;
}

bool PositionRing::At(std::uint64_t heard, Position* out) const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    // Leave room for the writer, which may be rewriting the oldest entries.
    const std::uint64_t count = std::min<std::uint64_t>(head, kSize - 8);
    bool any = false;
    bool found = false;
    Read at;
    bool haveNext = false;
    Read next;
    for (std::uint64_t i = 0; i < count; ++i) {
        Read r;
        if (!ReadEntry(ring_[(head - 1 - i) % kSize], &r)) {
            haveNext = false;
            continue;
        }
        any = true;
        at = r; // the oldest readable one, when none holds at `heard`
        if (r.frame <= heard) {
            found = true;
            break;
        }
        next = r;
        haveNext = true;
    }
    if (!any) {
        return false;
    }
    Position p = Unpack(at.word);
    p.seconds = at.seconds;
    if (found && haveNext && next.frame > at.frame && heard > at.frame) {
        // Within one row the fraction grows linearly; across a row change it runs to the
        // row's end. Anything else (a jump) keeps the entry as it is.
        Position n = Unpack(next.word);
        const std::uint64_t into = heard - at.frame;
        const std::uint64_t span = next.frame - at.frame;
        bool sameRow = n.serial == p.serial && n.order == p.order && n.row == p.row;
        bool nextRow = n.serial == p.serial && n.order == p.order && n.row == p.row + 1;
        std::uint64_t target = sameRow ? n.frac16 : nextRow ? 0xFFFF : p.frac16;
        if (target > p.frac16) {
            std::uint64_t step = (target - p.frac16) * into / span;
            p.frac16 = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.frac16 + step, 0xFFFF));
        }
        // The seconds run on with the frames, unless the music wrapped round to its start
        // between the two (then the entry's own time holds, a block at most).
        if (n.serial == p.serial && next.seconds > at.seconds) {
            p.seconds +=
                (next.seconds - at.seconds) * static_cast<double>(into) / static_cast<double>(span);
        }
    }
    *out = p;
    return true;
}

std::uint64_t HeardFrame(const OutputClock& clock, std::uint64_t total, std::uint64_t floor,
                         std::uint32_t freq) noexcept {
    std::uint64_t start = clock.chunkStart.load(std::memory_order_relaxed);
    std::uint64_t t = clock.chunkTimeNs.load(std::memory_order_relaxed);
    std::uint64_t latency = clock.latencyFrames.load(std::memory_order_relaxed);
    std::uint64_t now = NowNs();
    double elapsed = now > t ? static_cast<double>(now - t) * 1e-9 * freq : 0.0;
    double heard = static_cast<double>(start) + elapsed - static_cast<double>(latency);
    double lo = start > latency ? static_cast<double>(start - latency) : 0.0;
    lo = std::max(lo, static_cast<double>(std::min(floor, total)));
    double hi = total > latency ? static_cast<double>(total - latency) : 0.0;
    heard = std::clamp(heard, lo, std::max(lo, hi));
    return static_cast<std::uint64_t>(heard);
}

} // namespace tunvane::musiclib
