// The engine on libopenmpt (+ libopenmpt_ext for the interactive interface of tails).
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <ostream>
#include <streambuf>

#include <libopenmpt/libopenmpt.hpp>
#include <libopenmpt/libopenmpt_ext.hpp>

#include "playback/bassmod.h"
#include "render_settings.h"

namespace tunvane::musiclib {
namespace {

// libopenmpt logs load warnings to the stream it is given: give it one that drops them.
// Never destroyed, so it outlives every instance, also during the process end.
class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& NullLog() {
    static std::ostream* log = new std::ostream(new NullBuf);
    return *log;
}

// libopenmpt (0.6.9) takes each sample's data with a nothrow new and, when that fails, keeps
// the sample without data and loads on: no exception, no log message, and the module plays
// silence where the sample should sound. The failed allocation is the only trace, so the
// process's nothrow allocations are counted here, per thread, and a load that saw one fails.
thread_local std::uint64_t t_failedNothrow = 0;
std::atomic<std::size_t> g_failFrom{SIZE_MAX};

void* NothrowNew(std::size_t size, bool array) noexcept {
    if (size >= g_failFrom.load(std::memory_order_relaxed)) {
        ++t_failedNothrow;
        return nullptr;
    }
    try {
        return array ? ::operator new[](size) : ::operator new(size);
    } catch (...) {
        ++t_failedNothrow;
        return nullptr;
    }
}

} // namespace

namespace testing {
void FailNothrowAllocationsFrom(std::size_t bytes) noexcept {
    g_failFrom.store(bytes, std::memory_order_relaxed);
}
} // namespace testing

std::unique_ptr<Engine> Engine::Create(const std::uint8_t* data, std::size_t size, bool loop,
                                       int* error) noexcept {
    const std::uint64_t failedBefore = t_failedNothrow;
    try {
        std::unique_ptr<Engine> e(new Engine);
        e->mod_ = std::make_unique<openmpt::module_ext>(data, size, NullLog());
        if (t_failedNothrow != failedBefore) {
            *error = BASS_ERROR_MEM;
            return nullptr;
        }
        ApplyRenderSettings(*e->mod_, loop);
        e->interactive_ = static_cast<openmpt::ext::interactive*>(
            e->mod_->get_interface(openmpt::ext::interactive_id));
        e->channels_ = e->mod_->get_num_channels();
        if (e->mod_->get_num_orders() <= 0 || !(e->mod_->get_duration_seconds() > 0.0)) {
            *error = BASS_ERROR_FORMAT;
            return nullptr;
        }
        e->UpdatePosition();
        e->rowChanged_ = true;
        if (t_failedNothrow != failedBefore) {
            *error = BASS_ERROR_MEM;
            return nullptr;
        }
        return e;
    } catch (const std::bad_alloc&) {
        *error = BASS_ERROR_MEM;
    } catch (const openmpt::exception&) {
        *error = BASS_ERROR_FORMAT;
    } catch (...) {
        *error = BASS_ERROR_UNKNOWN;
    }
    if (t_failedNothrow != failedBefore) {
        *error = BASS_ERROR_MEM; // a loader that gave up for want of memory
    }
    return nullptr;
}

Engine::~Engine() = default;

bool Engine::HasPosition(int order, int row) const noexcept {
    try {
        if (order < 0 || row < 0 || order >= mod_->get_num_orders()) {
            return false;
        }
        int pattern = mod_->get_order_pattern(order);
        if (pattern < 0 || pattern >= mod_->get_num_patterns()) {
            return false;
        }
        return row < mod_->get_pattern_num_rows(pattern);
    } catch (...) {
        return false;
    }
}

bool Engine::Seek(int order, int row) noexcept {
    try {
        mod_->set_position_order_row(order, row);
        leftPos_ = leftLen_ = 0;
        atEnd_ = false;
        UpdatePosition();
        framesInRow_ = 0;
        rowChanged_ = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool Engine::UpdatePosition() noexcept {
    int order = mod_->get_current_order();
    int row = mod_->get_current_row();
    if (order != order_ || row != row_) {
        order_ = order;
        row_ = row;
        framesInRow_ = 0;
        rowChanged_ = true;
        return true;
    }
    return false;
}

std::size_t Engine::ReadBlock(float* out) noexcept {
    const double rowFrames = RowFrames(rate_); // of the row the block starts in
    std::size_t got = 0;
    try {
        got = mod_->read_interleaved_stereo(rate_, kRenderBlockFrames, out);
    } catch (...) {
        got = 0;
    }
    const std::uint64_t before = framesInRow_;
    if (!UpdatePosition()) {
        framesInRow_ += got;
    } else if (rowFrames > 0.0) {
        // The new row began where the old one ran out, inside this block: the frames after
        // that point are already into the new row.
        double into = static_cast<double>(before + got) - rowFrames;
        if (into > 0.0 && into < static_cast<double>(got)) {
            framesInRow_ = static_cast<std::uint64_t>(into);
        }
    }
    if (got < kRenderBlockFrames) {
        atEnd_ = true;
    }
    return got;
}

std::size_t Engine::Render(int rate, float* out, std::size_t frames) noexcept {
    rate_ = rate;
    std::size_t done = 0;
    while (done < frames) {
        if (leftPos_ < leftLen_) {
            std::size_t n = std::min(frames - done, leftLen_ - leftPos_);
            std::copy(left_ + 2 * leftPos_, left_ + 2 * (leftPos_ + n), out + 2 * done);
            leftPos_ += n;
            done += n;
            continue;
        }
        if (atEnd_) {
            break;
        }
        if (frames - done >= kRenderBlockFrames) {
            done += ReadBlock(out + 2 * done);
        } else {
            leftLen_ = ReadBlock(left_);
            leftPos_ = 0;
        }
    }
    if (done < frames) {
        std::fill(out + 2 * done, out + 2 * frames, 0.0f);
    }
    return done;
}

double Engine::RowFrames(int rate) const noexcept {
    // Classic tempo: a tick lasts 2.5 / tempo seconds, a row has speed ticks.
    int speed = mod_->get_current_speed();
    int tempo = mod_->get_current_tempo();
    if (speed <= 0 || tempo <= 0 || rate <= 0) {
        return 0.0;
    }
    return static_cast<double>(speed) * rate * 2.5 / tempo;
}

std::uint32_t Engine::RowFraction16(int rate) const noexcept {
    double rowFrames = RowFrames(rate);
    if (rowFrames <= 0.0) {
        return 0;
    }
    double f = static_cast<double>(framesInRow_) / rowFrames;
    if (f >= 1.0) {
        return 65535;
    }
    return static_cast<std::uint32_t>(f * 65536.0);
}

bool Engine::TakeRowChanged() noexcept {
    bool changed = rowChanged_;
    rowChanged_ = false;
    return changed;
}

std::uint64_t Engine::NotesAtCurrentRow() const noexcept {
    std::uint64_t mask = 0;
    try {
        int pattern = mod_->get_current_pattern();
        int row = mod_->get_current_row();
        int n = std::min(channels_, 64);
        for (int ch = 0; ch < n; ++ch) {
            if (mod_->get_pattern_row_channel_command(pattern, row, ch,
                                                      openmpt::module::command_note) != 0) {
                mask |= std::uint64_t{1} << ch;
            }
        }
    } catch (...) {
    }
    return mask;
}

void Engine::FreezeRows() noexcept {
    if (interactive_ == nullptr) {
        return;
    }
    try {
        interactive_->set_current_speed(65535);
    } catch (...) {
    }
}

void Engine::MuteChannels(std::uint64_t mask) noexcept {
    if (interactive_ == nullptr) {
        return;
    }
    int n = std::min(channels_, 64);
    for (int ch = 0; ch < n; ++ch) {
        std::uint64_t bit = std::uint64_t{1} << ch;
        if ((mask & bit) != 0 && (muted_ & bit) == 0) {
            try {
                interactive_->set_channel_mute_status(ch, true);
            } catch (...) {
            }
            muted_ |= bit;
        }
    }
}

std::string Engine::Title() const {
    try {
        return mod_->get_metadata("title");
    } catch (...) {
        return std::string();
    }
}

int Engine::NumOrders() const noexcept {
    try {
        return mod_->get_num_orders();
    } catch (...) {
        return 0;
    }
}

} // namespace tunvane::musiclib

// The replaceable nothrow forms, counted above. Weak, so that a sanitizer runtime linked
// statically (clang's) keeps its own without a clash; with a shared runtime or none, these
// are the ones every library of the process calls.
__attribute__((weak)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tunvane::musiclib::NothrowNew(size, false);
}

__attribute__((weak)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tunvane::musiclib::NothrowNew(size, true);
}
