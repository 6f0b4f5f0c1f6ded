// The export job. Audio goes through libsndfile to the target (exporttarget.h: a file that
// gets its name once whole, or a stream); tags that libsndfile cannot write go into a file
// through TagLib once the audio is closed.
#include "export.h"

#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "exporttarget.h"
#include "playback/bassmodx.h"

namespace tunvane::musiclib {
namespace {

// The longest file an export writes, whatever the loops asked: a loop of the longest
// section times many loops would otherwise fill the disk.
constexpr std::uint64_t kMaxExportSeconds = 24 * 3600;

int SndFormat(std::uint32_t format) {
    switch (format) {
    case BASSMODX_FORMAT_WAV:
        return SF_FORMAT_WAV | SF_FORMAT_PCM_16; // what every player and engine reads
    case BASSMODX_FORMAT_FLAC:
        return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    case BASSMODX_FORMAT_OGG:
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case BASSMODX_FORMAT_MP3:
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    default:
        return 0;
    }
}

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

void SetStrings(SNDFILE* f, const ExportRequest& r) {
    if (!r.title.empty()) {
        sf_set_string(f, SF_STR_TITLE, r.title.c_str());
    }
    if (!r.album.empty()) {
        sf_set_string(f, SF_STR_ALBUM, r.album.c_str());
    }
    if (r.track != 0) {
        sf_set_string(f, SF_STR_TRACKNUMBER, std::to_string(r.track).c_str());
    }
}

// The loop tags libsndfile cannot write: Vorbis comments in FLAC and Ogg, ID3v2 TXXX frames
// (and the ID3v2 title, album and track beside them) in MP3. Into the file open on fd (it
// may have no name yet).
bool WriteTags(int fd, const ExportRequest& r, const SectionPlan& plan) {
    const TagLib::String start = TagLib::String(std::to_string(plan.loopStart));
    const TagLib::String length = TagLib::String(std::to_string(plan.LoopLength()));
    if (r.format == BASSMODX_FORMAT_WAV || (!plan.loops && r.format != BASSMODX_FORMAT_MP3)) {
        return true;
    }
    const int own = ::dup(fd); // the stream closes what it is given
    if (own < 0) {
        return false;
    }
    try {
        TagLib::FileStream stream(own, false);
        if (!stream.isOpen()) {
            ::close(own);
            return false;
        }
        if (stream.readOnly()) {
            return false;
        }
        switch (r.format) {
        case BASSMODX_FORMAT_FLAC: {
            TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            if (!f.isValid()) {
                return false;
            }
            TagLib::Ogg::XiphComment* c = f.xiphComment(true);
            c->addField("LOOPSTART", start, true);
            c->addField("LOOPLENGTH", length, true);
            return f.save();
        }
        case BASSMODX_FORMAT_OGG: {
            TagLib::Ogg::Vorbis::File f(&stream, false);
            if (!f.isValid() || f.tag() == nullptr) {
                return false;
            }
            f.tag()->addField("LOOPSTART", start, true);
            f.tag()->addField("LOOPLENGTH", length, true);
            return f.save();
        }
        case BASSMODX_FORMAT_MP3: {
            TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            if (!f.isValid()) {
                return false;
            }
            TagLib::ID3v2::Tag* t = f.ID3v2Tag(true);
            t->setTitle(TagLib::String(r.title, TagLib::String::UTF8));
            t->setAlbum(TagLib::String(r.album, TagLib::String::UTF8));
            t->setTrack(r.track);
            if (plan.loops) {
                t->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("LOOPSTART", start));
                t->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame("LOOPLENGTH", length));
            }
            return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
        }
        default:
            return true;
        }
    } catch (...) {
        return false;
    }
}

} // namespace

bool CanWrite(std::uint32_t format) noexcept {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SndFormat(format);
    return info.format != 0 && sf_format_check(&info) != 0;
}

bool NeedsSeek(std::uint32_t format) noexcept {
    return format == BASSMODX_FORMAT_WAV;
}

float FadeGain(std::uint64_t frame, std::uint64_t frames) noexcept {
    if (frames == 0 || frame >= frames) {
        return 0.0f;
    }
    return static_cast<float>(std::cos(0.5 * std::numbers::pi * static_cast<double>(frame) /
                                       static_cast<double>(frames)));
}

ExportJob::ExportJob(ExportRequest request) : req_(std::move(request)) {
    thread_ = std::thread([this] { Run(); });
}

