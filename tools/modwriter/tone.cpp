// The tone through libsndfile's virtual I/O over a growing buffer (no file is made), Layer II
// through twolame, the Ogg loop comments through TagLib over the same bytes.
#include "tone.h"

#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#ifdef TUNVANE_TONE_MP2
#include <twolame.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tunvane::modwriter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the tone's settings into mono float frames for both encoders, Mp2 and WriteTone. The
// length is rounded to the nearest frame: 1.0 s at 44100 Hz gives 44100 frames, the pitch going
// from 220 Hz to nearly 330 Hz at the default rise.
std::vector<float> Samples(const Tone& tone) {
    std::vector<float> out(static_cast<std::size_t>(std::lround(tone.seconds * tone.rate)));
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / tone.rate;
        // The phase is summed step by step, so the wave stays continuous while its frequency
        // changes. Taking sin(2 pi f(t) t) instead would make the pitch rise twice as fast as
        // asked.
        phase += 2.0 * M_PI * (220.0 + tone.rise * t) / tone.rate;
        out[i] = static_cast<float>(0.5 * std::sin(phase));
    }
    return out;
}

// The in-memory file behind the five callbacks, which get it as their user pointer. It has to
// outlive the SNDFILE that uses it; pos may stand past the end of bytes after a seek.
struct Sink {
    Bytes bytes;
    sf_count_t pos = 0;
};

sf_count_t SinkLength(void* user) {
    return static_cast<sf_count_t>(static_cast<Sink*>(user)->bytes.size());
}

sf_count_t SinkSeek(sf_count_t offset, int whence, void* user) {
    Sink& s = *static_cast<Sink*>(user);
    const sf_count_t base = whence == SEEK_CUR   ? s.pos
                            : whence == SEEK_END ? static_cast<sf_count_t>(s.bytes.size())
                                                 : 0;
    // A target before the start is refused and pos stays as it was. One past the end is accepted;
    // bytes grows only at the next write.
    if (base + offset < 0)
        return -1;
    s.pos = base + offset;
    return s.pos;
}

sf_count_t SinkRead(void* ptr, sf_count_t count, void* user) {
    Sink& s = *static_cast<Sink*>(user);
    const sf_count_t size = static_cast<sf_count_t>(s.bytes.size());
    // With 10 bytes held, pos 8 and count 4 this gives 2; with pos past the end the difference is
    // negative and becomes 0.
    const sf_count_t n = std::clamp<sf_count_t>(size - s.pos, 0, count);
    if (n > 0)
        std::memcpy(ptr, s.bytes.data() + s.pos, static_cast<std::size_t>(n));
    s.pos += n;
    return n;
}

sf_count_t SinkWrite(const void* ptr, sf_count_t count, void* user) {
    Sink& s = *static_cast<Sink*>(user);
    const std::size_t end = static_cast<std::size_t>(s.pos + count);
    // Grows but never shrinks, so going back to rewrite a header leaves the data after it in
    // place. With 44 bytes held, 8 bytes written at pos 40 extend it to 48.
    if (end > s.bytes.size())
        s.bytes.resize(end);
    std::memcpy(s.bytes.data() + s.pos, ptr, static_cast<std::size_t>(count));
    s.pos += count;
    return count;
}

sf_count_t SinkTell(void* user) {
    return static_cast<Sink*>(user)->pos;
}

// Layer II at 64 kbit/s; below 32000 Hz MPEG-2's half rates, as MPEG-1 would not take them.
Bytes Mp2([[maybe_unused]] const Tone& tone) {
    Bytes out;
#ifdef TUNVANE_TONE_MP2
    twolame_options* o = twolame_init();
    if (o == nullptr)
        return out;
    twolame_set_num_channels(o, 1);
    twolame_set_mode(o, TWOLAME_MONO);
    twolame_set_in_samplerate(o, tone.rate);
    twolame_set_out_samplerate(o, tone.rate);
    twolame_set_bitrate(o, 64);
    if (twolame_init_params(o) == 0) {
        std::vector<float> samples = Samples(tone);
        // Two bytes per sample is ample: 64 kbit/s at 16000 Hz comes to half a byte per sample.
        std::vector<unsigned char> buf(16384 + samples.size() * 2);
        const int n = twolame_encode_buffer_float32(o, samples.data(), samples.data(),
                                                    static_cast<int>(samples.size()), buf.data(),
                                                    static_cast<int>(buf.size()));
        if (n >= 0) {
            out.assign(buf.begin(), buf.begin() + n);
            // The encoder holds back samples that do not fill a whole frame; the flush brings them
            // out. buf can be reused because its first contents are already in out.
            const int m = twolame_encode_flush(o, buf.data(), static_cast<int>(buf.size()));
            if (m > 0)
                out.insert(out.end(), buf.begin(), buf.begin() + m);
        }
    }
    twolame_close(&o);
#endif
    return out;
}

// The comments go in after libsndfile has written the stream: it writes none of its own
// choosing.
bool AddOggLoop(Bytes& bytes, const Tone& tone) {
    // TagLib edits its own copy, so bytes keeps the untagged stream unless the save succeeds.
    TagLib::ByteVectorStream stream(TagLib::ByteVector(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<unsigned int>(bytes.size())));
    TagLib::Ogg::Vorbis::File ogg(&stream, false);
    if (!ogg.isValid() || ogg.tag() == nullptr)
        return false;
    ogg.tag()->addField("LOOPSTART", TagLib::String(tone.loopStart), true);
    ogg.tag()->addField("LOOPLENGTH", TagLib::String(tone.loopLength), true);
    if (!ogg.save())
        return false;
    const TagLib::ByteVector& saved = *stream.data();
    bytes.assign(saved.begin(), saved.end());
    return true;
}

} // namespace

std::vector<std::uint8_t> WriteTone(const Tone& tone) {
    // Branches off before any libsndfile call, since kToneMp2 is not one of its formats.
    if (tone.format == kToneMp2)
        return Mp2(tone);
    SF_INFO info{};
    info.samplerate = tone.rate;
    info.channels = 1;
    info.format = tone.format;
    if (!sf_format_check(&info))
        return {};
    Sink sink;
    SF_VIRTUAL_IO io{SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (f == nullptr)
        return {};
    // Tags go before the audio: an Ogg stream's comment header is written with the first data.
    if (!tone.title.empty())
        sf_set_string(f, SF_STR_TITLE, tone.title.c_str());
    if (tone.wavLoopLength != 0) {
        SF_INSTRUMENT inst{};
        inst.basenote = 60;
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start = tone.wavLoopStart;
        // Past the last frame, as libsndfile takes it.
        inst.loops[0].end = tone.wavLoopStart + tone.wavLoopLength;
        if (sf_command(f, SFC_SET_INSTRUMENT, &inst, sizeof inst) != SF_TRUE) {
            sf_close(f);
            return {};
        }
    }
    const std::vector<float> samples = Samples(tone);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing finishes the file through the callbacks, so sink.bytes is complete only after this.
    sf_close(f);
    if ((!tone.loopStart.empty() || !tone.loopLength.empty()) && !AddOggLoop(sink.bytes, tone))
        return {};
    // A member of a local is not moved implicitly on return; without the move the whole recording
    // would be copied.
    return std::move(sink.bytes);
}

} // namespace tunvane::modwriter
