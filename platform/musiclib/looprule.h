// The loop rule, written once: what a section of a music does when it is played from its
// first row as the player plays it, with the loop flag. At the end of the order list (or an
// end marker) the music goes on at its restart position (XM's restart, MOD's restart byte;
// order 0 elsewhere), as libopenmpt does with a repeat count of -1. A loop is the music
// coming back to a row (order, row) it has already played since the section's first row,
// through a jump or through that restart alike. Used by the sections' table and by export.
//
// Three jobs, each its own part of looprule.cpp: the row clock (how far to read a timing
// instance and where each row began), the rule (which row is a return), and the seam judge
// (which pass of the loop has settled, from the rendered audio).
#ifndef TUNVANE_MUSICLIB_LOOPRULE_H
#define TUNVANE_MUSICLIB_LOOPRULE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tunvane::musiclib {

// The longest a section is followed: a music that never comes back within it (a hostile
// file, or one that slows to a crawl) cannot hold the analysis longer than timing this much
// music takes. Such a section is not exported.
inline constexpr std::uint64_t kMaxSectionSeconds = 3600;

// Returns to the loop's row followed beyond the first, so that later passes are known.
inline constexpr int kReturnsFollowed = 4;
// Passes judged for a seam: the first, and the two after it (ringing notes and effect memory
// from the section's start are gone by then in all but random music).
inline constexpr int kPassesJudged = 3;
// Audio compared after each seam, at most (less where a pass is shorter): a player looping at
// the tags hears this much past the loop's end as the music plays it, where a click or a
// ringing note cut short would be heard; each second of it is rendered past the file's end
// for the last pass judged.
inline constexpr double kSeamWindowSeconds = 2.0;
// Largest difference between a pass's start and what follows its end for the pass to count
// as seamless: well under the 16-bit step (2^-15) the files are written in.
inline constexpr float kSeamlessDifference = 1.0f / 65536.0f;

enum class SectionEnd {
    kLoops,       // it comes back to a row it played
    kEnds,        // libopenmpt itself stopped (the loop flag did not carry it on)
    kNotFollowed, // not back within kMaxSectionSeconds: not followed further
};

struct SectionPlan {
    SectionEnd end = SectionEnd::kEnds;
    // Frames from the section's first row until its first return (or until it ends, or the
    // cap).
    std::uint64_t firstPass = 0;
    // Frames from the section's first row until the row it returns to was first played.
    std::uint64_t loopStart = 0;
    int loopOrder = -1; // where it returns; -1 when it does not
    int loopRow = -1;
    int next = -1; // the order played after the section's own; -1 when the music ends first
    // Frames at which the music came back to the loop's row: returns[0] is firstPass, then
    // each later return found within the cap, up to kReturnsFollowed in all.
    std::uint64_t returns[kReturnsFollowed] = {};
    int returnsFound = 0;

    bool Loops() const { return end == SectionEnd::kLoops; }
    std::uint64_t LoopLength() const { return Loops() ? firstPass - loopStart : 0; }
    // Pass p (1 is the first) runs from PassStart(p) to PassEnd(p); past the returns found,
    // passes are taken to be as long as the last one found.
    std::uint64_t PassStart(int p) const { return p <= 1 ? loopStart : PassEnd(p - 1); }
    std::uint64_t PassEnd(int p) const;
};

// Follows the section at `order` on a fresh instance made from the bytes (timed only, never
// heard), at `rate` as the library renders. The bytes have loaded as music already (Engine::
// Create). Returns a BASS error code: BASS_ERROR_POSITION for an order the music does not
// have as a section (none, or a "+++" or "---" marker: what a section jump refuses).
// `returnsWanted` (1 to kReturnsFollowed): a caller that uses only the first passes stops the
// following once they (and the order played next) are known; what it is given of the plan is
// what a longer following gives.
int PlanSection(const std::uint8_t* data, std::size_t size, int order, int rate, SectionPlan* plan,
                int returnsWanted = kReturnsFollowed) noexcept;

// The span loop tags mark: a pass of the loop after whose end the music, played on, is what
// the pass's start was, so that a player looping there hears what the player plays.
struct SeamSpan {
    bool found = false; // false: nothing to tag (no loop, or no pass judged)
    int pass = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool settled = false; // false: no pass judged was seamless; the one that changes least
    // Largest difference after its end; where no pass is seamless and one alone is judged, at
    // least this (it was not compared further once it could not be seamless).
    float difference = 0.0f;
};

// Judges the passes of a looping section from its audio, rendered from the section's first
// row and fed in order. Holds one window of audio (kSeamWindowSeconds at most).
class SeamJudge {
public:
    // Judges passes 1 to `passes` (at most kPassesJudged; fewer where the returns run out).
    SeamJudge(const SectionPlan& plan, int rate, int passes);
    void Feed(const float* interleaved, std::size_t frames);
    // The frame up to which it wants audio; the frames fed so far once it has all it needs,
    // which is as soon as no more audio could change the choice (a pass that cannot win is
    // not compared to its window's end).
    std::uint64_t Wants() const { return decided_ ? fed_ : wants_; }
    std::uint64_t Fed() const { return fed_; }
    // The first seamless pass judged; when none is, the one whose end differs least from
    // its start (earliest on a tie).
    SeamSpan Choose() const;

private:
    struct Pass {
        std::uint64_t start = 0, end = 0, window = 0;
        float difference = 0.0f;
        std::uint64_t compared = 0;
    };
    void Compare(const float* interleaved, std::uint64_t from, std::uint64_t to);
    void Keep(const float* interleaved, std::uint64_t from, std::uint64_t to);
    bool Decided() const;

    std::vector<Pass> passes_;
    // The heads of the passes in one buffer: frame k of a pass's head is compared with frame
    // k past its end, which is frame k of the next pass's head, kept in its place once
    // compared. So the buffer holds one window, not one per pass.
    std::unique_ptr<float[]> heads_;
    std::uint64_t shortest_ = 0; // the shortest pass: audio is taken in runs no longer
    std::uint64_t fed_ = 0;
    std::uint64_t wants_ = 0;
    bool decided_ = false;
};

// Renders the section (a full instance, as export renders it) far enough to judge its passes
// and chooses its span. A BASS error code.
int JudgeSection(const std::uint8_t* data, std::size_t size, int order, int rate,
                 const SectionPlan& plan, SeamSpan* span) noexcept;

} // namespace tunvane::musiclib

#endif
