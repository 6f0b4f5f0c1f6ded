// The tone through libsndfile's virtual I/O over a growing buffer: no file is made.
#include "tone.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tunvane::modwriter {
namespace {

struct Sink {
    std::vector<std::uint8_t> bytes;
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
    if (base + offset < 0)
        return -1;
    s.pos = base + offset;
    return s.pos;
}

sf_count_t SinkRead(void* ptr, sf_count_t count, void* user) {
    Sink& s = *static_cast<Sink*>(user);
    const sf_count_t size = static_cast<sf_count_t>(s.bytes.size());
    const sf_count_t n = std::clamp<sf_count_t>(size - s.pos, 0, count);
    if (n > 0)
        std::memcpy(ptr, s.bytes.data() + s.pos, static_cast<std::size_t>(n));
    s.pos += n;
    return n;
}

sf_count_t SinkWrite(const void* ptr, sf_count_t count, void* user) {
    Sink& s = *static_cast<Sink*>(user);
    const std::size_t end = static_cast<std::size_t>(s.pos + count);
    if (end > s.bytes.size())
        s.bytes.resize(end);
    std::memcpy(s.bytes.data() + s.pos, ptr, static_cast<std::size_t>(count));
    s.pos += count;
    return count;
}

sf_count_t SinkTell(void* user) {
    return static_cast<Sink*>(user)->pos;
}

} // namespace

std::vector<std::uint8_t> WriteTone(int format, int rate, double seconds,
                                    const std::string& title) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    if (!sf_format_check(&info))
        return {};
    Sink sink;
    SF_VIRTUAL_IO io{SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (f == nullptr)
        return {};
    // Tags go before the audio: an Ogg stream's comment header is written with the first data.
    if (!title.empty())
        sf_set_string(f, SF_STR_TITLE, title.c_str());
    const std::size_t frames = static_cast<std::size_t>(std::lround(seconds * rate));
    std::vector<float> block(4096);
    double phase = 0.0;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(block.size(), frames - done);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(done + i) / rate;
            phase += 2.0 * M_PI * (220.0 + 110.0 * t) / rate;
            block[i] = static_cast<float>(0.5 * std::sin(phase));
        }
        sf_writef_float(f, block.data(), static_cast<sf_count_t>(n));
        done += n;
    }
    sf_close(f);
    return std::move(sink.bytes);
}

} // namespace tunvane::modwriter
