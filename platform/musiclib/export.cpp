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
#include "output.h"
#include "playback/bassmodx.h"

namespace tunvane::musiclib {
namespace {

// The longest file an export writes, whatever the loops asked: a loop of the longest
// section times many loops would otherwise fill the disk.
constexpr std::uint64_t kMaxExportSeconds = 24 * 3600;

// Joins a libsndfile container code with a sample encoding. 0 stands for an unknown format, and
// CanWrite tests for it before it asks libsndfile.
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

// Serves the early returns, where the result of closing no longer matters; the successful path in
// Write closes by hand to check it.
struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// Must run before the first audio is written, as formats can keep these strings in a header ahead
// of it. Empty text and track 0 mean "not given" and write nothing.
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

// Passes of the loop before the fade: the first and `loops` more, as many as the longest file
// holds (at least the first).
int PassesWritten(const SectionPlan& plan, std::uint32_t loops, std::uint64_t maxFrames) {
    int lo = 1;
    int hi = 1 + static_cast<int>(std::min<std::uint32_t>(loops, 1u << 20));
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (plan.PassEnd(mid) <= maxFrames) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

void Put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// The WAV loop: a smpl chunk added after the audio (its span is judged on the audio written,
// and libsndfile takes one only before the first frame), the RIFF size mended. The end is
// the loop's last frame, as libsndfile and samplers read it.
bool AppendSmpl(int fd, int rate, const SeamSpan& span) {
    bool ok = false;
    unsigned char head[12];
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size >= 12 && size < 0xFFFFFF00 && ::pread(fd, head, sizeof head, 0) == 12 &&
        std::equal(head, head + 4, "RIFF") && std::equal(head + 8, head + 12, "WAVE")) {
        unsigned char chunk[1 + 8 + 60] = {};
        const std::size_t pad = static_cast<std::size_t>(size) & 1;
        unsigned char* c = chunk + pad;
        std::copy_n("smpl", 4, c);
        Put32(c + 4, 60);
        Put32(c + 16, static_cast<std::uint32_t>(std::llround(1e9 / rate))); // sample period, ns
        Put32(c + 20, 60);                                                   // MIDI unity note
        Put32(c + 36, 1);                                                    // one loop
        Put32(c + 52, static_cast<std::uint32_t>(std::min<std::uint64_t>(span.start, UINT32_MAX)));
        Put32(c + 56, static_cast<std::uint32_t>(
                          std::min<std::uint64_t>(span.start + span.length - 1, UINT32_MAX)));
        const std::size_t n = pad + 8 + 60;
        unsigned char riff[4];
        Put32(riff, static_cast<std::uint32_t>(static_cast<std::size_t>(size) + n - 8));
        ok = ::pwrite(fd, chunk, n, size) == static_cast<ssize_t>(n) &&
             ::pwrite(fd, riff, 4, 4) == 4;
    }
    return ok;
}

// The loop tags: the smpl chunk in WAV, Vorbis comments in FLAC and Ogg, ID3v2 TXXX frames
// (and the ID3v2 title, album and track beside them) in MP3. Into the file open on fd (it
// may have no name yet).
bool WriteTags(int fd, const ExportRequest& r, const SeamSpan& span) {
    const TagLib::String start = TagLib::String(std::to_string(span.start));
    const TagLib::String length = TagLib::String(std::to_string(span.length));
    if (r.format == BASSMODX_FORMAT_WAV) {
        return !span.found || AppendSmpl(fd, r.rate, span);
    }
    if (!span.found && r.format != BASSMODX_FORMAT_MP3) {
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
            if (span.found) {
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

// A quarter of a cosine: with 1000 frames, frame 0 gives 1, frame 500 about 0.707 and frame 999
// about 0.0016. The test for 0 frames also prevents a division by zero.
float FadeGain(std::uint64_t frame, std::uint64_t frames) noexcept {
    if (frames == 0 || frame >= frames) {
        return 0.0f;
    }
    return static_cast<float>(std::cos(0.5 * std::numbers::pi * static_cast<double>(frame) /
                                       static_cast<double>(frames)));
}

ExportJob::ExportJob(ExportRequest request) : req_(std::move(request)) {
    // Started in the body, when every member is already initialised. The thread keeps this
    // pointer, so the job must stay at its address.
    thread_ = std::thread([this] { Run(); });
}

// The thread uses the members, so it must end before they go; destroying a joinable std::thread
// would also terminate the process.
ExportJob::~ExportJob() {
    Cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

float ExportJob::Progress() const noexcept {
    const std::uint64_t planned = planned_.load(std::memory_order_relaxed);
    // A finished job reads 1 even if the music stopped short of the plan. A failed or cancelled
    // one keeps the share it reached: 441000 of 882000 frames gives 0.5.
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
    // The music that plays, the sound server and the desktop come first.
    LowerBackgroundThread();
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
    if (plan.end == SectionEnd::kNotFollowed) {
        // Its length is not known: what it would write has no bound but the cap's.
        return BASSMODX_ERROR_NOT_FOLLOWED;
    }
    if (cancel_.load(std::memory_order_relaxed)) {
        return BASSMODX_ERROR_CANCELLED;
    }
    const std::uint64_t rate = static_cast<std::uint64_t>(req_.rate);
    std::uint64_t music = plan.firstPass; // frames before the fade begins
    std::uint64_t fade = 0;
    int judged = 0;
    if (plan.Loops()) {
        const int passes = PassesWritten(plan, req_.loops, kMaxExportSeconds * rate);
        music = plan.PassEnd(passes);
        fade = static_cast<std::uint64_t>(std::llround(req_.fade * static_cast<double>(rate)));
        judged = std::min(passes, kPassesJudged);
    }
    // What the tags mark is judged on the audio as it is written (and a little past the file's
    // end where the judge wants more): the one render serves both.
    SeamJudge judge(plan, req_.rate, judged);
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
        judge.Feed(block.data(), got);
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
    while (judge.Fed() < judge.Wants()) {
        if (cancel_.load(std::memory_order_relaxed)) {
            return BASSMODX_ERROR_CANCELLED;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(kWriteFrames, judge.Wants() - judge.Fed()));
        const std::size_t got = engine->Render(req_.rate, block.data(), n);
        judge.Feed(block.data(), got);
        if (got < n) {
            break;
        }
    }
    if (cancel_.load(std::memory_order_relaxed)) {
        return BASSMODX_ERROR_CANCELLED;
    }
    // With no pass after the first, only a first pass that is seamless itself is tagged.
    SeamSpan span = judge.Choose();
    if (!span.found || (req_.loops == 0 && !span.settled) || span.start + span.length > music) {
        span = SeamSpan{};
    }
    // A stream carries what libsndfile writes itself (title, album, track): the loop points
    // go in once the audio is closed, which only a file allows.
    if (!target.IsStream()) {
        errno = 0;
        if (!WriteTags(target.FileFd(), req_, span)) {
            return failed(BASS_ERROR_CREATE, errno);
        }
    }
    const TargetError committed = target.Commit();
    return failed(committed.code, committed.system);
}

} // namespace tunvane::musiclib
