// The export job. Audio goes through libsndfile to the target (exporttarget.h: a file that
// gets its name once whole, or a stream); tags that libsndfile cannot write go into a file
// through TagLib once the audio is closed.
#include "exportjob.h"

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

#include "exportformats.h"
#include "exporttarget.h"
#include "output.h"
#include "playback/bassmodx.h"

namespace tunvane::musiclib {
namespace {

// The longest file an export writes, whatever the loops asked: a loop of the longest
// section times many loops would otherwise fill the disk.
constexpr std::uint64_t kMaxExportSeconds = 24 * 3600;

// A module's message is a few lines as a rule; a hostile one gets no more room than this in a
// tag.
constexpr std::size_t kMaxComment = 16 * 1024;

// The message as a tag takes it: at most kMaxComment bytes, cut on a character's boundary,
// without the blank lines and blanks at its end.
std::string CommentOf(std::string message) {
    if (message.size() > kMaxComment) {
        std::size_t end = kMaxComment;
        while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) {
            --end;
        }
        message.resize(end);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '\t')) {
        message.pop_back();
    }
    return message;
}

// 16-bit samples rounded to the nearest step (half to even) and clipped, written by us rather
// than by libsndfile: its float writes to WAV round down (half a step low on average), and
// converting a whole run in one loop costs a fraction of what its per-sample path does.
void ToShort(const float* in, short* out, std::size_t samples) noexcept {
    // Adding and taking away 1.5 * 2^23 leaves a float rounded to an integer, in the current
    // rounding mode (to nearest), for every value inside the clip.
    constexpr float kRound = 12582912.0f;
    for (std::size_t i = 0; i < samples; ++i) {
        const float v = in[i] * 32768.0f;
        out[i] = v >= 32767.0f    ? static_cast<short>(32767)
                 : v <= -32768.0f ? static_cast<short>(-32768)
                                  : static_cast<short>((v + kRound) - kRound);
    }
}

// TPDF dither for 16-bit files: the sum of two uniform values of one LSB each, from a small
// generator of its own seeded by the section, so an export is the same each time it is made.
// libsndfile's SFC_SET_DITHER_ON_WRITE is not implemented: its 16-bit writes only round.
class Dither {
public:
    explicit Dither(std::uint64_t seed) noexcept : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void ToShort(const float* in, short* out, std::size_t samples) noexcept {
        for (std::size_t i = 0; i < samples; ++i) {
            const double noise = Uniform() - Uniform(); // -1..1 LSB, triangular
            const double v = std::nearbyint(static_cast<double>(in[i]) * 32768.0 + noise);
            out[i] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
        }
    }

private:
    double Uniform() noexcept {
        // xorshift64*: fast, and good enough for noise one LSB high.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<double>((state_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
    }
    std::uint64_t state_;
};

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

