// One engine instance, of either kind. No exception leaves these classes; failures come back as
// BASS error codes or as "no frames".
#ifndef TUNVANE_MUSICLIB_ENGINE_H
#define TUNVANE_MUSICLIB_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render_settings.h"

namespace tunvane::musiclib {

class MusicFile;
struct Recording;

// An engine instance: the mixer, the spares and the outputs see only this. Two kinds stand
// behind it, chosen by Create from the bytes: a libopenmpt module, and a recording decoded at
// load (one order, its rows the seconds heard; see recording.h).
class Engine {
public:
    // Builds an instance from bytes (UMX or any module format libopenmpt reads), with the
    // render settings of render_settings.h. nullptr and *error set on failure: also
    // BASS_ERROR_MEM when memory for any part of the music (sample data included) could not
    // be had, since libopenmpt then loads on without it. `decoded`, where given, keeps a
    // recording's decoded frames: empty, it is filled; filled (by an earlier Create from the
    // same bytes), the instance shares them and nothing is decoded again.
    static std::unique_ptr<Engine>
    Create(const std::uint8_t* data, std::size_t size, bool loop, int* error,
           std::shared_ptr<const Recording>* decoded = nullptr) noexcept;
    // The same from an open file, read again for this instance, never held whole. The file
    // is looked at before and after: when it changed (another program rewrote it or cut it
    // short meanwhile), nothing is built and *error is BASS_ERROR_FILEOPEN.
    static std::unique_ptr<Engine>
    Create(const MusicFile& file, bool loop, int* error,
           std::shared_ptr<const Recording>* decoded = nullptr) noexcept;
    // An instance that only times the music (the loop rule): made without its samples (rows
    // and ticks never depend on them) and never heard. The bytes must have loaded with
    // Create already; nullptr and *error set on failure. A recording has no rows to time:
    // its instance is a whole one, whose AsRecording says where it loops.
    static std::unique_ptr<Engine> CreateTiming(const std::uint8_t* data, std::size_t size,
                                                int* error) noexcept;
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Seeks (never with seek.sync_samples). The instance must be fresh for a clean jump.
    virtual bool Seek(int order, int row) noexcept = 0;

    // The time into the music of the next frame Render gives, as libopenmpt counts it (its
    // position in seconds, less what a block gave beyond the last request). Callback-safe.
    virtual double Seconds() const noexcept = 0;
    // The music's length to its loop point (libopenmpt's duration), taken once at Create.
    double LengthSeconds() const noexcept { return length_; }

    // Renders up to frames frames of interleaved float stereo; fewer at the end of a music
    // that does not loop (the rest is zeroed). The result does not depend on how calls split
    // the frames. Updates the row tracking. Callback-safe: no allocation.
    virtual std::size_t Render(int rate, float* out, std::size_t frames) noexcept = 0;

    virtual int Order() const noexcept = 0;
    virtual int Row() const noexcept = 0;
    // Elapsed part of the current row, 0..65535.
    virtual std::uint32_t RowFraction16(int rate) const noexcept = 0;
    // True once after the row changed (or right after a seek); cleared by the call.
    virtual bool TakeRowChanged() noexcept = 0;
    virtual int Channels() const noexcept = 0;
    // Per channel (Channels() entries): does the current row start a note (or a note off or
    // cut)? Callback-safe: fills a table made with the instance.
    virtual const std::uint8_t* RowNotes() const noexcept = 0;

    // Tails: the clock stops (no row advance, no tick, so no effect goes on), the notes
    // sounding ring on; a channel's note can then be stopped, with libopenmpt's own ramp.
    virtual void FreezeClock() noexcept = 0;
    virtual void StopNote(int channel) noexcept = 0;

    // Rows of the pattern at each order; 0 where the order holds no pattern.
    virtual std::vector<int> RowsPerOrder() const = 0;

    virtual std::string Title() const = 0;
    // The music's message (a module's song message, or the sample names where it has none,
    // as libopenmpt gives it), lines ended by '\n'; "" when it has none.
    virtual std::string Message() const = 0;
    // The format as libopenmpt names it, with the package it came in: "UMX: Impulse Tracker
    // 2.14", "FastTracker 2 v1.04".
    virtual std::string FormatName() const = 0;

    // For an instance that only times the music: every channel silenced as well, so that
    // libopenmpt spares the mixing of what has no samples anyway. A seek sets the channels'
    // volumes again: silence after it.
    virtual void Silence() noexcept = 0;
    // One read of any length, for such an instance only: audio that must equal the library's
    // own goes through Render, which keeps the blocks. Returns the frames read (fewer once
    // the music has ended); Order and Row follow.
    virtual std::size_t ReadTiming(int rate, float* out, std::size_t frames) noexcept = 0;
    // Frames of one tick at the current tempo (classic tempo, unrounded), and ticks per row;
    // 0 when they are unknown.
    virtual double TickFrames(int rate) const noexcept = 0;
    virtual int Speed() const noexcept = 0;
    // What a row's commands do to the order of play, beyond going on to the next row.
    enum RowMove : unsigned {
        kPatternLoop = 1,  // plays back to the pattern loop's start (E6x, SBx with x > 0)
        kPositionJump = 2, // a position jump (Bxx)
    };
    virtual unsigned RowMoves(int order, int row) const noexcept = 0;

    // The decoded recording an instance of that kind plays; nullptr for a module.
    virtual const Recording* AsRecording() const noexcept { return nullptr; }

protected:
    Engine() = default;
    double length_ = 0.0;
};

namespace testing {
// From now on the process's nothrow allocations of at least `bytes` fail, as they would
// when memory runs out (SIZE_MAX: none fail). libopenmpt takes sample data that way.
void FailNothrowAllocationsFrom(std::size_t bytes) noexcept;
} // namespace testing

} // namespace tunvane::musiclib

#endif
