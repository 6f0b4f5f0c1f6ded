// The loop rule on a silenced instance, and the seam judge on a heard one.
#include "looprule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine.h"
#include "playback/bassmodx.h"
#include "recording.h"

namespace tunvane::musiclib {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// ---- The row clock: how far to read, and when a row began.
//
// Rows are told apart by reading the instance in short reads around the moments its rows are
// due (a row starts with a tick, and libopenmpt starts a tick only where the previous one ran
// out, whatever the reads' lengths), so that a row's first frame is exact wherever the tempo
// says when it is due, and long reads in between keep the cost low.
class RowClock {
public:
    enum class Step { kRow, kStopped, kCap };

    RowClock(Engine& e, int rate, std::uint64_t cap)
        : e_(e), rate_(rate), cap_(cap), scratch_(2 * kLongRead) {}

    // Plays the first frame (the first row's first tick sets its speed and tempo). False when
    // the music gave nothing.
    bool Start() {
        if (e_.ReadTiming(rate_, scratch_.data(), 1) < 1) {
            return false;
        }
        done_ = 1;
        Foresee();
        return true;
    }
    // Reads on until the next row begins (kRow: RowStart() is its first frame, the engine's
    // Order and Row say which), libopenmpt stops (kStopped: Done() frames in all) or the cap.
    Step Next() {
        const int o = e_.Order();
        const int r = e_.Row();
        while (done_ < cap_) {
            std::size_t n = kLongRead;
            if (tick_ > 0.0 && due_ > 0.0) {
                const double at = static_cast<double>(done_ - rowStart_);
                if (at + margin_ < due_) {
                    n = static_cast<std::size_t>(
                        std::clamp(due_ - margin_ - at, 1.0, static_cast<double>(kLongRead)));
                } else if (at <= due_ + margin_) {
                    n = 1;
                } else {
                    due_ += tick_; // not this tick: the row goes on (a pattern delay)
                    margin_ += 0.5;
                    continue;
                }
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cap_ - done_));
            const std::size_t got = e_.ReadTiming(rate_, scratch_.data(), n);
            if (got < n) {
                done_ += got;
                return Step::kStopped;
            }
            if (e_.Order() == o && e_.Row() == r) {
                done_ += got;
                continue;
            }
            // The new row's first tick began inside this read: at its start when it was one
            // frame long, else where the tempo said (kept inside the read).
            std::uint64_t start = done_;
            if (n > 1) {
                const double foreseen = static_cast<double>(rowStart_) + due_;
                start = static_cast<std::uint64_t>(
                    std::clamp(std::llround(foreseen), static_cast<long long>(done_),
                               static_cast<long long>(done_ + n - 1)));
            }
            done_ += got;
            rowStart_ = start;
            Foresee();
            return Step::kRow;
        }
        return Step::kCap;
    }
    std::uint64_t RowStart() const { return rowStart_; }
    std::uint64_t Done() const { return done_; }

private:
    static constexpr std::size_t kLongRead = 512;
    // Past every tick boundary it foresaw, it looks this much further frame by frame, then
    // takes the next tick as the boundary to come (a pattern delay, a tempo it cannot foresee).
    static constexpr double kMarginFrames = 2.0;

    // The tick boundary to come, as the tempo foresees it, and how far it may be off.
    void Foresee() {
        tick_ = e_.TickFrames(rate_);
        due_ = static_cast<double>(e_.Speed()) * tick_;
        margin_ = kMarginFrames + 0.5 * e_.Speed();
    }

    Engine& e_;
    int rate_;
    std::uint64_t cap_;
    std::vector<float> scratch_;
    std::uint64_t done_ = 0;
    std::uint64_t rowStart_ = 0;
    double tick_ = 0.0;
    double due_ = 0.0;
    double margin_ = 0.0;
};

// ---- The rule: which row is a return.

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

