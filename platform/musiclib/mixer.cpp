// A voice (an Instance in the mix) is in one state (Voice, in mixer.h). Each line is one
// transition, made by the function named and by nothing else:
//
//   fresh       -> current      Start: its first frame, once Swap made it the current one
//   current     -> ringing      Ring: Swap, no note reset: its clock stops, its notes ring and
//                               release
//   current     -> fading       FadeOut: Swap with note reset, or DropAll
//   ringing     -> tail-fading  FadeOut: its ring time is over, too many ring at once, or
//                               DropAll; MarkFading: its music ended (silent at once)
//   fresh       -> returned     Retire: pushed out or dropped before it gave a frame
//   fading,
//   tail-fading -> returned     Retire: silent, at once when the output is gone, or by
//                               DropAll with a deep output
//   current,
//   ringing     -> returned     Retire: pushed out or dropped while held silent by a stop, or
//                               with a deep output
//
// Halt and Play move no voice: the transport fades the current and ringing voices to silence
// and back, and one held at silence renders nothing, so it does not move on. When the current
// one's music ends the transport fades it out the same way. A fading voice only fades on.
//
// With a deep output the mix holds no fades of its own for Halt, Play and a note reset: the
// output fades its copy of what was heard, and a new tail comes in under that fade.
#include "mixer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace tunvane::musiclib {
namespace {

thread_local bool tl_inMix = false;

struct InMixScope {
    InMixScope() { tl_inMix = true; }
    ~InMixScope() { tl_inMix = false; }
};

} // namespace

bool InMix() noexcept {
    return tl_inMix;
}

void Mixer::Configure(std::uint32_t freq, bool deep) noexcept {
    freq_ = freq;
    deep_ = deep;
    fadeFrames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kFadeSeconds * freq));
    tailFrames_ = static_cast<std::uint64_t>(kTailSeconds * freq);
    tailFadeFrames_ =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kTailFadeSeconds * freq));
    releaseStep_ = 1.0f / static_cast<float>(std::max<std::uint64_t>(1, tailFrames_));
}

Instance* Mixer::TakeRetired() noexcept {
    Instance* v = nullptr;
    return retired_.Pop(&v) ? v : nullptr;
}

MixCounters Mixer::Counters() const noexcept {
    MixCounters c;
    c.framesRendered = framesRendered_.load(std::memory_order_acquire);
    c.callbacks = callbacks_.load(std::memory_order_relaxed);
    c.currentStartFrame = curStartFrame_.load(std::memory_order_relaxed);
    c.currentStartTimeNs = curStartTimeNs_.load(std::memory_order_relaxed);
    c.currentStartCallback = curStartCallback_.load(std::memory_order_relaxed);
    c.oldInstances = oldCount_.load(std::memory_order_relaxed);
    c.tails = tailCount_.load(std::memory_order_relaxed);
    return c;
}

// ---- commands

void Mixer::Drain(std::uint32_t callbackFrames) noexcept {
    FlushBacklog();
    Command c;
    while (commands_.Pop(&c)) {
        Apply(c, callbackFrames);
    }
}

void Mixer::DrainNow(std::uint32_t callbackFrames, bool outputGone) noexcept {
    Drain(callbackFrames);
    for (Instance*& v : old_) {
        if (outputGone && v != nullptr && IsFading(v)) {
            Retire(v);
            v = nullptr;
        }
    }
    PublishCounts();
    halted_.store(transport_ == Transport::Halted, std::memory_order_release);
}