ExportJob::~ExportJob() {
    Cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

float ExportJob::Progress() const noexcept {
    const std::uint64_t planned = planned_.load(std::memory_order_relaxed);
    if (!Active()) {
        return error_.load(std::memory_order_relaxed) == BASS_OK ? 1.0f
               : planned == 0                                    ? 0.0f
                              : static_cast<float>(static_cast<double>(written_.load()) / planned);
    }
    if (planned == 0) {
        return 0.0f;
    }
    return static_cast<float>(
        std::min(1.0, static_cast<double>(written_.load(std::memory_order_relaxed)) / planned));
}

int ExportJob::Error() const noexcept {
    return Active() ? -1 : error_.load(std::memory_order_relaxed);
}

void ExportJob::Run() noexcept {
    int err = BASS_ERROR_UNKNOWN;
    try {
        err = Write();
    } catch (const std::bad_alloc&) {
        err = BASS_ERROR_MEM;
    } catch (...) {
        err = BASS_ERROR_UNKNOWN;
    }
    error_.store(err, std::memory_order_relaxed);
    done_.store(true, std::memory_order_release);
}

int ExportJob::Write() {
    // A pipe whose reader left, or a file past the process's size limit, is a write that
    // fails (EPIPE, EFBIG) and is reported, never a signal that ends the program: both are
    // sent to the thread that writes.
    sigset_t writeSignals;
    sigemptyset(&writeSignals);
    sigaddset(&writeSignals, SIGPIPE);
    sigaddset(&writeSignals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &writeSignals, nullptr);
    const auto failed = [this](int code, int system) {
        systemError_.store(code == BASS_ERROR_CREATE && system == 0 ? EIO : system,
                           std::memory_order_relaxed);
        return code;
    };

    SectionPlan plan;
    int err = PlanSection(req_.bytes.get(), req_.size, req_.order, req_.rate, &plan);
    if (err != BASS_OK) {
        return err;
    }
    if (cancel_.load(std::memory_order_relaxed)) {
        return BASSMODX_ERROR_CANCELLED;
    }
    const std::uint64_t rate = static_cast<std::uint64_t>(req_.rate);
    const std::uint64_t maxFrames = kMaxExportSeconds * rate;
    std::uint64_t music = plan.firstPass; // frames before the fade begins
    std::uint64_t fade = 0;
    if (plan.loops) {
        const std::uint64_t loop = plan.LoopLength();
        std::uint64_t loops = req_.loops;
        if (loop > 0 && music < maxFrames) {
            loops = std::min<std::uint64_t>(loops, (maxFrames - music) / loop);
        }
        music += loops * loop;
        fade = static_cast<std::uint64_t>(std::llround(req_.fade * static_cast<double>(rate)));
    }
    planned_.store(music + fade, std::memory_order_relaxed);

    std::unique_ptr<Engine> engine = std::move(req_.engine);
    if (!engine->Seek(req_.order, 0)) {
        return BASS_ERROR_FORMAT;
    }

    ExportTarget target;
    const TargetError opened = target.Open(req_.target, NeedsSeek(req_.format), cancel_);
    if (opened.code != BASS_OK) {
        return failed(opened.code, opened.system);
    }
    SF_INFO info{};
    info.samplerate = req_.rate;
    info.channels = 2;
    info.format = SndFormat(req_.format);
    SndFile out(sf_open_virtual(ExportTarget::Io(), SFM_WRITE, &info, &target));
    if (!out) {
        return failed(BASS_ERROR_CREATE, target.WriteError());
    }
    sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (req_.format == BASSMODX_FORMAT_OGG || req_.format == BASSMODX_FORMAT_MP3) {
        double level = 0.3; // about 200 kbit/s: near transparent for this music
        sf_command(out.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    SetStrings(out.get(), req_);
    if (req_.format == BASSMODX_FORMAT_WAV && plan.loops) {
        // The smpl chunk: loop points in frames, the end one past the last frame of the loop.
        SF_INSTRUMENT inst{};
        inst.gain = 1;
        inst.basenote = 60;
        inst.key_hi = 127;
        inst.velocity_hi = 127;
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start =
            static_cast<unsigned>(std::min<std::uint64_t>(plan.loopStart, UINT32_MAX));
        inst.loops[0].end =
            static_cast<unsigned>(std::min<std::uint64_t>(plan.firstPass, UINT32_MAX));
        inst.loops[0].count = 0;
        sf_command(out.get(), SFC_SET_INSTRUMENT, &inst, sizeof inst);
    }

    const std::uint64_t total = music + fade;
    // The engine reads libopenmpt in its own exact blocks whatever is asked of it; asking for
    // many at once makes each write to the file a large one: a write per block made twice
    // the system calls of a plain render and most of an export's cost above it.
    constexpr std::size_t kWriteFrames = 16 * kRenderBlockFrames;
    std::vector<float> block(2 * kWriteFrames);
    std::uint64_t done = 0;
    while (done < total) {
        if (cancel_.load(std::memory_order_relaxed)) {
            return BASSMODX_ERROR_CANCELLED;
        }
        // The last run written in part.
        const std::size_t got = engine->Render(req_.rate, block.data(), kWriteFrames);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got, total - done));
        if (n == 0) {
            break; // the music stopped short of the plan
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = done + i;
            if (at >= music) {
                const float g = FadeGain(at - music, fade);
                block[2 * i] *= g;
                block[2 * i + 1] *= g;
            }
        }
        if (sf_writef_float(out.get(), block.data(), static_cast<sf_count_t>(n)) !=
            static_cast<sf_count_t>(n)) {
            return failed(BASS_ERROR_CREATE, target.WriteError());
        }
        done += n;
        written_.store(done, std::memory_order_relaxed);
    }
    if (sf_close(out.release()) != 0 || target.WriteError() != 0) {
        return failed(BASS_ERROR_CREATE, target.WriteError());
    }
    if (cancel_.load(std::memory_order_relaxed)) {
        return BASSMODX_ERROR_CANCELLED;
    }
    // A stream carries what libsndfile writes itself (title, album, track; WAV's loop).
    if (!target.IsStream()) {
        errno = 0;
        if (!WriteTags(target.FileFd(), req_, plan)) {
            return failed(BASS_ERROR_CREATE, errno);
        }
    }
    const TargetError committed = target.Commit();
    return failed(committed.code, committed.system);
}

} // namespace tunvane::musiclib