class LoopRule {
public:
    LoopRule(const std::vector<int>& rows, int order) : visits_(rows), order_(order) {
        *visits_.At(order, 0) = 0;
    }
    // The music went from (o, r), whose commands do `moves`, to (o2, r2) at frame `start`.
    // True when that row counts as played before: *first is when it was first played.
    bool Enter(int o, int r, unsigned moves, int o2, int r2, std::uint64_t start,
               std::uint64_t* first) {
        const bool back = o2 < o || (o2 == o && r2 <= r);
        if (back && o2 == o && (moves & Engine::kPatternLoop) != 0) {
            if (loopRows_.active && loopRows_.order == o) {
                loopRows_.low = std::min(loopRows_.low, r2);
                loopRows_.high = std::max(loopRows_.high, r);
            } else {
                loopRows_ = PatternLoopRows{true, o, r2, r};
            }
        } else {
            // A jump, a break, or the end of the order list where the loop flag carries the
            // music on at its restart position: all the same to the rule.
            if (next_ < 0 && (o2 != order_ || back)) {
                next_ = o2;
            }
            if (!loopRows_.Holds(o2, r2)) {
                loopRows_.active = false;
            }
        }
        if (loopRows_.Holds(o2, r2)) {
            return false;
        }
        std::uint64_t* at = visits_.At(o2, r2);
        if (at == nullptr) {
            return false;
        }
        if (*at != kNever) {
            *first = *at;
            return true;
        }
        *at = start;
        return false;
    }
    // The same row again, on a later pass of the loop (not a pattern loop's repeat).
    bool IsReturnTo(int o2, int r2, int loopOrder, int loopRow) const {
        return o2 == loopOrder && r2 == loopRow && !loopRows_.Holds(o2, r2);
    }
    int Next() const { return next_; }

private:
    Visits visits_;
    int order_;
    int next_ = -1;
    PatternLoopRows loopRows_;
};

} // namespace

std::uint64_t SectionPlan::PassEnd(int p) const {
    if (!Loops() || p < 1 || returnsFound < 1) {
        return firstPass;
    }
    if (p <= returnsFound) {
        return returns[p - 1];
    }
    const std::uint64_t last =
        returnsFound >= 2 ? returns[returnsFound - 1] - returns[returnsFound - 2] : LoopLength();
    return returns[returnsFound - 1] + static_cast<std::uint64_t>(p - returnsFound) * last;
}

namespace {

// A recording's one section: it plays to its loop's end and goes back to the loop's start,
// the frames counted at the rate asked (rounded where it is not the recording's: the
// converter crosses the seam wherever its fraction lies).
int PlanRecording(const Recording& rec, int order, int rate, SectionPlan* plan) {
    if (order != 0) {
        return BASS_ERROR_POSITION;
    }
    const auto at = [&](std::size_t frame) {
        return static_cast<std::uint64_t>(
            std::llround(static_cast<double>(frame) * rate / rec.rate));
    };
    plan->end = SectionEnd::kLoops;
    plan->loopStart = at(rec.loopStart);
    plan->firstPass = std::max(at(rec.loopEnd), plan->loopStart + 1);
    plan->loopOrder = 0;
    plan->loopRow = 0;
    plan->next = -1;
    const std::uint64_t loop = plan->firstPass - plan->loopStart;
    for (int i = 0; i < kReturnsFollowed; ++i) {
        plan->returns[i] = plan->firstPass + static_cast<std::uint64_t>(i) * loop;
    }
    plan->returnsFound = kReturnsFollowed;
    return BASS_OK;
}

} // namespace