void SetStrings(SNDFILE* f, const ExportRequest& r, const std::string& comment) {
    if (!r.title.empty()) {
        sf_set_string(f, SF_STR_TITLE, r.title.c_str());
    }
    if (!r.album.empty()) {
        sf_set_string(f, SF_STR_ALBUM, r.album.c_str());
    }
    if (r.track != 0) {
        sf_set_string(f, SF_STR_TRACKNUMBER, std::to_string(r.track).c_str());
    }
    if (!comment.empty()) {
        sf_set_string(f, SF_STR_COMMENT, comment.c_str());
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
bool WriteTags(int fd, const ExportRequest& r, TagWriter tags, const std::string& comment,
               const SeamSpan& span) {
    const TagLib::String start = TagLib::String(std::to_string(span.start));
    const TagLib::String length = TagLib::String(std::to_string(span.length));
    if (tags == TagWriter::kWavSmpl) {
        return !span.found || AppendSmpl(fd, r.rate, span);
    }
    if (!span.found && tags != TagWriter::kId3v2) {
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
        switch (tags) {
        case TagWriter::kFlacXiph: {
            TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            if (!f.isValid()) {
                return false;
            }
            TagLib::Ogg::XiphComment* c = f.xiphComment(true);
            c->addField("LOOPSTART", start, true);
            c->addField("LOOPLENGTH", length, true);
            return f.save();
        }
        case TagWriter::kVorbisXiph: {
            TagLib::Ogg::Vorbis::File f(&stream, false);
            if (!f.isValid() || f.tag() == nullptr) {
                return false;
            }
            f.tag()->addField("LOOPSTART", start, true);
            f.tag()->addField("LOOPLENGTH", length, true);
            return f.save();
        }
        case TagWriter::kId3v2: {
            TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
            if (!f.isValid()) {
                return false;
            }
            TagLib::ID3v2::Tag* t = f.ID3v2Tag(true);
            t->setTitle(TagLib::String(r.title, TagLib::String::UTF8));
            t->setAlbum(TagLib::String(r.album, TagLib::String::UTF8));
            t->setTrack(r.track);
            t->setComment(TagLib::String(comment, TagLib::String::UTF8));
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
    if (req_.format == BASSMODX_FORMAT_AS_IS) {
        return Copy();
    }
    const auto failed = [this](int code, int system) {
        systemError_.store(code == BASS_ERROR_CREATE && system == 0 ? EIO : system,
                           std::memory_order_relaxed);
        return code;
    };

    // The passes written need their returns known, and no more (past the last return
    // followed, passes are taken to be as long as the last one).
    const int returnsWanted =
        static_cast<int>(std::min<std::uint32_t>(req_.loops, kReturnsFollowed - 1)) + 1;
    SectionPlan plan;
    int err = PlanSection(req_.bytes.get(), req_.size, req_.order, req_.rate, &plan, returnsWanted);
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
    const std::string comment = CommentOf(engine->Message());
    const ExportFormat& row = *FindExportFormat(req_.format);
    const int sndFormat = SndFormat(row, req_.bits);
    const bool shorts = (sndFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    Dither dither(static_cast<std::uint64_t>(req_.order) + 1);

    ExportTarget target;
    const TargetError opened = target.Open(req_.target, !row.stream, cancel_);
    if (opened.code != BASS_OK) {
        return failed(opened.code, opened.system);
    }
    SF_INFO info{};
    info.samplerate = req_.rate;
    info.channels = 2;
    info.format = sndFormat;
    SndFile out(sf_open_virtual(ExportTarget::Io(), SFM_WRITE, &info, &target));
    if (!out) {
        return failed(BASS_ERROR_CREATE, target.WriteError());
    }
    sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (row.lossy) {
        double level = 0.3; // about 200 kbit/s: near transparent for this music
        sf_command(out.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    SetStrings(out.get(), req_, comment);
    const std::uint64_t total = music + fade;
    // The engine reads libopenmpt in its own exact blocks whatever is asked of it; asking for
    // many at once makes each write to the file a large one: a write per block made twice
    // the system calls of a plain render and most of an export's cost above it.
    constexpr std::size_t kWriteFrames = 16 * kRenderBlockFrames;
    std::vector<float> block(2 * kWriteFrames);
    std::vector<short> pcm16(shorts ? 2 * kWriteFrames : 0);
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
        if (shorts && req_.dither) {
            dither.ToShort(block.data(), pcm16.data(), 2 * n);
        } else if (shorts) {
            ToShort(block.data(), pcm16.data(), 2 * n);
        }
        const sf_count_t wrote =
            shorts ? sf_writef_short(out.get(), pcm16.data(), static_cast<sf_count_t>(n))
                   : sf_writef_float(out.get(), block.data(), static_cast<sf_count_t>(n));
        if (wrote != static_cast<sf_count_t>(n)) {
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
        if (!WriteTags(target.FileFd(), req_, row.tags, comment, span)) {
            return failed(BASS_ERROR_CREATE, errno);
        }
    }
    const TargetError committed = target.Commit();
    return failed(committed.code, committed.system);
}

int ExportJob::Copy() {
    const auto failed = [this](int code, int system) {
        systemError_.store(code == BASS_ERROR_CREATE && system == 0 ? EIO : system,
                           std::memory_order_relaxed);
        return code;
    };
    planned_.store(req_.copySize, std::memory_order_relaxed);
    ExportTarget target;
    const TargetError opened = target.Open(req_.target, false, cancel_);
    if (opened.code != BASS_OK) {
        return failed(opened.code, opened.system);
    }
    // In runs, so that a cancel is heard within one.
    constexpr std::size_t kRun = 1 << 20;
    const std::uint8_t* from = req_.bytes.get() + req_.copyOffset;
    for (std::size_t done = 0; done < req_.copySize;) {
        if (cancel_.load(std::memory_order_relaxed)) {
            return BASSMODX_ERROR_CANCELLED;
        }
        const std::size_t n = std::min(kRun, req_.copySize - done);
        if (!target.Write(from + done, n)) {
            return failed(BASS_ERROR_CREATE, target.WriteError());
        }
        done += n;
        written_.store(done, std::memory_order_relaxed);
    }
    const TargetError committed = target.Commit();
    return failed(committed.code, committed.system);
}

} // namespace tunvane::musiclib