void Mixer::Apply(const Command& c, std::uint32_t callbackFrames) noexcept {
    if (deep_) {
        ApplyAtOnce(c);
        return;
    }
    switch (c.op) {
    case Op::Play:
        if (pendingSwap_ != nullptr) {
            Swap(pendingSwap_); // Stop, SetPosition, Play: one jump
            pendingSwap_ = nullptr;
        }
        if (transport_ == Transport::Halted || transport_ == Transport::FadingOut) {
            FadeBackIn();
        }
        transport_ = Transport::Running;
        break;
    case Op::Halt:
        // The buffer being filled now still plays: a jump's Stop, SetPosition and Play that
        // straddle a callback then give one continuous output, never a silent buffer.
        if (transport_ == Transport::Running) {
            transport_ = Transport::StopPending;
            stopAt_ = frame_ + callbackFrames;
        }
        break;
    case Op::Swap:
        if (transport_ == Transport::StopPending) {
            // Nothing changes until the Play that follows, or until the stop takes effect.
            if (pendingSwap_ != nullptr) {
                Retire(pendingSwap_); // never heard
            }
            pendingSwap_ = c.instance;
        } else {
            Swap(c.instance);
        }
        break;
    case Op::DropAll:
        if (pendingSwap_ != nullptr) {
            Retire(pendingSwap_);
            pendingSwap_ = nullptr;
        }
        if (cur_ != nullptr) {
            Instance* v = cur_;
            cur_ = nullptr;
            PushOut(v, true);
        }
        for (Instance*& v : old_) {
            if (v == nullptr) {
                continue;
            }
            if (Silent(v)) {
                Retire(v); // held silent by a stop: nothing to fade
                v = nullptr;
            } else if (!IsFading(v)) {
                FadeOut(v, fadeFrames_);
            }
        }
        if (transport_ == Transport::Running || transport_ == Transport::StopPending) {
            BeginFadeOut();
        }
        break;
    }
}

void Mixer::ApplyAtOnce(const Command& c) noexcept {
    assert(pendingSwap_ == nullptr);
    switch (c.op) {
    case Op::Play:
        transport_ = Transport::Running;
        break;
    case Op::Halt:
        transport_ = Transport::Halted;
        break;
    case Op::Swap:
        Swap(c.instance);
        break;
    case Op::DropAll:
        if (cur_ != nullptr) {
            Retire(cur_);
            cur_ = nullptr;
        }
        for (Instance*& v : old_) {
            if (v != nullptr) {
                Retire(v);
                v = nullptr;
            }
        }
        transport_ = Transport::Halted;
        break;
    }
}

void Mixer::RampTo(Instance* v, float target, std::uint32_t frames) noexcept {
    v->target = target;
    float distance = target - v->gain;
    if (distance == 0.0f) {
        v->rampLeft = 0;
        v->step = 0.0f;
        return;
    }
    // A partial ramp takes its share of the full length, so the slope stays the same.
    float share = std::min(1.0f, std::abs(distance));
    v->rampLeft = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(share * frames + 0.5f));
    v->step = distance / static_cast<float>(v->rampLeft);
}

void Mixer::Swap(Instance* incoming) noexcept {
    Instance* previous = cur_;
    cur_ = incoming;
    curStartFrame_.store(UINT64_MAX, std::memory_order_relaxed);
    if (previous != nullptr) {
        PushOut(previous, previous->resetNotes);
    }
}

bool Mixer::Silent(const Instance* v) const noexcept {
    return v->gain == 0.0f && v->target == 0.0f;
}

void Mixer::PushOut(Instance* v, bool fade) noexcept {
    if (v->state == Voice::Fresh || (fade && Silent(v))) {
        Retire(v); // never heard, or already silent: nothing to fade
        return;
    }
    if (fade && deep_) {
        Retire(v); // the output fades out its own copy of what was heard
        return;
    }
    if (fade) {
        FadeOut(v, fadeFrames_);
    } else {
        Ring(v);
    }
    Instance** slot = std::find(std::begin(old_), std::end(old_), nullptr);
    if (slot == std::end(old_)) {
        // The UI thread holds fewer instances out than there are slots.
        assert(!"every slot of the mix is busy");
        slot = std::begin(old_);
        for (Instance** s = std::begin(old_); s != std::end(old_); ++s) {
            if ((*s)->gain < (*slot)->gain) {
                slot = s;
            }
        }
        Retire(*slot);
    }
    *slot = v;
    EvictExtraTails();
}