int PlanSection(const std::uint8_t* data, std::size_t size, int order, int rate, SectionPlan* plan,
                int returnsWanted) noexcept {
    *plan = SectionPlan{};
    int err = BASS_ERROR_FORMAT;
    std::unique_ptr<Engine> e = Engine::CreateTiming(data, size, &err);
    if (!e) {
        return err;
    }
    if (const Recording* rec = e->AsRecording()) {
        return PlanRecording(*rec, order, rate, plan);
    }
    try {
        const std::vector<int> rows = e->RowsPerOrder();
        if (order < 0 || static_cast<std::size_t>(order) >= rows.size() ||
            rows[static_cast<std::size_t>(order)] <= 0) {
            return BASS_ERROR_POSITION;
        }
        if (!e->Seek(order, 0)) {
            return BASS_ERROR_FORMAT;
        }
        e->Silence();
        LoopRule rule(rows, order);
        RowClock clock(*e, rate, kMaxSectionSeconds * static_cast<std::uint64_t>(rate));
        if (!clock.Start()) {
            return BASS_OK;
        }
        int o = order;
        int r = 0;
        for (;;) {
            const RowClock::Step step = clock.Next();
            if (step != RowClock::Step::kRow) {
                if (!plan->Loops()) {
                    plan->end =
                        step == RowClock::Step::kCap ? SectionEnd::kNotFollowed : SectionEnd::kEnds;
                    plan->firstPass = clock.Done();
                }
                break;
            }
            const int o2 = e->Order();
            const int r2 = e->Row();
            const unsigned moves = e->RowMoves(o, r);
            std::uint64_t first = 0;
            const bool again = rule.Enter(o, r, moves, o2, r2, clock.RowStart(), &first);
            if (!plan->Loops()) {
                if (again) {
                    plan->end = SectionEnd::kLoops;
                    plan->firstPass = clock.RowStart();
                    plan->loopStart = first;
                    plan->loopOrder = o2;
                    plan->loopRow = r2;
                    plan->returns[0] = clock.RowStart();
                    plan->returnsFound = 1;
                }
            } else if (rule.IsReturnTo(o2, r2, plan->loopOrder, plan->loopRow)) {
                plan->returns[plan->returnsFound++] = clock.RowStart();
            }
            // The order played next is never changed once known.
            if (plan->returnsFound >= kReturnsFollowed ||
                (plan->returnsFound >= returnsWanted && rule.Next() >= 0)) {
                break;
            }
            o = o2;
            r = r2;
        }
        plan->next = rule.Next();
        return BASS_OK;
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    } catch (...) {
        return BASS_ERROR_UNKNOWN;
    }
}

// ---- The seam judge.

SeamJudge::SeamJudge(const SectionPlan& plan, int rate, int passes) {
    if (!plan.Loops()) {
        return;
    }
    passes = std::min({passes, kPassesJudged, plan.returnsFound});
    const auto window =
        static_cast<std::uint64_t>(kSeamWindowSeconds * static_cast<double>(std::max(rate, 1)));
    std::uint64_t widest = 0;
    for (int p = 1; p <= passes; ++p) {
        Pass pass;
        pass.start = plan.PassStart(p);
        pass.end = plan.PassEnd(p);
        pass.window = std::min(window, pass.end - pass.start);
        wants_ = std::max(wants_, pass.end + pass.window);
        widest = std::max(widest, pass.window);
        shortest_ = p == 1 ? pass.end - pass.start : std::min(shortest_, pass.end - pass.start);
        passes_.push_back(pass);
    }
    heads_ = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(2 * widest));
}

void SeamJudge::Feed(const float* interleaved, std::size_t frames) {
    if (decided_) {
        fed_ += frames;
        return;
    }
    // A frame kept is compared a whole pass later at the soonest: in runs no longer than the
    // shortest pass, every comparison of a run reads what earlier runs kept.
    const std::uint64_t run = passes_.empty() ? frames : std::max<std::uint64_t>(shortest_, 1);
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t n = std::min<std::uint64_t>(run, frames - done);
        Compare(interleaved + 2 * done, fed_, fed_ + n);
        Keep(interleaved + 2 * done, fed_, fed_ + n);
        fed_ += n;
        done += n;
    }
    decided_ = Decided();
}

