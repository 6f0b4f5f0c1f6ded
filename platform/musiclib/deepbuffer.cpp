/*
 * Keeps a ring copy of the audio written to an output's device, so that the part still queued can
 * be replaced when playback changes. TakeCommands compares the mixer before and after its commands
 * and records the kind of change; Rewrite then copies out what it discards, moves the write frame
 * back and cuts the segment records; Render writes on from there. NoteWritten records each
 * rendered chunk, and PublishHeard uses those records to turn a stream frame into a mixer frame.
 * HeardFrame also reads freq_, which is not atomic, so Setup must be over before another thread
 * calls it.
 */
#include "deepbuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mixer.h"
#include "position.h"

namespace tunvane::musiclib {

// The buffers get their final size here, so later calls fill them without allocating.
// `historyFrames` must be above zero, since stream frames are taken modulo it.
bool DeepBuffer::Setup(Mixer* mixer, std::uint32_t historyFrames) noexcept {
    mixer_ = mixer;
    freq_ = mixer->Freq();
    fadeFrames_ = std::max<std::uint32_t>(1, mixer->FadeFrames());
    try {
        history_.assign(2 * static_cast<std::size_t>(historyFrames), 0.0f);
        held_.assign(history_.size(), 0.0f);
        splice_.assign(2 * static_cast<std::size_t>(fadeFrames_), 0.0f);
        segments_.assign(512, Segment{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    Restart();
    return true;
}

// segmentHead_ may keep its old value: with a count of zero no lookup reaches a segment. Held
// frames are not touched.
void DeepBuffer::Restart() noexcept {
    written_ = 0;
    soundEnd_ = 0;
    segmentCount_ = 0;
    spliceLen_ = splicePos_ = 0;
    fadeInLeft_ = 0;
    change_ = Change::None;
}

bool DeepBuffer::TakeCommands(bool queued) noexcept {
    const bool wasRunning = mixer_->Running();
    const std::uint32_t serialBefore = mixer_->CurrentSerial();
    mixer_->TakeCommands();
    const bool running = mixer_->Running();
    const bool swapped = mixer_->CurrentSerial() != serialBefore;
    change_ = Change::None;
    if (!queued) {
        DropHeld();
        if (wasRunning != running || swapped) {
            MixUnheard(fadeFrames_);
        }
        return false;
    }
    if (!wasRunning && !running) {
        if (swapped) {
            DropHeld(); // a new position: the held frames are not its own
        }
        return false;
    }
    if (wasRunning && running && !swapped) {
        return false; // nothing the listener would hear changed
    }
    // A new serial outranks a halt or a resume, so Rewrite then drops the held frames.
    change_ = swapped ? Change::Other : wasRunning && !running ? Change::Halt : Change::Resume;
    return true;
}

void DeepBuffer::MixUnheard(std::uint32_t frames) noexcept {
    float scratch[2 * 256];
    // Only the mixer moves on; written_ and the history stay as they are. 600 frames go as 256,
    // 256 and 88.
    for (std::uint32_t done = 0; done < frames; done += 256) {
        mixer_->Mix(scratch, std::min<std::uint32_t>(256, frames - done), false);
    }
}

void DeepBuffer::CopyHistory(std::int64_t from, std::uint32_t frames, float* to) const noexcept {
    const auto historyFrames = static_cast<std::int64_t>(history_.size() / 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto at = static_cast<std::size_t>((from + i) % historyFrames);
        to[2 * i] = history_[2 * at];
        to[2 * i + 1] = history_[2 * at + 1];
    }
}

bool DeepBuffer::Rewrite(std::int64_t from) noexcept {
    const auto historyFrames = static_cast<std::int64_t>(history_.size() / 2);
    // The ring holds only the newest frames. With 1000 frames of history and 5000 written, a
    // `from` of 3000 becomes 4001.
    const std::int64_t read =
        std::clamp(from, std::max<std::int64_t>(0, written_ - historyFrames + 1), written_);
    // The copy that fades out under the refill.
    spliceLen_ = static_cast<std::uint32_t>(std::min<std::int64_t>(fadeFrames_, written_ - read));
    splicePos_ = 0;
    CopyHistory(read, spliceLen_, splice_.data());
    // The splice is still heard while it fades, so holding starts after it. With read 1000,
    // written_ 5000 and a fade of 400, the splice takes 1000 to 1399 and a halt holds 3600 frames
    // from 1400.
    const std::int64_t keepFrom = read + spliceLen_;
    switch (change_) {
    case Change::Halt:
        // A stop or pause: what was not heard waits for the next Play.
        heldLen_ = static_cast<std::uint32_t>(written_ - keepFrom);
        heldPos_ = 0;
        // Looked up before the segments are cut below, which would lose the mapping of these
        // frames.
        heldMixStart_ = MixFrameAt(keepFrom);
        CopyHistory(keepFrom, heldLen_, held_.data());
        break;
    case Change::Resume:
        // A Play after a stop or pause: the held frames first, faded in; without them the mix
        // itself fades in, unless it starts fresh.
        heldPlaying_ = heldLen_ > 0;
        fadeInLeft_ = heldPlaying_ || mixer_->CurrentStarted() ? fadeFrames_ : 0;
        break;
    case Change::None:
    case Change::Other:
        DropHeld();
        heldPlaying_ = false;
        fadeInLeft_ = 0;
        break;
    }
    change_ = Change::None;
    // The refill goes over what was queued from `read` on, at the same stream positions as the
    // copy that fades out under it: the splice stays aligned even where the device has read
    // further than its output estimated.
    const bool over = written_ != read;
    written_ = read;
    soundEnd_ = std::min(soundEnd_, read);
    // Segments that start at or past the new write frame describe discarded audio. One that began
    // earlier is shortened: with read 1000, a segment from 800 keeps at most 200 mixer frames.
    while (segmentCount_ > 0 && segments_[segmentHead_].streamStart >= read) {
        segmentHead_ = (segmentHead_ + segments_.size() - 1) % segments_.size();
        --segmentCount_;
    }
    if (segmentCount_ > 0) {
        Segment& last = segments_[segmentHead_];
        last.mixLen = std::min<std::uint64_t>(last.mixLen,
                                              static_cast<std::uint64_t>(read - last.streamStart));
    }
    return over;
}

void DeepBuffer::Render(float* out, std::uint32_t frames) noexcept {
    const auto historyFrames = static_cast<std::int64_t>(history_.size() / 2);
    std::uint32_t off = 0;
    while (off < frames) {
        float* dst = out + 2 * off;
        std::uint32_t n = frames - off;
        std::uint64_t mixStart = 0;
        std::uint64_t mixLen = 0;
        if (heldPlaying_ && heldPos_ < heldLen_) {
            // Ends the chunk with the held frames, so that each chunk has one source. With 200
            // held frames left, a request for 512 becomes 200 held, then 312 mixed.
            n = std::min(n, heldLen_ - heldPos_);
            std::memcpy(dst, held_.data() + 2 * heldPos_, sizeof(float) * 2 * n);
            mixStart = heldMixStart_ + heldPos_;
            mixLen = n;
            heldPos_ += n;
            if (heldPos_ == heldLen_) {
                heldPlaying_ = false;
                DropHeld();
            }
        } else {
            heldPlaying_ = false;
            // Taken before Mix, so that the difference is how far the mixer really advanced.
            mixStart = mixer_->FramesRendered();
            mixer_->Mix(dst, n, false);
            mixLen = mixer_->FramesRendered() - mixStart;
        }
        // A fade of 4 frames has gains 0, 0.25, 0.5 and 0.75. It comes before the splice is added,
        // which would otherwise be weakened too. The counters are members because a fade can span
        // several chunks.
        for (std::uint32_t i = 0; i < n && fadeInLeft_ > 0; ++i, --fadeInLeft_) {
            const float g =
                1.0f - static_cast<float>(fadeInLeft_) / static_cast<float>(fadeFrames_);
            dst[2 * i] *= g;
            dst[2 * i + 1] *= g;
        }
        for (std::uint32_t i = 0; i < n && splicePos_ < spliceLen_; ++i, ++splicePos_) {
            const float g =
                1.0f - static_cast<float>(splicePos_ + 1) / static_cast<float>(spliceLen_ + 1);
            dst[2 * i] += splice_[2 * splicePos_] * g;
            dst[2 * i + 1] += splice_[2 * splicePos_ + 1] * g;
        }
        // Saved after the fades, so that a later rewrite copies what the output was really given.
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>((written_ + i) % historyFrames);
            history_[2 * at] = dst[2 * i];
            history_[2 * at + 1] = dst[2 * i + 1];
        }
        // Finds the frame after the last one that is not silent; a silent chunk leaves soundEnd_
        // alone. Must precede NoteWritten, which moves written_.
        for (std::uint32_t i = n; i > 0; --i) {
            if (dst[2 * i - 2] != 0.0f || dst[2 * i - 1] != 0.0f) {
                soundEnd_ = written_ + i;
                break;
            }
        }
        NoteWritten(mixStart, mixLen, n);
        off += n;
    }
}

void DeepBuffer::NoteWritten(std::uint64_t mixStart, std::uint64_t mixLen,
                             std::uint32_t frames) noexcept {
    if (segmentCount_ > 0) {
        Segment& last = segments_[segmentHead_];
        const auto len = static_cast<std::uint64_t>(written_ - last.streamStart);
        // The newest segment grows only if it has no silent tail and the mixer frames continue it:
        // {0, 1000, 512} with written_ at 512 takes a chunk that starts at mixer frame 1512.
        if (last.mixLen == len && last.mixStart + last.mixLen == mixStart) {
            last.mixLen += mixLen; // goes straight on (or stays, halted)
            written_ += frames;
            return;
        }
        if (mixLen == 0 && last.mixStart + last.mixLen == mixStart) {
            written_ += frames; // silence after it: the position stays where it ended
            return;
        }
    }
    // In a full ring the new segment replaces the oldest.
    segmentHead_ = (segmentHead_ + 1) % segments_.size();
    segmentCount_ = std::min(segmentCount_ + 1, segments_.size());
    segments_[segmentHead_] = Segment{written_, mixStart, mixLen};
    written_ += frames;
}

const DeepBuffer::Segment* DeepBuffer::SegmentAt(std::int64_t streamFrame) const noexcept {
    std::size_t i = segmentHead_;
    for (std::size_t k = 0; k < segmentCount_; ++k) {
        const Segment& s = segments_[i];
        // A frame older than all records gets the oldest one, so null means that there are none.
        if (s.streamStart <= streamFrame || k + 1 == segmentCount_) {
            return &s;
        }
        i = (i + segments_.size() - 1) % segments_.size();
    }
    return nullptr;
}

std::uint64_t DeepBuffer::MixFrameAt(std::int64_t streamFrame) const noexcept {
    const Segment* s = SegmentAt(streamFrame);
    if (s == nullptr) {
        return mixer_->FramesRendered();
    }
    // Segment {1000, 5000, 200} maps stream frame 1150 to 5150, 1300 to 5200 and 900 to 5000.
    const std::int64_t offset = std::max<std::int64_t>(0, streamFrame - s->streamStart);
    return s->mixStart + std::min<std::uint64_t>(s->mixLen, static_cast<std::uint64_t>(offset));
}

bool DeepBuffer::NothingToPlay(bool run) const noexcept {
    if (!run || !mixer_->Running()) {
        return true;
    }
    const std::uint32_t ended = mixer_->EndedSerial();
    return ended != 0 && ended == mixer_->CurrentSerial() && mixer_->Counters().oldInstances == 0;
}

void DeepBuffer::PublishHeard(std::int64_t heard, bool clockRuns) noexcept {
    const std::uint64_t mix = MixFrameAt(std::min(heard, written_));
    // Where the run of frames it lies in ends: the position moves on up to there.
    std::uint64_t limit = mix;
    if (const Segment* s = SegmentAt(heard); s != nullptr && clockRuns) {
        limit = std::max(mix, s->mixStart + s->mixLen);
    }
    // Only one thread writes, so a load and two stores are enough; an odd value marks the fields
    // as changing.
    const std::uint32_t seq = heardSeq_.load();
    heardSeq_.store(seq + 1);
    heardMix_.store(mix);
    heardLimit_.store(limit);
    heardNs_.store(NowNs());
    heardSeq_.store(seq + 2);
}

std::uint64_t DeepBuffer::HeardFrame(std::uint64_t rendered) const noexcept {
    std::uint64_t mix = 0;
    std::uint64_t limit = 0;
    std::uint64_t ns = 0;
    // A sequence lock; every access sequentially consistent, so no fence is needed.
    for (int tries = 0; tries < 4; ++tries) {
        const std::uint32_t seq = heardSeq_.load();
        mix = heardMix_.load();
        limit = heardLimit_.load();
        ns = heardNs_.load();
        if ((seq & 1) == 0 && heardSeq_.load() == seq) {
            break;
        }
    }
    const std::uint64_t now = NowNs();
    // The second test keeps the unsigned difference from wrapping. 10 ms at 44100 Hz adds about
    // 441 frames, up to the limit.
    if (limit > mix && now > ns) {
        const auto elapsed =
            static_cast<std::uint64_t>(static_cast<double>(now - ns) * 1e-9 * freq_);
        mix = std::min(mix + elapsed, limit);
    }
    return std::min(mix, rendered);
}

} // namespace tunvane::musiclib