void Mixer::EvictExtraTails() noexcept {
    const int allowed = cur_ != nullptr ? cur_->maxTails : 0;
    for (;;) {
        int ringing = 0;
        Instance* oldest = nullptr;
        for (Instance* v : old_) {
            if (v != nullptr && v->state == Voice::Ringing) {
                ++ringing;
                if (oldest == nullptr || v->ringLeft < oldest->ringLeft) {
                    oldest = v;
                }
            }
        }
        if (ringing <= allowed || oldest == nullptr) {
            return;
        }
        // Too many ringing at once: the oldest fades out early.
        FadeOut(oldest, fadeFrames_);
    }
}

void Mixer::BeginFadeOut() noexcept {
    transport_ = Transport::FadingOut;
    if (cur_ != nullptr && cur_->state == Voice::Current) {
        RampTo(cur_, 0.0f, fadeFrames_);
    }
    for (Instance* v : old_) {
        if (v != nullptr && v->state == Voice::Ringing) {
            RampTo(v, 0.0f, fadeFrames_);
        }
    }
    if (pendingSwap_ != nullptr) {
        // A position set after the stop: it waits for Play, and what sounded fades as the
        // stop's fade goes on.
        Swap(pendingSwap_);
        pendingSwap_ = nullptr;
    }
}

void Mixer::FadeBackIn() noexcept {
    if (cur_ != nullptr && cur_->state == Voice::Current) {
        RampTo(cur_, 1.0f, fadeFrames_);
    }
    for (Instance* v : old_) {
        if (v != nullptr && v->state == Voice::Ringing) {
            RampTo(v, 1.0f, fadeFrames_);
        }
    }
}

// ---- the voice's transitions

void Mixer::Start(Instance* v) noexcept {
    assert(v->state == Voice::Fresh && "a voice starts once");
    v->state = Voice::Current;
}

void Mixer::Ring(Instance* v) noexcept {
    assert(v->state == Voice::Current && "only the current voice becomes a tail");
    v->state = Voice::Ringing;
    // Its clock stops: no new row, no tick, so no new note and no effect goes on; the notes
    // that sound ring at their pitch and level.
    v->engine->FreezeClock();
    v->ringLeft = tailFrames_;
    if (deep_) {
        // Its frames resume from where it was rendered ahead, not from what was heard: it
        // comes in under the output's fade of what was heard.
        v->gain = 0.0f;
        RampTo(v, 1.0f, fadeFrames_);
    }
}

void Mixer::MarkFading(Instance* v) noexcept {
    assert((v->state == Voice::Current || v->state == Voice::Ringing) &&
           "only a sounding voice fades out");
    // A tail keeps its released level while it fades.
    v->state = v->state == Voice::Ringing ? Voice::TailFading : Voice::Fading;
}

void Mixer::FadeOut(Instance* v, std::uint32_t frames) noexcept {
    MarkFading(v);
    RampTo(v, 0.0f, frames);
}

void Mixer::Retire(Instance* v) noexcept {
    assert(v->state != Voice::Returned && "returned twice");
    // What still sounds goes only with a deep output, which fades its own copy.
    assert((v->state == Voice::Fresh || IsFading(v) || Silent(v) || deep_) &&
           "a sounding voice returned without a fade");
    v->state = Voice::Returned;
    if (!retired_.Push(v)) {
        // The UI thread holds fewer instances out than the queue and the backlog can take.
        assert(backlogCount_ < static_cast<int>(std::size(backlog_)) && "nowhere to return to");
        if (backlogCount_ < static_cast<int>(std::size(backlog_))) {
            backlog_[backlogCount_++] = v;
        }
    }
}

void Mixer::FlushBacklog() noexcept {
    while (backlogCount_ > 0 && retired_.Push(backlog_[backlogCount_ - 1])) {
        --backlogCount_;
    }
}

// ---- rendering

