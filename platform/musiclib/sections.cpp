// The loop rule on a silenced instance. Rows are told apart by reading the instance in short
// reads around the moments its rows are due (a row starts with a tick, and libopenmpt starts
// a tick only where the previous one ran out, whatever the reads' lengths), so that a row's
// first frame is exact wherever the tempo says when it is due, and long reads in between
// keep the cost low.
#include "sections.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine.h"
#include "playback/bassmodx.h"

namespace tunvane::musiclib {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kLongRead = 512;
// Past every tick boundary it foresaw, it looks this much further frame by frame, then takes
// the next tick as the boundary to come (a pattern delay, a tempo it cannot foresee).
constexpr double kMarginFrames = 2.0;

// First frame each (order, row) was played at since the section's first row.
class Visits {
public:
    explicit Visits(const std::vector<int>& rows) {
        base_.reserve(rows.size() + 1);
        std::size_t total = 0;
        for (int r : rows) {
            base_.push_back(total);
            total += static_cast<std::size_t>(std::max(r, 0));
        }
        base_.push_back(total);
        first_.assign(total, kNever);
    }
    std::uint64_t* At(int order, int row) {
        if (order < 0 || static_cast<std::size_t>(order) + 1 >= base_.size() || row < 0) {
            return nullptr;
        }
        std::size_t at = base_[static_cast<std::size_t>(order)] + static_cast<std::size_t>(row);
        return at < base_[static_cast<std::size_t>(order) + 1] ? &first_[at] : nullptr;
    }

private:
    std::vector<std::size_t> base_;
    std::vector<std::uint64_t> first_;
};

// The rows a pattern loop is repeating: while the music stays in them, coming back to one of
// them is the loop's next pass, not the section looping (as libopenmpt's own duration
// detection forgets the loop's rows each time it plays back to its start).
struct PatternLoopRows {
    bool active = false;
    int order = 0;
    int low = 0;
    int high = 0;
    bool Holds(int o, int r) const { return active && o == order && r >= low && r <= high; }
};

} // namespace

int PlanSection(const std::uint8_t* data, std::size_t size, int order, int rate,
                SectionPlan* plan) noexcept {
    *plan = SectionPlan{};
    int err = BASS_ERROR_FORMAT;
    std::unique_ptr<Engine> e = Engine::CreateTiming(data, size, &err);
    if (!e) {
        return err;
    }
    try {
        const std::vector<int> rows = e->RowsPerOrder();
        if (order < 0 || static_cast<std::size_t>(order) >= rows.size() ||
            rows[static_cast<std::size_t>(order)] <= 0) {
            return BASS_ERROR_POSITION;
        }
        Visits visits(rows);
        if (!e->Seek(order, 0)) {
            return BASS_ERROR_FORMAT;
        }
        e->Silence();
        const std::uint64_t cap = kMaxSectionSeconds * static_cast<std::uint64_t>(rate);
        std::vector<float> scratch(2 * kLongRead);
        int o = order;
        int r = 0;
        *visits.At(o, r) = 0;
        std::uint64_t done = 0;
        std::uint64_t rowStart = 0;
        bool nextKnown = false;
        PatternLoopRows loopRows;
        // The first frame plays the first row's first tick, which sets its speed and tempo.
        if (e->ReadTiming(rate, scratch.data(), 1) < 1) {
            plan->firstPass = 0;
            return BASS_OK;
        }
        done = 1;
        // The tick boundary to come, as the tempo foresees it, and how far it may be off.
        double tick = e->TickFrames(rate);
        double due = static_cast<double>(e->Speed()) * tick;
        double margin = kMarginFrames + 0.5 * e->Speed();

        while (done < cap) {
            std::size_t n = kLongRead;
            if (tick > 0.0 && due > 0.0) {
                const double at = static_cast<double>(done - rowStart);
                if (at + margin < due) {
                    n = static_cast<std::size_t>(
                        std::clamp(due - margin - at, 1.0, static_cast<double>(kLongRead)));
                } else if (at <= due + margin) {
                    n = 1;
                } else {
                    due += tick; // not this tick: the row goes on (a pattern delay)
                    margin += 0.5;
                    continue;
                }
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap - done));
            const std::size_t got = e->ReadTiming(rate, scratch.data(), n);
            if (got < n) {
                // libopenmpt stopped: the music has ended.
                plan->firstPass = done + got;
                if (!nextKnown) {
                    plan->next = -1;
                }
                return BASS_OK;
            }
            const int o2 = e->Order();
            const int r2 = e->Row();
            if (o2 == o && r2 == r) {
                done += got;
                continue;
            }
            // The new row's first tick began inside this read: at its start when it was one
            // frame long, else where the tempo said (kept inside the read).
            std::uint64_t start = done;
            if (n > 1) {
                const double foreseen = static_cast<double>(rowStart) + due;
                start = static_cast<std::uint64_t>(
                    std::clamp(std::llround(foreseen), static_cast<long long>(done),
                               static_cast<long long>(done + n - 1)));
            }
            done += got;

            const unsigned moves = e->RowMoves(o, r);
            const bool back = o2 < o || (o2 == o && r2 <= r);
            if (back && o2 == o && (moves & Engine::kPatternLoop) != 0) {
                if (loopRows.active && loopRows.order == o) {
                    loopRows.low = std::min(loopRows.low, r2);
                    loopRows.high = std::max(loopRows.high, r);
                } else {
                    loopRows = PatternLoopRows{true, o, r2, r};
                }
            } else {
                if (back && (moves & Engine::kPositionJump) == 0) {
                    // No command took the music back: it reached its end, and the player's
                    // loop flag starts it over. The section ends here.
                    plan->firstPass = start;
                    if (!nextKnown) {
                        plan->next = -1;
                    }
                    return BASS_OK;
                }
                if (!nextKnown && (o2 != order || back)) {
                    plan->next = o2;
                    nextKnown = true;
                }
                if (!loopRows.Holds(o2, r2)) {
                    loopRows.active = false;
                }
            }
            std::uint64_t* first = visits.At(o2, r2);
            if (first != nullptr && *first != kNever && !loopRows.Holds(o2, r2)) {
                plan->loops = true;
                plan->firstPass = start;
                plan->loopStart = *first;
                plan->loopOrder = o2;
                plan->loopRow = r2;
                return BASS_OK;
            }
            if (first != nullptr && *first == kNever) {
                *first = start;
            }
            o = o2;
            r = r2;
            rowStart = start;
            tick = e->TickFrames(rate);
            due = static_cast<double>(e->Speed()) * tick;
            margin = kMarginFrames + 0.5 * e->Speed();
        }
        // Followed as far as it may be: it ends there.
        plan->firstPass = cap;
        if (!nextKnown) {
            plan->next = -1;
        }
        return BASS_OK;
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    } catch (...) {
        return BASS_ERROR_UNKNOWN;
    }
}

} // namespace tunvane::musiclib
