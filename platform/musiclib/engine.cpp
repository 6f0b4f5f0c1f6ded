// The engine on libopenmpt (+ libopenmpt_ext for the interactive interface of tails), and the
// choice of kind.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <new>
#include <ostream>
#include <streambuf>

#include <libopenmpt/libopenmpt.hpp>
#include <libopenmpt/libopenmpt_ext.hpp>

#include "filereader.h"
#include "package.h"
#include "playback/bassmod.h"
#include "recording.h"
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

// A libopenmpt module made from the loaded bytes.
class ModuleEngine final : public Engine {
public:
    static std::unique_ptr<Engine> Create(const std::uint8_t* data, std::size_t size, bool loop,
                                          int* error) noexcept;
    // From the open file, read as a stream: libopenmpt keeps only what it decodes.
    static std::unique_ptr<Engine> Create(const MusicFile& file, bool loop, int* error) noexcept;
    static std::unique_ptr<Engine> CreateTiming(const std::uint8_t* data, std::size_t size,
                                                int* error) noexcept;
    ~ModuleEngine() override = default;

    bool Seek(int order, int row) noexcept override;
    double Seconds() const noexcept override;
    // Reads libopenmpt in blocks of exactly kRenderBlockFrames from the instance's start,
    // keeping what a block gives beyond the request for the next call.
    std::size_t Render(int rate, float* out, std::size_t frames) noexcept override;
    int Order() const noexcept override { return order_; }
    int Row() const noexcept override { return row_; }
    std::uint32_t RowFraction16(int rate) const noexcept override;
    bool TakeRowChanged() noexcept override;
    int Channels() const noexcept override { return channels_; }
    const std::uint8_t* RowNotes() const noexcept override;
    void FreezeClock() noexcept override;
    void StopNote(int channel) noexcept override;
    std::vector<int> RowsPerOrder() const override;
    std::string Title() const override;
    std::string Message() const override;
    std::string FormatName() const override;
    void Silence() noexcept override;
    std::size_t ReadTiming(int rate, float* out, std::size_t frames) noexcept override;
    double TickFrames(int rate) const noexcept override;
    int Speed() const noexcept override;
    unsigned RowMoves(int order, int row) const noexcept override;

private:
    ModuleEngine() = default;
    // The rest of Create, once make() has given libopenmpt's module.
    template <typename Make>
    static std::unique_ptr<Engine> Build(const Make& make, bool loop, int* error) noexcept;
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
    double seconds_ = 0.0;    // libopenmpt's position after the last block read
    std::size_t leftPos_ = 0; // frames of left_ already handed out
    std::size_t leftLen_ = 0; // frames in left_
    int rate_ = 44100;
    float left_[2 * kRenderBlockFrames] = {};
};

} // namespace

namespace testing {
void FailNothrowAllocationsFrom(std::size_t bytes) noexcept {
    g_failFrom.store(bytes, std::memory_order_relaxed);
}
} // namespace testing