void Mixer::StopTailNotes(const Engine& current) noexcept {
    const std::uint8_t* notes = current.RowNotes();
    const int channels = current.Channels();
    for (Instance* v : old_) {
        if (v == nullptr || !IsTail(v)) {
            continue;
        }
        const int n = std::min(channels, v->engine->Channels());
        for (int ch = 0; ch < n; ++ch) {
            if (notes[ch] != 0 && v->stopped[ch] == 0) {
                v->engine->StopNote(ch); // libopenmpt ramps the voice down
                v->stopped[ch] = 1;
                ++v->stoppedCount;
            }
        }
        if (v->stoppedCount >= static_cast<std::uint32_t>(v->engine->Channels()) &&
            v->state == Voice::Ringing) {
            v->ringLeft = 0; // nothing left to ring
        }
    }
}

std::uint32_t Mixer::VoiceFrames(const Instance* v, std::uint32_t n) const noexcept {
    if (Silent(v)) {
        return 0; // held at silence: it must not move on
    }
    if (v->target == 0.0f && v->rampLeft < n) {
        return v->rampLeft; // fading out: the frames after the fade are not taken from it
    }
    return n;
}

std::size_t Mixer::RenderVoice(Instance* v, float* dst, std::uint32_t n, bool add) noexcept {
    float* buf = add ? scratch_ : dst;
    assert(v->state != Voice::Fresh && v->state != Voice::Returned);
    std::size_t got = v->engine->Render(static_cast<int>(freq_), buf, n);
    const bool ringing = v->state == Voice::Ringing;
    std::uint32_t i = 0;
    if (v->rampLeft == 0 && v->gain == 1.0f && !ringing) {
        i = n; // the usual case: unity, nothing to scale
    }
    for (; i < n; ++i) {
        if (ringing && v->ringLeft > 0 && --v->ringLeft == 0 && v->state == Voice::Ringing) {
            FadeOut(v, tailFadeFrames_); // the ring time ends here
        }
        if (v->rampLeft > 0) {
            v->gain += v->step;
            if (--v->rampLeft == 0) {
                v->gain = v->target;
            }
        }
        float g = v->gain;
        if (IsTail(v)) {
            if (ringing) {
                // (left / ring)^3: near its level at first, down by 60 dB well before its end.
                const float x = static_cast<float>(v->ringLeft) * releaseStep_;
                v->release = x * x * x;
            }
            g *= v->release;
        }
        buf[2 * i] *= g;
        buf[2 * i + 1] *= g;
    }
    if (add) {
        for (std::uint32_t k = 0; k < 2 * n; ++k) {
            dst[k] += scratch_[k];
        }
    }
    return got;
}

void Mixer::MixOld(float* dst, std::uint32_t n) noexcept {
    for (Instance*& v : old_) {
        if (v == nullptr) {
            continue;
        }
        if (v->state == Voice::Ringing && v->ringLeft == 0) {
            FadeOut(v, tailFadeFrames_);
        }
        const std::uint32_t k = VoiceFrames(v, n);
        std::size_t got = k > 0 ? RenderVoice(v, dst, k, true) : 0;
        if (k > 0 && got < k) {
            v->gain = v->target = 0.0f; // its music ended: nothing more to give
            if (!IsFading(v)) {
                MarkFading(v);
            }
        }
        if (IsFading(v) && Silent(v)) {
            Retire(v);
            v = nullptr;
        }
    }
}

void Mixer::PublishCounts() noexcept {
    std::uint32_t count = 0;
    std::uint32_t tails = 0;
    for (const Instance* v : old_) {
        if (v != nullptr) {
            ++count;
            tails += IsTail(v) ? 1 : 0;
        }
    }
    oldCount_.store(count, std::memory_order_relaxed);
    tailCount_.store(tails, std::memory_order_relaxed);
}

