// One engine instance: a libopenmpt module made from the loaded bytes. No exception leaves
// this class; failures come back as BASS error codes or as "no frames".
#ifndef TUNVANE_MUSICLIB_ENGINE_H
#define TUNVANE_MUSICLIB_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render_settings.h"

namespace openmpt {
class module_ext;
namespace ext {
class interactive;
}
} // namespace openmpt

namespace tunvane::musiclib {

class Engine {
public:
    // Builds an instance from bytes (UMX or any module format libopenmpt reads), with the
    // render settings of render_settings.h. nullptr and *error set on failure: also
    // BASS_ERROR_MEM when memory for any part of the music (sample data included) could not
    // be had, since libopenmpt then loads on without it.
    static std::unique_ptr<Engine> Create(const std::uint8_t* data, std::size_t size, bool loop,
                                          int* error) noexcept;
    // An instance that only times the music (the loop rule): made without its samples (rows
    // and ticks never depend on them) and never heard. The bytes must have loaded with
    // Create already; nullptr and *error set on failure.
    static std::unique_ptr<Engine> CreateTiming(const std::uint8_t* data, std::size_t size,
                                                int* error) noexcept;
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Seeks (never with seek.sync_samples). The instance must be fresh for a clean jump.
    bool Seek(int order, int row) noexcept;

    // The time into the music of the next frame Render gives, as libopenmpt counts it (its
    // position in seconds, less what a block gave beyond the last request). Callback-safe.
    double Seconds() const noexcept;
    // The music's length to its loop point (libopenmpt's duration), taken once at Create.
    double LengthSeconds() const noexcept { return length_; }

    // Renders up to frames frames of interleaved float stereo; fewer at the end of a music
    // that does not loop (the rest is zeroed). Reads libopenmpt in blocks of exactly
    // kRenderBlockFrames from the instance's start, keeping what a block gives beyond the
    // request for the next call, so the result does not depend on how calls split the
    // frames. Updates the row tracking. Callback-safe: no allocation.
    std::size_t Render(int rate, float* out, std::size_t frames) noexcept;

    int Order() const noexcept { return order_; }
    int Row() const noexcept { return row_; }
    // Elapsed part of the current row, 0..65535.
    std::uint32_t RowFraction16(int rate) const noexcept;
    // True once after the row changed (or right after a seek); cleared by the call.
    bool TakeRowChanged() noexcept;
    int Channels() const noexcept { return channels_; }
    // Per channel (Channels() entries): does the current row start a note (or a note off or
    // cut)? Callback-safe: fills a table made with the instance.
    const std::uint8_t* RowNotes() const noexcept;

    // Tails: the clock stops (no row advance, no tick, so no effect goes on), the notes
    // sounding ring on; a channel's note can then be stopped, with libopenmpt's own ramp.
    void FreezeClock() noexcept;
    void StopNote(int channel) noexcept;

    // Rows of the pattern at each order; 0 where the order holds no pattern.
    std::vector<int> RowsPerOrder() const;

    std::string Title() const;
    // The module's message (its song message, or the sample names where it has none, as
    // libopenmpt gives it), lines ended by '\n'; "" when it has none.
    std::string Message() const;
    // The format as libopenmpt names it, with the package it came in: "UMX: Impulse Tracker
    // 2.14", "FastTracker 2 v1.04".
    std::string FormatName() const;

    // For an instance that only times the music: every channel silenced as well, so that
    // libopenmpt spares the mixing of what has no samples anyway. A seek sets the channels'
    // volumes again: silence after it.
    void Silence() noexcept;
    // One read of any length, for such an instance only: audio that must equal the library's
    // own goes through Render, which keeps the blocks. Returns the frames read (fewer once
    // the music has ended); Order and Row follow.
    std::size_t ReadTiming(int rate, float* out, std::size_t frames) noexcept;
    // Frames of one tick at the current tempo (classic tempo, unrounded), and ticks per row;
    // 0 when they are unknown.
    double TickFrames(int rate) const noexcept;
    int Speed() const noexcept;
    // What a row's commands do to the order of play, beyond going on to the next row.
    enum RowMove : unsigned {
        kPatternLoop = 1,  // plays back to the pattern loop's start (E6x, SBx with x > 0)
        kPositionJump = 2, // a position jump (Bxx)
    };
    unsigned RowMoves(int order, int row) const noexcept;

private:
    Engine() = default;
    bool UpdatePosition() noexcept;
    // Frames in a row at the current speed and tempo; 0 when they are unknown.
    double RowFrames(int rate) const noexcept;
    std::size_t ReadBlock(float* out) noexcept;

    std::unique_ptr<openmpt::module_ext> mod_;
    openmpt::ext::interactive* interactive_ = nullptr;
    int channels_ = 0;
    int order_ = 0;
    int row_ = 0;
    bool rowChanged_ = true;
    std::uint64_t framesInRow_ = 0;
    mutable std::vector<std::uint8_t> notes_;
    bool atEnd_ = false;
    double seconds_ = 0.0; // libopenmpt's position after the last block read
    double length_ = 0.0;
    std::size_t leftPos_ = 0; // frames of left_ already handed out
    std::size_t leftLen_ = 0; // frames in left_
    int rate_ = 44100;
    float left_[2 * kRenderBlockFrames] = {};
};

namespace testing {
// From now on the process's nothrow allocations of at least `bytes` fail, as they would
// when memory runs out (SIZE_MAX: none fail). libopenmpt takes sample data that way.
void FailNothrowAllocationsFrom(std::size_t bytes) noexcept;
} // namespace testing

} // namespace tunvane::musiclib

#endif