// What follows each pass's end against its head.
void SeamJudge::Compare(const float* interleaved, std::uint64_t from, std::uint64_t to) {
    for (Pass& p : passes_) {
        const std::uint64_t c0 = std::max(from, p.end), c1 = std::min(to, p.end + p.window);
        float d = p.difference;
        for (std::uint64_t i = c0; i < c1; ++i) {
            const std::size_t at = static_cast<std::size_t>(2 * (i - p.end));
            const std::size_t in = static_cast<std::size_t>(2 * (i - from));
            d = std::max({d, std::fabs(interleaved[in] - heads_[at]),
                          std::fabs(interleaved[in + 1] - heads_[at + 1])});
        }
        p.difference = d;
        if (c1 > c0) {
            p.compared += c1 - c0;
        }
    }
}

// Each pass's head, over the head before it (compared by now).
void SeamJudge::Keep(const float* interleaved, std::uint64_t from, std::uint64_t to) {
    for (const Pass& p : passes_) {
        const std::uint64_t h0 = std::max(from, p.start), h1 = std::min(to, p.start + p.window);
        if (h1 > h0) {
            std::copy(interleaved + 2 * (h0 - from), interleaved + 2 * (h1 - from),
                      heads_.get() + 2 * (h0 - p.start));
        }
    }
}

// A difference only grows as more audio is compared, so a pass above the seamless mark stays
// there, and one above a pass judged whole loses to it.
bool SeamJudge::Decided() const {
    const auto whole = [](const Pass& p) { return p.compared >= p.window; };
    for (const Pass& p : passes_) {
        if (p.difference <= kSeamlessDifference) {
            // The first pass that may still be seamless: chosen once it is judged whole.
            return whole(p);
        }
    }
    // None is seamless: the least difference is chosen, the earliest on a tie.
    if (passes_.size() == 1) {
        return true;
    }
    const Pass* least = nullptr;
    for (const Pass& p : passes_) {
        if (whole(p) && (least == nullptr || p.difference < least->difference)) {
            least = &p;
        }
    }
    if (least == nullptr) {
        return false;
    }
    for (const Pass& p : passes_) {
        if (&p != least && !whole(p) &&
            (&p < least ? p.difference <= least->difference : p.difference < least->difference)) {
            return false;
        }
    }
    return true;
}

SeamSpan SeamJudge::Choose() const {
    SeamSpan best;
    for (std::size_t i = 0; i < passes_.size(); ++i) {
        const Pass& p = passes_[i];
        // A pass whose following audio ran short (the music stopped) was not judged whole; one
        // left once it could not be chosen keeps what it was judged on.
        const float d =
            p.compared >= p.window || decided_ ? p.difference : std::numeric_limits<float>::max();
        if (d <= kSeamlessDifference) {
            return SeamSpan{true, static_cast<int>(i) + 1, p.start, p.end - p.start, true, d};
        }
        if (!best.found || d < best.difference) {
            best = SeamSpan{true, static_cast<int>(i) + 1, p.start, p.end - p.start, false, d};
        }
    }
    return best;
}

int JudgeSection(const std::uint8_t* data, std::size_t size, int order, int rate,
                 const SectionPlan& plan, SeamSpan* span) noexcept {
    *span = SeamSpan{};
    if (!plan.Loops()) {
        return BASS_OK;
    }
    try {
        SeamJudge judge(plan, rate, kPassesJudged);
        int err = BASS_ERROR_FORMAT;
        std::unique_ptr<Engine> e = Engine::Create(data, size, true, &err);
        if (!e) {
            return err;
        }
        if (!e->Seek(order, 0)) {
            return BASS_ERROR_FORMAT;
        }
        constexpr std::size_t kFrames = 16 * kRenderBlockFrames;
        std::vector<float> block(2 * kFrames);
        while (judge.Fed() < judge.Wants()) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kFrames, judge.Wants() - judge.Fed()));
            const std::size_t got = e->Render(rate, block.data(), n);
            judge.Feed(block.data(), got);
            if (got < n) {
                break;
            }
        }
        *span = judge.Choose();
        return BASS_OK;
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    } catch (...) {
        return BASS_ERROR_UNKNOWN;
    }
}

} // namespace tunvane::musiclib