void Mixer::Mix(float* out, std::uint32_t frames, bool takeCommands) noexcept {
    InMixScope scope;
    const std::uint64_t callback = callbacks_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (shuttingDown_.load(std::memory_order_acquire)) {
        std::memset(out, 0, sizeof(float) * 2 * frames);
        return;
    }
    const std::uint64_t now = NowNs();
    clock_.chunkStart.store(frame_, std::memory_order_relaxed);
    clock_.chunkTimeNs.store(now, std::memory_order_relaxed);
    if (takeCommands) {
        Drain(frames);
    } else {
        FlushBacklog();
    }

    std::uint32_t off = 0;
    while (off < frames && transport_ != Transport::Halted) {
        if (transport_ == Transport::StopPending && frame_ >= stopAt_) {
            BeginFadeOut();
        }
        const std::uint32_t n = std::min(kBlockFrames, frames - off);
        float* dst = out + 2 * off;
        std::memset(dst, 0, sizeof(float) * 2 * n);
        bool ended = false;
        Instance* c = cur_;
        // A fresh instance starts only with the transport running, on its first frame.
        const bool curPlays =
            c != nullptr && (c->state == Voice::Current || transport_ != Transport::FadingOut);
        std::uint32_t k = curPlays ? VoiceFrames(c, n) : 0;
        if (k > 0) {
            if (c->state == Voice::Fresh) {
                curStartFrame_.store(frame_, std::memory_order_relaxed);
                curStartTimeNs_.store(now, std::memory_order_relaxed);
                curStartCallback_.store(callback, std::memory_order_relaxed);
                Start(c);
            }
            if (c->engine->TakeRowChanged()) {
                StopTailNotes(*c->engine);
            }
            std::size_t got = RenderVoice(c, dst, k, false);
            if (c->engine->TakeRowChanged()) {
                // The new row started inside this block: its notes stop the tails' notes on
                // their channels from this block on.
                StopTailNotes(*c->engine);
            }
            ended = got < k;
        }
        MixOld(dst, n);
        frame_ += n;
        off += n;
        if (ended && endedSerial_.load(std::memory_order_relaxed) != c->serial) {
            // The music played once and is over (no loop): not active any more. What still
            // rings of earlier positions fades out.
            endedSerial_.store(c->serial, std::memory_order_release);
            BeginFadeOut();
        }
        if (k == n && !ended) {
            // Where the music stands after the block, which a position read while the block
            // plays moves on towards.
            ring_.Publish(frame_, Position{static_cast<std::uint32_t>(c->engine->Order()),
                                           static_cast<std::uint32_t>(c->engine->Row()),
                                           c->engine->RowFraction16(static_cast<int>(freq_)),
                                           c->serial & 0xFFFF, c->engine->Seconds()});
        }
        if (transport_ == Transport::FadingOut) {
            bool silent = cur_ == nullptr || cur_->state != Voice::Current || Silent(cur_);
            for (const Instance* v : old_) {
                silent = silent && (v == nullptr || Silent(v));
            }
            if (silent) {
                transport_ = Transport::Halted;
            }
        }
    }
    if (off < frames) {
        std::memset(out + 2 * off, 0, sizeof(float) * 2 * (frames - off));
    }
    PublishCounts();
    framesRendered_.store(frame_, std::memory_order_release);
    halted_.store(transport_ == Transport::Halted, std::memory_order_release);
}

void Mixer::TakeAll(std::vector<Instance*>* out) {
    Command c;
    while (commands_.Pop(&c)) {
        if (c.instance != nullptr) {
            out->push_back(c.instance);
        }
    }
    if (pendingSwap_ != nullptr) {
        out->push_back(pendingSwap_);
        pendingSwap_ = nullptr;
    }
    if (cur_ != nullptr) {
        out->push_back(cur_);
        cur_ = nullptr;
    }
    for (Instance*& v : old_) {
        if (v != nullptr) {
            out->push_back(v);
            v = nullptr;
        }
    }
    for (int i = 0; i < backlogCount_; ++i) {
        out->push_back(backlog_[i]);
    }
    backlogCount_ = 0;
    Instance* v = nullptr;
    while (retired_.Pop(&v)) {
        out->push_back(v);
    }
    transport_ = Transport::Halted;
    halted_.store(true, std::memory_order_release);
    PublishCounts();
}

} // namespace tunvane::musiclib
