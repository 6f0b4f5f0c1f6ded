// The recording engine: libsndfile's virtual I/O over the music's bytes, and libsamplerate's
// converter where the output's rate is not the recording's.
#include "recording.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <samplerate.h>
#include <sndfile.h>

#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

// libsndfile reads the bytes where they lie: no copy, no file.
struct Span {
    const std::uint8_t* data;
    sf_count_t size;
    sf_count_t pos;
};

sf_count_t SpanLength(void* user) {
    return static_cast<Span*>(user)->size;
}

sf_count_t SpanSeek(sf_count_t offset, int whence, void* user) {
    Span& s = *static_cast<Span*>(user);
    sf_count_t base = whence == SEEK_CUR ? s.pos : whence == SEEK_END ? s.size : 0;
    if (offset < -base || offset > s.size - base) {
        return -1;
    }
    s.pos = base + offset;
    return s.pos;
}

sf_count_t SpanRead(void* ptr, sf_count_t count, void* user) {
    Span& s = *static_cast<Span*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, s.size - s.pos);
    std::memcpy(ptr, s.data + s.pos, static_cast<std::size_t>(n));
    s.pos += n;
    return n;
}

sf_count_t SpanWrite(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t SpanTell(void* user) {
    return static_cast<Span*>(user)->pos;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The second packet of the first logical stream (Vorbis's comment header), put together from
// its pages' segments. Empty where the pages do not hold together.
std::vector<std::uint8_t> SecondPacket(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> packet;
    int packets = 0;
    std::uint32_t serial = 0;
    std::size_t at = 0;
    while (at + 27 <= size && std::memcmp(data + at, "OggS", 4) == 0) {
        const std::uint32_t pageSerial = Le32(data + at + 14);
        const std::size_t segments = data[at + 26];
        const std::size_t table = at + 27;
        if (table + segments > size) {
            break;
        }
        std::size_t body = table + segments;
        if (at == 0) {
            serial = pageSerial;
        }
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t n = data[table + i];
            if (body + n > size) {
                return {};
            }
            if (pageSerial == serial) {
                if (packets == 1) {
                    packet.insert(packet.end(), data + body, data + body + n);
                }
                if (n < 255 && ++packets == 2) {
                    return packet;
                }
            }
            body += n;
        }
        at = body;
    }
    return {};
}

// A tag's value as a frame count: decimal digits alone, as game tools write them.
bool Frames(const std::uint8_t* p, std::size_t n, std::uint64_t* out) {
    if (n == 0 || n > 18) {
        return false;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

bool KeyIs(const std::uint8_t* p, std::size_t n, const char* key) {
    const std::size_t k = std::strlen(key);
    if (n <= k || p[k] != '=') {
        return false;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const int c = p[i] >= 'a' && p[i] <= 'z' ? p[i] - 'a' + 'A' : p[i];
        if (c != key[i]) {
            return false;
        }
    }
    return true;
}

std::string ExtensionOf(const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
        return "ogg";
    case SF_FORMAT_MPEG_LAYER_I:
        return "mp1";
    case SF_FORMAT_MPEG_LAYER_II:
        return "mp2";
    case SF_FORMAT_MPEG_LAYER_III:
        return "mp3";
    default:
        return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG ? "ogg" : "wav";
    }
}

std::string FormatOf(const SF_INFO& info, MusicKind kind) {
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
        return "Ogg Vorbis";
    case SF_FORMAT_OPUS:
        return "Ogg Opus";
    case SF_FORMAT_MPEG_LAYER_I:
        return "MPEG Layer 1";
    case SF_FORMAT_MPEG_LAYER_II:
        return "MPEG Layer 2";
    case SF_FORMAT_MPEG_LAYER_III:
        return "MPEG Layer 3";
    default:
        return kind == MusicKind::Wav ? "WAV" : MusicKindName(kind);
    }
}

// The largest channel count read (more are folded onto the first two).
constexpr int kMaxChannels = 8;
constexpr sf_count_t kReadFrames = 4096;

class RecordingEngine final : public Engine {
public:
    RecordingEngine(std::shared_ptr<const Recording> r, bool loop, SRC_STATE* src)
        : rec_(std::move(r)), loop_(loop), src_(src) {
        length_ = static_cast<double>(rec_->count) / rec_->rate;
    }
    const Recording* AsRecording() const noexcept override { return rec_.get(); }
    ~RecordingEngine() override { src_delete(src_); }

    bool Seek(int order, int row) noexcept override {
        if (order != 0 || row != 0) {
            return false;
        }
        pos_ = 0;
        heard_ = 0;
        atEnd_ = false;
        rowChanged_ = true;
        src_reset(src_);
        return true;
    }

    // Counts on past the length when it loops, as a module's time does: the desktop's media
    // controls tell a pass that comes round by it.
    double Seconds() const noexcept override {
        const double t = static_cast<double>(heard_) / std::max(rate_, 1);
        return loop_ ? t : std::min(t, length_);
    }

    std::size_t Render(int rate, float* out, std::size_t frames) noexcept override {
        if (rate != rate_) {
            rate_ = rate;
            src_reset(src_); // a new rate (an export's, not the output's): anew from here
        }
        const int row = Row();
        std::size_t done = rate == rec_->rate ? Copy(out, frames) : Convert(out, frames);
        heard_ += done;
        rowChanged_ = rowChanged_ || Row() != row;
        if (done < frames) {
            std::fill(out + 2 * done, out + 2 * frames, 0.0f);
        }
        return done;
    }

    // The readout counts the seconds heard into the pass as rows of the only order, so that
    // it moves with the time; only row 0 is a position to jump to (RowsPerOrder).
    int Order() const noexcept override { return 0; }
    int Row() const noexcept override { return static_cast<int>(PassSeconds()); }
    std::uint32_t RowFraction16(int) const noexcept override {
        const double t = PassSeconds();
        const double f = t - static_cast<double>(static_cast<std::uint64_t>(t));
        return std::min<std::uint32_t>(static_cast<std::uint32_t>(f * 65536.0), 65535);
    }
    bool TakeRowChanged() noexcept override {
        const bool changed = rowChanged_;
        rowChanged_ = false;
        return changed;
    }
    // No channels: a tail of a recording has no notes to stop one by one, and fades out
    // whole at the next row of the music after it.
    int Channels() const noexcept override { return 0; }
    const std::uint8_t* RowNotes() const noexcept override { return nullptr; }
    void FreezeClock() noexcept override {}
    void StopNote(int) noexcept override {}

    std::vector<int> RowsPerOrder() const override { return {1}; }
    std::string Title() const override { return rec_->title; }
    std::string Message() const override { return std::string(); }
    std::string FormatName() const override { return "UMX: " + rec_->format; }

    void Silence() noexcept override {}
    std::size_t ReadTiming(int rate, float* out, std::size_t frames) noexcept override {
        return Render(rate, out, frames);
    }
    double TickFrames(int) const noexcept override { return 0.0; }
    int Speed() const noexcept override { return 0; }
    unsigned RowMoves(int, int) const noexcept override { return 0; }

private:
    // The time in the recording that plays now: past the loop's end, back into the loop
    // (its tags', else the whole recording).
    double PassSeconds() const noexcept {
        const double t = std::max(Seconds(), 0.0);
        const double end = static_cast<double>(rec_->loopEnd) / rec_->rate;
        const double start = static_cast<double>(rec_->loopStart) / rec_->rate;
        if (!loop_ || !(end > start) || t < end) {
            return std::min(t, length_);
        }
        const double loop = end - start;
        const double into = t - end;
        return start + into - loop * static_cast<double>(static_cast<std::uint64_t>(into / loop));
    }

    std::size_t Copy(float* out, std::size_t frames) noexcept {
        std::size_t done = 0;
        while (done < frames) {
            if (pos_ >= End()) {
                if (!loop_) {
                    atEnd_ = true;
                    break;
                }
                pos_ = rec_->loopStart;
            }
            const std::size_t n = std::min(frames - done, End() - pos_);
            std::copy(rec_->frames.data() + 2 * pos_, rec_->frames.data() + 2 * (pos_ + n),
                      out + 2 * done);
            pos_ += n;
            done += n;
        }
        return done;
    }

    // Where the recording turns back: the loop's end when it loops, else its own end.
    std::size_t End() const noexcept { return loop_ ? rec_->loopEnd : rec_->count; }

    // The converter reads the shared frames in place; at the loop's end it goes on from the
    // loop's start with its filter's history, so the seam is the music's own.
    std::size_t Convert(float* out, std::size_t frames) noexcept {
        std::size_t done = 0;
        while (done < frames && !atEnd_) {
            if (pos_ >= End() && loop_) {
                pos_ = rec_->loopStart;
            }
            SRC_DATA d{};
            d.data_in = rec_->frames.data() + 2 * pos_;
            d.input_frames = static_cast<long>(std::min<std::size_t>(End() - pos_, 1 << 20));
            d.data_out = out + 2 * done;
            d.output_frames = static_cast<long>(std::min<std::size_t>(frames - done, 1 << 20));
            d.end_of_input = !loop_ && pos_ >= rec_->count;
            d.src_ratio = static_cast<double>(rate_) / rec_->rate;
            if (src_process(src_, &d) != 0) {
                atEnd_ = true;
                break;
            }
            pos_ += static_cast<std::size_t>(d.input_frames_used);
            done += static_cast<std::size_t>(d.output_frames_gen);
            if (d.end_of_input && d.output_frames_gen == 0) {
                atEnd_ = true;
            }
        }
        return done;
    }

    std::shared_ptr<const Recording> rec_;
    bool loop_;
    SRC_STATE* src_;
    std::size_t pos_ = 0;     // the next frame of the recording to read
    std::uint64_t heard_ = 0; // frames rendered since the start
    int rate_ = 0;
    bool atEnd_ = false;
    bool rowChanged_ = true;
};

} // namespace

bool OggLoopTags(const std::uint8_t* data, std::size_t size, std::uint64_t* start,
                 std::uint64_t* length) noexcept {
    try {
        const std::vector<std::uint8_t> c = SecondPacket(data, size);
        if (c.size() < 7 + 4 || c[0] != 3 || std::memcmp(c.data() + 1, "vorbis", 6) != 0) {
            return false;
        }
        std::size_t at = 7;
        const std::uint64_t vendor = Le32(c.data() + at);
        if (vendor > c.size() - at - 4 || c.size() - at - 4 - vendor < 4) {
            return false;
        }
        at += 4 + static_cast<std::size_t>(vendor);
        std::uint32_t count = Le32(c.data() + at);
        at += 4;
        bool haveStart = false, haveLength = false;
        for (; count > 0 && c.size() - at >= 4; --count) {
            const std::uint64_t n = Le32(c.data() + at);
            at += 4;
            if (n > c.size() - at) {
                break;
            }
            const std::uint8_t* field = c.data() + at;
            const std::size_t len = static_cast<std::size_t>(n);
            if (KeyIs(field, len, "LOOPSTART")) {
                haveStart = Frames(field + 10, len - 10, start);
            } else if (KeyIs(field, len, "LOOPLENGTH")) {
                haveLength = Frames(field + 11, len - 11, length);
            }
            at += len;
        }
        return haveStart && haveLength;
    } catch (...) {
        return false;
    }
}

int DecodeRecording(const std::uint8_t* data, std::size_t size, MusicKind kind,
                    const std::string& objectName, std::shared_ptr<const Recording>* out) noexcept {
    if (kind == MusicKind::Module || kind == MusicKind::Unplayable || size == 0) {
        return BASS_ERROR_FORMAT;
    }
    Span span{data, static_cast<sf_count_t>(size), 0};
    SF_VIRTUAL_IO io{SpanLength, SpanSeek, SpanRead, SpanWrite, SpanTell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &span);
    if (f == nullptr) {
        return BASS_ERROR_FORMAT;
    }
    int err = BASS_OK;
    try {
        auto rec = std::make_shared<Recording>();
        if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1000 ||
            info.samplerate > 384000) {
            throw BASS_ERROR_FORMAT;
        }
        rec->rate = info.samplerate;
        rec->format = FormatOf(info, kind);
        rec->extension = ExtensionOf(info);
        const char* title = sf_get_string(f, SF_STR_TITLE);
        rec->title = title != nullptr && *title != '\0' ? title : objectName;
        if (info.frames > 0 && static_cast<std::uint64_t>(info.frames) <= kMaxRecordingFrames) {
            rec->frames.reserve(2 * static_cast<std::size_t>(info.frames));
        }
        const int ch = info.channels;
        std::vector<float> block(static_cast<std::size_t>(kReadFrames * ch));
        for (;;) {
            const sf_count_t got = sf_readf_float(f, block.data(), kReadFrames);
            if (got <= 0) {
                break;
            }
            if (rec->count + static_cast<std::uint64_t>(got) > kMaxRecordingFrames) {
                throw BASS_ERROR_MEM;
            }
            for (sf_count_t i = 0; i < got; ++i) {
                const float* frame = block.data() + i * ch;
                rec->frames.push_back(frame[0]);
                rec->frames.push_back(ch > 1 ? frame[1] : frame[0]);
            }
            rec->count += static_cast<std::size_t>(got);
        }
        if (rec->count == 0) {
            throw BASS_ERROR_FORMAT;
        }
        // The tags' loop where it lies inside what decoded and is not empty; else the whole.
        std::uint64_t start = 0, length = 0;
        bool tagged = false;
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
            tagged = OggLoopTags(data, size, &start, &length);
        } else {
            SF_INSTRUMENT inst{};
            if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE &&
                inst.loop_count > 0 && inst.loops[0].end > inst.loops[0].start) {
                // libsndfile gives the end past the loop's last frame.
                start = inst.loops[0].start;
                length = inst.loops[0].end - inst.loops[0].start;
                tagged = true;
            }
        }
        if (tagged && length > 0 && start < rec->count && length <= rec->count - start) {
            rec->loopStart = static_cast<std::size_t>(start);
            rec->loopEnd = static_cast<std::size_t>(start + length);
            rec->tagged = true;
        } else {
            rec->loopEnd = rec->count;
        }
        *out = std::move(rec);
    } catch (int code) {
        err = code;
    } catch (const std::bad_alloc&) {
        err = BASS_ERROR_MEM;
    } catch (...) {
        err = BASS_ERROR_UNKNOWN;
    }
    sf_close(f);
    return err;
}

std::unique_ptr<Engine> CreateRecordingEngine(std::shared_ptr<const Recording> recording, bool loop,
                                              int* error) noexcept {
    int srcError = 0;
    // Medium sinc: 121 dB of signal to noise over 90 % of the band, at a fraction of the
    // best one's cost; the state does not depend on the rates, so one made here serves any
    // output rate without allocating on the mix thread.
    SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &srcError);
    if (src == nullptr) {
        *error = BASS_ERROR_MEM;
        return nullptr;
    }
    try {
        return std::make_unique<RecordingEngine>(std::move(recording), loop, src);
    } catch (...) {
        src_delete(src);
        *error = BASS_ERROR_MEM;
        return nullptr;
    }
}

} // namespace tunvane::musiclib
