// The deep buffer that a jump rewrites, shared by every output that queues a lot ahead of what
// is heard (PulseAudio's, and the manual output's deep mode). The output speaks its device's
// API; this keeps everything else:
//   - the rewrite: a change the listener must hear at once (a jump, a stop, a pause, a play)
//     discards what is queued and not yet heard, and the refill starts just past where the
//     device reads;
//   - the splice: a copy of what was written, so that the refill starts with the discarded
//     audio faded out under the new, at the same stream positions;
//   - the held frames: a stop or a pause keeps what it writes over, and the Play that follows
//     starts with them, faded in, so nothing is lost or repeated;
//   - the heard position: the record of which mixer frames each run of written stream frames
//     holds, read at the stream frame the device plays now.
// Stream frames count what the output has written to its device, rewrites included: a rewrite
// moves the write frame back to where it starts.
//
// Threads. Everything runs on the output's thread (the one that runs the mix), except
// HeardFrame, which the UI thread reads through a sequence lock.
#ifndef TUNVANE_MUSICLIB_DEEPBUFFER_H
#define TUNVANE_MUSICLIB_DEEPBUFFER_H

#include <atomic>
#include <cstdint>
#include <vector>

namespace tunvane::musiclib {

class Mixer;

class DeepBuffer {
public:
    // On the thread that opens the output, before its thread runs: the mix, and room for
    // `historyFrames` of what was written (more than the device ever queues). False without
    // memory.
    bool Setup(Mixer* mixer, std::uint32_t historyFrames) noexcept;

    // ---- the output's thread
    // A new stream on the device: nothing written, nothing queued.
    void Restart() noexcept;
    // Takes the posted commands. True when what the listener hears changed: the output then
    // calls Rewrite at once. With `queued` false nothing is queued (the device is gone): the
    // mix moves on by a fade at once, so that what fades out goes back, and nothing waits.
    bool TakeCommands(bool queued) noexcept;
    // Discards what was written from stream frame `from` on (clamped to what the copy still
    // holds) for the change TakeCommands saw; the next Render writes there. True when that
    // is over frames already written, which the device must then write over.
    bool Rewrite(std::int64_t from) noexcept;
    // Renders frames at the write frame (held frames first, fades, the splice) and moves it on.
    void Render(float* out, std::uint32_t frames) noexcept;
    // While nothing is queued (the device is gone) the music moves on unheard at its pace.
    void MixUnheard(std::uint32_t frames) noexcept;
    std::int64_t Written() const noexcept { return written_; }
    // Where the device may rest once it has played up to there, with nothing to play: the
    // first stream frame from which everything written is silence (the end of a stop's fade,
    // of a music that ended).
    std::int64_t RestFrom() const noexcept { return soundEnd_; }
    // True when the device has nothing to play: not `run` (the library let it rest), the mix
    // halted (stopped, paused, no music), or the music played to its end and nothing rings on.
    bool NothingToPlay(bool run) const noexcept;
    // The device plays stream frame `heard` now. With `clockRuns` the UI thread moves the
    // position on by the time since, up to the end of the run of frames it lies in.
    void PublishHeard(std::int64_t heard, bool clockRuns) noexcept;

    // ---- UI thread
    // The mixer frame heard now, from the last PublishHeard; never above `rendered`.
    std::uint64_t HeardFrame(std::uint64_t rendered) const noexcept;

private:
    // Which mixer frames a run of written stream frames holds: frames from streamStart on map
    // to mixStart + offset, the offset never beyond mixLen (a halted mixer renders silence and
    // stays).
    struct Segment {
        std::int64_t streamStart = 0;
        std::uint64_t mixStart = 0;
        std::uint64_t mixLen = 0;
    };
    enum class Change { None, Halt, Resume, Other };

    void NoteWritten(std::uint64_t mixStart, std::uint64_t mixLen, std::uint32_t frames) noexcept;
    const Segment* SegmentAt(std::int64_t streamFrame) const noexcept;
    std::uint64_t MixFrameAt(std::int64_t streamFrame) const noexcept;
    void CopyHistory(std::int64_t from, std::uint32_t frames, float* to) const noexcept;
    void DropHeld() noexcept { heldLen_ = heldPos_ = 0; }

    // ---- set by Setup, read on the output's thread
    Mixer* mixer_ = nullptr;
    std::uint32_t freq_ = 44100;
    std::uint32_t fadeFrames_ = 1;

    // ---- the output's thread alone
    std::vector<float> history_; // what was written, by stream frame modulo its size
    std::vector<float> held_;    // what a stop or pause wrote over, for the next Play
    std::vector<float> splice_;  // audio written over, that fades out under the refill
    std::vector<Segment> segments_;
    std::size_t segmentCount_ = 0;
    std::size_t segmentHead_ = 0; // index of the newest
    std::int64_t written_ = 0;
    std::int64_t soundEnd_ = 0;
    Change change_ = Change::None; // seen by TakeCommands, for Rewrite
    std::uint32_t spliceLen_ = 0;
    std::uint32_t splicePos_ = 0;
    std::uint32_t heldLen_ = 0;
    std::uint32_t heldPos_ = 0;
    std::uint64_t heldMixStart_ = 0;
    std::uint32_t fadeInLeft_ = 0; // a resume without held frames fades the mix in
    bool heldPlaying_ = false;

    // ---- published to the UI thread
    std::atomic<std::uint32_t> heardSeq_{0};
    std::atomic<std::uint64_t> heardMix_{0};
    std::atomic<std::uint64_t> heardLimit_{0};
    std::atomic<std::uint64_t> heardNs_{0};
};

} // namespace tunvane::musiclib

#endif