template <typename Make>
std::unique_ptr<Engine> ModuleEngine::Build(const Make& make, bool loop, int* error) noexcept {
    const std::uint64_t failedBefore = t_failedNothrow;
    try {
        std::unique_ptr<ModuleEngine> e(new ModuleEngine);
        e->mod_ = make();
        if (t_failedNothrow != failedBefore) {
            *error = BASS_ERROR_MEM;
            return nullptr;
        }
        ApplyRenderSettings(*e->mod_, loop);
        e->interactive_ = static_cast<openmpt::ext::interactive*>(
            e->mod_->get_interface(openmpt::ext::interactive_id));
        e->channels_ = e->mod_->get_num_channels();
        e->notes_.assign(static_cast<std::size_t>(std::max(e->channels_, 0)), 0);
        e->length_ = e->mod_->get_duration_seconds();
        if (e->mod_->get_num_orders() <= 0 || !(e->length_ > 0.0)) {
            *error = BASS_ERROR_FORMAT;
            return nullptr;
        }
        e->UpdatePosition();
        e->rowChanged_ = true;
        if (t_failedNothrow != failedBefore) {
            *error = BASS_ERROR_MEM;
            return nullptr;
        }
        return std::unique_ptr<Engine>(std::move(e));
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

std::unique_ptr<Engine> ModuleEngine::Create(const std::uint8_t* data, std::size_t size, bool loop,
                                             int* error) noexcept {
    return Build([&] { return std::make_unique<openmpt::module_ext>(data, size, NullLog()); }, loop,
                 error);
}

std::unique_ptr<Engine> ModuleEngine::Create(const MusicFile& file, bool loop,
                                             int* error) noexcept {
    return Build(
        [&] {
            MusicFileBuf buf(file);
            std::istream in(&buf);
            return std::make_unique<openmpt::module_ext>(in, NullLog());
        },
        loop, error);
}

std::unique_ptr<Engine> ModuleEngine::CreateTiming(const std::uint8_t* data, std::size_t size,
                                                   int* error) noexcept {
    try {
        std::unique_ptr<ModuleEngine> e(new ModuleEngine);
        const std::map<std::string, std::string> ctls = {{"load.skip_samples", "1"}};
        e->mod_ = std::make_unique<openmpt::module_ext>(data, size, NullLog(), ctls);
        ApplyRenderSettings(*e->mod_, true);
        e->interactive_ = static_cast<openmpt::ext::interactive*>(
            e->mod_->get_interface(openmpt::ext::interactive_id));
        e->channels_ = e->mod_->get_num_channels();
        e->notes_.assign(static_cast<std::size_t>(std::max(e->channels_, 0)), 0);
        e->UpdatePosition();
        return std::unique_ptr<Engine>(std::move(e));
    } catch (const std::bad_alloc&) {
        *error = BASS_ERROR_MEM;
    } catch (const openmpt::exception&) {
        *error = BASS_ERROR_FORMAT;
    } catch (...) {
        *error = BASS_ERROR_UNKNOWN;
    }
    return nullptr;
}

bool ModuleEngine::Seek(int order, int row) noexcept {
    try {
        seconds_ = mod_->set_position_order_row(order, row);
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

bool ModuleEngine::UpdatePosition() noexcept {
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

std::size_t ModuleEngine::ReadBlock(float* out) noexcept {
    const double rowFrames = RowFrames(rate_); // of the row the block starts in
    std::size_t got = 0;
    try {
        got = mod_->read_interleaved_stereo(rate_, kRenderBlockFrames, out);
        seconds_ = mod_->get_position_seconds();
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

std::size_t ModuleEngine::Render(int rate, float* out, std::size_t frames) noexcept {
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

double ModuleEngine::Seconds() const noexcept {
    return seconds_ - static_cast<double>(leftLen_ - leftPos_) / rate_;
}

double ModuleEngine::RowFrames(int rate) const noexcept {
    // Classic tempo: a tick lasts 2.5 / tempo seconds, a row has speed ticks.
    int speed = mod_->get_current_speed();
    int tempo = mod_->get_current_tempo();
    if (speed <= 0 || tempo <= 0 || rate <= 0) {
        return 0.0;
    }
    return static_cast<double>(speed) * rate * 2.5 / tempo;
}

std::uint32_t ModuleEngine::RowFraction16(int rate) const noexcept {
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

bool ModuleEngine::TakeRowChanged() noexcept {
    bool changed = rowChanged_;
    rowChanged_ = false;
    return changed;
}

const std::uint8_t* ModuleEngine::RowNotes() const noexcept {
    std::fill(notes_.begin(), notes_.end(), 0);
    try {
        int pattern = mod_->get_current_pattern();
        int row = mod_->get_current_row();
        for (int ch = 0; ch < channels_; ++ch) {
            notes_[static_cast<std::size_t>(ch)] =
                mod_->get_pattern_row_channel_command(pattern, row, ch,
                                                      openmpt::module::command_note) != 0;
        }
    } catch (...) {
    }
    return notes_.data();
}

void ModuleEngine::FreezeClock() noexcept {
    if (interactive_ == nullptr) {
        return;
    }
    try {
        // The tempo factor stretches every tick (from the next one on) 65536 times, so no
        // tick runs its effects again: no retrigger, slide, portamento or vibrato step. A
        // speed of 65535 alone stops the rows but not the ticks. The speed is set as well, so
        // that the one tick still to come cannot start a new row.
        interactive_->set_current_speed(65535);
        interactive_->set_tempo_factor(1.0 / 65536.0);
    } catch (...) {
    }
}

void ModuleEngine::StopNote(int channel) noexcept {
    if (interactive_ == nullptr || channel < 0 || channel >= channels_) {
        return;
    }
    try {
        // Channel mute and channel volume are applied at the next tick, which a frozen clock
        // never reaches; a stopped note ramps down at once.
        interactive_->stop_note(channel);
    } catch (...) {
    }
}

std::vector<int> ModuleEngine::RowsPerOrder() const {
    std::vector<int> rows;
    try {
        const int orders = mod_->get_num_orders();
        const int patterns = mod_->get_num_patterns();
        rows.reserve(static_cast<std::size_t>(std::max(orders, 0)));
        for (int order = 0; order < orders; ++order) {
            int pattern = mod_->get_order_pattern(order);
            rows.push_back(pattern >= 0 && pattern < patterns ? mod_->get_pattern_num_rows(pattern)
                                                              : 0);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
    return rows;
}

std::string ModuleEngine::FormatName() const {
    try {
        std::string type = mod_->get_metadata("type_long");
        std::string container = mod_->get_metadata("container");
        if (container.empty()) {
            return type;
        }
        for (char& c : container) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return container + ": " + type;
    } catch (...) {
        return std::string();
    }
}

void ModuleEngine::Silence() noexcept {
    if (interactive_ == nullptr) {
        return;
    }
    try {
        // A channel volume of 0, not libopenmpt's mute: a muted S3M channel also drops its
        // effects (as Scream Tracker did), so its jumps and breaks would go unplayed.
        for (int ch = 0; ch < channels_; ++ch) {
            interactive_->set_channel_volume(ch, 0.0);
        }
    } catch (...) {
    }
}

std::size_t ModuleEngine::ReadTiming(int rate, float* out, std::size_t frames) noexcept {
    std::size_t got = 0;
    try {
        // In mono: what it gives is never heard, and one channel is cheaper to make than two.
        got = mod_->read(rate, frames, out);
        order_ = mod_->get_current_order();
        row_ = mod_->get_current_row();
    } catch (...) {
        got = 0;
    }
    return got;
}

double ModuleEngine::TickFrames(int rate) const noexcept {
    try {
        int tempo = mod_->get_current_tempo();
        return tempo > 0 && rate > 0 ? rate * 2.5 / tempo : 0.0;
    } catch (...) {
        return 0.0;
    }
}

int ModuleEngine::Speed() const noexcept {
    try {
        return mod_->get_current_speed();
    } catch (...) {
        return 0;
    }
}

unsigned ModuleEngine::RowMoves(int order, int row) const noexcept {
    // libopenmpt's own effect numbers (the formats' letters differ: E6x in MOD and XM, SBx in
    // S3M and IT, both extended commands there).
    constexpr int kPositionJumpCommand = 12;
    constexpr int kProtrackerExtended = 19;
    constexpr int kScreamTrackerExtended = 20;
    unsigned moves = 0;
    try {
        int pattern = mod_->get_order_pattern(order);
        if (pattern < 0 || pattern >= mod_->get_num_patterns() ||
            row >= mod_->get_pattern_num_rows(pattern)) {
            return 0;
        }
        for (int ch = 0; ch < channels_; ++ch) {
            int effect = mod_->get_pattern_row_channel_command(pattern, row, ch,
                                                               openmpt::module::command_effect);
            int param = mod_->get_pattern_row_channel_command(pattern, row, ch,
                                                              openmpt::module::command_parameter);
            if (effect == kPositionJumpCommand) {
                moves |= kPositionJump;
            } else if (((effect == kProtrackerExtended && (param & 0xF0) == 0x60) ||
                        (effect == kScreamTrackerExtended && (param & 0xF0) == 0xB0)) &&
                       (param & 0x0F) != 0) {
                moves |= kPatternLoop;
            }
        }
    } catch (...) {
    }
    return moves;
}

std::string ModuleEngine::Message() const {
    try {
        return mod_->get_metadata("message");
    } catch (...) {
        return std::string();
    }
}

std::string ModuleEngine::Title() const {
    try {
        return mod_->get_metadata("title");
    } catch (...) {
        return std::string();
    }
}

std::unique_ptr<Engine> Engine::Create(const std::uint8_t* data, std::size_t size, bool loop,
                                       int* error,
                                       std::shared_ptr<const Recording>* decoded) noexcept {
    // A package is read here first: a module in it goes to libopenmpt with the package whole
    // (its own reader takes the same music ours chose, and plays it as before), a recording
    // to the recording engine; nothing plays when ours finds no music that plays or a
    // package that does not hold together.
    if (IsPackage(data, size)) {
        Package package;
        const int err = ReadPackage(data, size, &package);
        if (err != BASS_OK || package.chosen < 0) {
            *error = err != BASS_OK ? err : BASS_ERROR_FORMAT;
            return nullptr;
        }
        const PackageMusic& music = package.music[static_cast<std::size_t>(package.chosen)];
        if (music.kind != MusicKind::Module) {
            std::shared_ptr<const Recording> own;
            std::shared_ptr<const Recording>& frames = decoded != nullptr ? *decoded : own;
            if (!frames) {
                const int derr = DecodeRecording(data + music.offset, music.size, music.kind,
                                                 package.exports[music.exportIndex].name, &frames);
                if (derr != BASS_OK) {
                    *error = derr;
                    return nullptr;
                }
            }
            return CreateRecordingEngine(frames, loop, error);
        }
    }
    return ModuleEngine::Create(data, size, loop, error);
}

namespace {

// Engine::Create from a file, before the check that the file stayed the same.
std::unique_ptr<Engine> CreateFromFile(const MusicFile& file, bool loop, int* error,
                                       std::shared_ptr<const Recording>* decoded) noexcept {
    std::uint8_t head[4] = {};
    const std::size_t got = file.Read(0, head, sizeof head);
    if (IsPackage(head, got)) {
        Package package;
        const int err = ReadPackage(file, &package);
        if (err != BASS_OK || package.chosen < 0) {
            *error = err != BASS_OK ? err : BASS_ERROR_FORMAT;
            return nullptr;
        }
        const PackageMusic& music = package.music[static_cast<std::size_t>(package.chosen)];
        if (music.kind != MusicKind::Module) {
            if (!*decoded) {
                // A recording is decoded once, at load, from its own bytes only; spares
                // share the frames.
                std::unique_ptr<std::uint8_t[]> bytes;
                try {
                    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(music.size);
                } catch (const std::bad_alloc&) {
                    *error = BASS_ERROR_MEM;
                    return nullptr;
                }
                if (!file.ReadAll(music.offset, bytes.get(), music.size)) {
                    *error = BASS_ERROR_FILEOPEN;
                    return nullptr;
                }
                const int derr = DecodeRecording(bytes.get(), music.size, music.kind,
                                                 package.exports[music.exportIndex].name, decoded);
                if (derr != BASS_OK) {
                    *error = derr;
                    return nullptr;
                }
            }
            return CreateRecordingEngine(*decoded, loop, error);
        }
    }
    return ModuleEngine::Create(file, loop, error);
}

} // namespace

std::unique_ptr<Engine> Engine::Create(const MusicFile& file, bool loop, int* error,
                                       std::shared_ptr<const Recording>* decoded) noexcept {
    // What is read between two looks at the file that find it as opened is that file's: an
    // instance read while another program rewrote or cut it is never heard.
    if (!file.Unchanged()) {
        *error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    std::shared_ptr<const Recording> frames = decoded != nullptr ? *decoded : nullptr;
    std::unique_ptr<Engine> e = CreateFromFile(file, loop, error, &frames);
    if (!file.Unchanged()) {
        e.reset();
        *error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    if (e && decoded != nullptr) {
        *decoded = std::move(frames);
    }
    return e;
}

std::unique_ptr<Engine> Engine::CreateTiming(const std::uint8_t* data, std::size_t size,
                                             int* error) noexcept {
    if (IsPackage(data, size)) {
        Package package;
        const int err = ReadPackage(data, size, &package);
        if (err != BASS_OK || package.chosen < 0) {
            *error = err != BASS_OK ? err : BASS_ERROR_FORMAT;
            return nullptr;
        }
        if (package.music[static_cast<std::size_t>(package.chosen)].kind != MusicKind::Module) {
            return Create(data, size, true, error);
        }
    }
    return ModuleEngine::CreateTiming(data, size, error);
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
