// Looks at what the end-to-end tests recorded from the sound server: which section of a
// module a stretch of the recording is, and how far into it; how loud a stretch is.
//
//   audio_probe match MODULE RECORDING START LENGTH [START LENGTH ...]
//       For each window (seconds into the recording) the section (order 0..5) whose fresh
//       rendering by libopenmpt correlates best with it:
//       "window I best ORDER corr C lag SECONDS runner_up C2"
//   audio_probe level RECORDING START LENGTH
//       "rms DBFS peak P" of the window.
//   audio_probe distinct MODULE LENGTH
//       For every pair of sections, the best correlation of a LENGTH-second stretch of one
//       with any part of the other: "sections A B corr C". Checks that the example's
//       sections are told apart by ear and by the tests alike.
//   audio_probe wav RECORDING OUT.wav
//       The raw recording as a WAV file.
//   audio_probe steps MODULE
//       "p999 P": the music's own 99.9th percentile of the step between neighbouring
//       samples (either channel), over the fresh renderings of its sections.
//   audio_probe jump MODULE RECORDING ORDER FROM LENGTH
//       Where section ORDER begins in the recording between FROM and FROM + LENGTH seconds,
//       and how the old music gives way to it there: "jump ORDER at T corr C step S
//       head_step H rest_step R old_step O silent_ms M head_silent_ms N", with S the
//       largest step within 20 ms of the start, R the largest step of what is heard besides
//       the section (the recording less the section's rendering, from 2 ms before its start
//       to 20 ms after), O the old music's own largest step over the second before the start, M
//       the longest run below -80 dB within 30 ms of the start, and H and N the section's
//       own largest step and longest silence over its first 20 and 30 ms.
//   audio_probe edge RECORDING FROM LENGTH out|in
//       Where the sound falls silent (out) or comes back after silence (in) between FROM
//       and FROM + LENGTH seconds: "edge out|in at T step S music_step M", or "edge out|in
//       none". S is the largest step over the 5 ms of sound next to that point (where a
//       fade, or a cut, is), M the music's own largest step over the second beyond them.
//   audio_probe duration MODULE
//       "duration SECONDS": libopenmpt's length of the music to its loop point.
//   audio_probe steady MODULE RECORDING ORDER SEARCH FROM TO
//       Where section ORDER begins in the recording, searched from SEARCH seconds on (a
//       load or a jump just before), and whether the music then plays on as libopenmpt
//       renders it from there, looping as the player loops it, sample for sample from FROM
//       to TO seconds: "steady ORDER at T corr C peak P first_off none|T2", with P the
//       largest difference between the two and T2 the first time it exceeds -34 dBFS (a gap,
//       a step or anything mixed in), followed by "silent_ms S then_lag_ms L then_peak Q":
//       the silence from T2 on, and where in the music the sound after it lies against
//       where it should (L < 0: played again, L > 0: music lost; Q how well it lies there).
//       The first 50 ms are passed over: a start fades in.
//   audio_probe dropouts RECORDING [FROM LENGTH]
//       For music that never rests: the runs below -80 dB of 1 ms or more from half a
//       second after the first sound on (or over the window of LENGTH seconds from FROM),
//       "dropouts N longest_ms X heard_s Y longest_at T" (T: where the longest begins, in
//       seconds into the recording; -1 when there is none). A silence that reaches the end
//       (of the recording or of the window) is the player's stop, not a dropout.
//
// A recording is raw interleaved s16le stereo at 44100 Hz, as parec writes it.
//
// MODULE may also be music that is a recording (an Ogg Vorbis or WAV file at 44100 Hz, read
// by libsndfile as the player reads it from its package): its one section, order 0, is the
// whole of it, as the player plays it from its start.
#include "platform/musiclib/render_settings.h"

#include <libopenmpt/libopenmpt.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kSections = 6;
// How much of each section's rendering a window is searched in.
constexpr double kReferenceSeconds = 12.0;

using Signal = std::vector<double>;

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The recording, mixed to mono.
Signal ReadRecording(const std::string& path) {
    std::vector<char> bytes = ReadFile(path);
    Signal mono(bytes.size() / 4);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        auto sample = [&](std::size_t at) {
            auto lo = static_cast<unsigned char>(bytes[at]);
            auto hi = static_cast<unsigned char>(bytes[at + 1]);
            return static_cast<std::int16_t>(lo | (hi << 8)) / 32768.0;
        };
        mono[i] = 0.5 * (sample(4 * i) + sample(4 * i + 2));
    }
    return mono;
}

Signal Window(const Signal& recording, double start, double length) {
    auto from = static_cast<std::size_t>(std::max(0.0, start) * kRate);
    auto count = static_cast<std::size_t>(length * kRate);
    if (from + count > recording.size()) {
        std::fprintf(stderr, "window %.3f+%.3f s lies past the recording's end (%.3f s)\n", start,
                     length, static_cast<double>(recording.size()) / kRate);
        std::exit(2);
    }
    return Signal(recording.begin() + static_cast<std::ptrdiff_t>(from),
                  recording.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// How long a section plays before the next one takes over.
double SectionSeconds(const std::vector<char>& file, int order) {
    openmpt::module module(file);
    double total = module.get_duration_seconds();
    double start = module.set_position_order_row(order, 0);
    double end =
        order + 1 < module.get_num_orders() ? module.set_position_order_row(order + 1, 0) : total;
    return end - start;
}

// Both channels, as read from a recording or rendered.
struct Stereo {
    Signal left, right;
    std::size_t Frames() const { return left.size(); }
};

Stereo ReadStereo(const std::string& path) {
    std::vector<char> bytes = ReadFile(path);
    Stereo out;
    out.left.resize(bytes.size() / 4);
    out.right.resize(bytes.size() / 4);
    auto sample = [&](std::size_t at) {
        auto lo = static_cast<unsigned char>(bytes[at]);
        auto hi = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<std::int16_t>(lo | (hi << 8)) / 32768.0;
    };
    for (std::size_t i = 0; i < out.Frames(); ++i) {
        out.left[i] = sample(4 * i);
        out.right[i] = sample(4 * i + 2);
    }
    return out;
}

// Reading a file's bytes through libsndfile.
struct Bytes {
    const std::vector<char>* data;
    sf_count_t pos = 0;
};

sf_count_t BytesLength(void* user) {
    return static_cast<sf_count_t>(static_cast<Bytes*>(user)->data->size());
}

sf_count_t BytesSeek(sf_count_t offset, int whence, void* user) {
    Bytes& b = *static_cast<Bytes*>(user);
    const sf_count_t base = whence == SEEK_CUR ? b.pos : whence == SEEK_END ? BytesLength(user) : 0;
    b.pos = std::clamp<sf_count_t>(base + offset, 0, BytesLength(user));
    return b.pos;
}

sf_count_t BytesRead(void* ptr, sf_count_t count, void* user) {
    Bytes& b = *static_cast<Bytes*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(BytesLength(user) - b.pos, 0, count);
    std::copy_n(b.data->data() + b.pos, n, static_cast<char*>(ptr));
    b.pos += n;
    return n;
}

sf_count_t BytesTell(void* user) {
    return static_cast<Bytes*>(user)->pos;
}

// Music that is a recording, decoded whole as the player decodes it (libsndfile's floats, a
// mono recording on both channels); false for anything libsndfile does not read (a module).
bool DecodeRecordingMusic(const std::vector<char>& file, Stereo* out) {
    SF_VIRTUAL_IO io{BytesLength, BytesSeek, BytesRead, nullptr, BytesTell};
    Bytes bytes{&file};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &bytes);
    if (sf == nullptr)
        return false;
    if (info.samplerate != kRate || info.channels < 1 || info.channels > 2) {
        std::fprintf(stderr, "a recording to judge is mono or stereo at %d Hz\n", kRate);
        std::exit(2);
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(sf, samples.data(), info.frames);
    sf_close(sf);
    const auto channels = static_cast<std::size_t>(info.channels);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max<sf_count_t>(got, 0)); ++i) {
        out->left.push_back(samples[i * channels]);
        out->right.push_back(samples[i * channels + channels - 1]);
    }
    return true;
}

// A fresh engine seeked to the section's first row renders what the player plays after a
// jump there, sample for sample: the player makes a fresh instance for every jump too. Only
// the section itself: with the music that follows it, a section would also match the next.
Stereo RenderSectionStereo(const std::vector<char>& file, int order) {
    if (Stereo whole; DecodeRecordingMusic(file, &whole)) {
        const auto frames =
            std::min(whole.Frames(), static_cast<std::size_t>(kReferenceSeconds * kRate));
        whole.left.resize(order == 0 ? frames : 0);
        whole.right.resize(order == 0 ? frames : 0);
        return whole;
    }
    double seconds = std::min(kReferenceSeconds, SectionSeconds(file, order));
    openmpt::module module(file);
    tunvane::musiclib::ApplyRenderSettings(module, true);
    module.set_position_order_row(order, 0);
    std::vector<float> stereo(static_cast<std::size_t>(seconds * kRate) * 2);
    std::size_t frames = stereo.size() / 2, done = 0;
    while (done < frames) {
        std::size_t got = module.read_interleaved_stereo(
            kRate, std::min<std::size_t>(4096, frames - done), stereo.data() + 2 * done);
        if (got == 0)
            break;
        done += got;
    }
    Stereo out;
    for (std::size_t i = 0; i < done; ++i) {
        out.left.push_back(stereo[2 * i]);
        out.right.push_back(stereo[2 * i + 1]);
    }
    return out;
}

Signal RenderSection(const std::vector<char>& file, int order) {
    Stereo stereo = RenderSectionStereo(file, order);
    std::size_t frames = stereo.Frames();
    Signal mono(frames);
    for (std::size_t i = 0; i < frames; ++i)
        mono[i] = 0.5 * (stereo.left[i] + stereo.right[i]);
    return mono;
}

// The step into frame i, the larger of the two channels'.
double StepAt(const Stereo& s, std::size_t i) {
    return std::max(std::abs(s.left[i] - s.left[i - 1]), std::abs(s.right[i] - s.right[i - 1]));
}

// Frames [from, to) clamped to the signal, the first frame having a neighbour before it.
std::pair<std::size_t, std::size_t> Clamp(const Stereo& s, std::ptrdiff_t from, std::ptrdiff_t to) {
    auto frames = static_cast<std::ptrdiff_t>(s.Frames());
    return {static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(from, 1, frames)),
            static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(to, 1, frames))};
}

double MaxStep(const Stereo& s, std::ptrdiff_t from, std::ptrdiff_t to) {
    auto [a, b] = Clamp(s, from, to);
    double most = 0.0;
    for (std::size_t i = a; i < b; ++i)
        most = std::max(most, StepAt(s, i));
    return most;
}

// The music's own steps beside a splice or an edge are taken over this much of it: a second
// holds the attacks of every beat, which stand well above most of its steps.
constexpr int kBesideMs = 1000;
// A stop's or a comeback's fade, next to the silence: the music's own steps in it are
// scaled down, a cut's is not.
constexpr int kEdgeMs = 5;

// How far ahead of a mark a monitor may have what a call after the mark changed: the sink's
// own rendering ahead and the recorder's buffer.
constexpr double kAheadSeconds = 0.03;

// Below -80 dB on both channels.
constexpr double kSilence = 1e-4;

bool SilentAt(const Stereo& s, std::size_t i) {
    return std::abs(s.left[i]) < kSilence && std::abs(s.right[i]) < kSilence;
}

std::size_t LongestSilence(const Stereo& s, std::ptrdiff_t from, std::ptrdiff_t to) {
    auto [a, b] = Clamp(s, from, to);
    std::size_t run = 0, longest = 0;
    for (std::size_t i = a; i < b; ++i) {
        run = SilentAt(s, i) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

double Ms(std::size_t frames) {
    return 1000.0 * static_cast<double>(frames) / kRate;
}

constexpr std::ptrdiff_t FramesOf(double ms) {
    return static_cast<std::ptrdiff_t>(ms * kRate / 1000.0);
}

double StepPercentile999(const std::vector<char>& file) {
    std::vector<double> steps;
    for (int order = 0; order < kSections; ++order) {
        Stereo section = RenderSectionStereo(file, order);
        for (std::size_t i = 1; i < section.Frames(); ++i) {
            steps.push_back(std::abs(section.left[i] - section.left[i - 1]));
            steps.push_back(std::abs(section.right[i] - section.right[i - 1]));
        }
    }
    if (steps.empty())
        return 0.0;
    auto at = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() * 999 / 1000);
    std::nth_element(steps.begin(), at, steps.end());
    return *at;
}

void Fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        double angle = 2.0 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& x : a)
            x /= static_cast<double>(n);
}

struct Match {
    double corr = 0.0;
    double lagSeconds = 0.0;
};

// The reference prepared once for windows of one length: its spectrum and the running
// energy that normalises each lag.
class Reference {
public:
    Reference(Signal signal, std::size_t windowLength)
        : m_signal(std::move(signal)), m_window(windowLength) {
        m_size = 1;
        while (m_size < m_signal.size() + m_window)
            m_size <<= 1;
        m_spectrum.assign(m_size, 0.0);
        std::copy(m_signal.begin(), m_signal.end(), m_spectrum.begin());
        Fft(m_spectrum, false);
        m_energy.assign(m_signal.size() + 1, 0.0);
        for (std::size_t i = 0; i < m_signal.size(); ++i)
            m_energy[i + 1] = m_energy[i] + m_signal[i] * m_signal[i];
    }

    // The normalised cross-correlation at the best lag (window inside the reference).
    Match Best(const Signal& window) const {
        double windowEnergy = 0.0;
        for (double v : window)
            windowEnergy += v * v;
        if (windowEnergy < 1e-9 || m_signal.size() < window.size())
            return {};
        std::vector<std::complex<double>> w(m_size, 0.0);
        std::copy(window.begin(), window.end(), w.begin());
        Fft(w, false);
        for (std::size_t i = 0; i < m_size; ++i)
            w[i] = m_spectrum[i] * std::conj(w[i]);
        Fft(w, true);
        Match best;
        for (std::size_t lag = 0; lag + window.size() <= m_signal.size(); ++lag) {
            double energy = m_energy[lag + window.size()] - m_energy[lag];
            if (energy < 1e-9)
                continue;
            double c = w[lag].real() / std::sqrt(windowEnergy * energy);
            if (c > best.corr)
                best = {c, static_cast<double>(lag) / kRate};
        }
        return best;
    }

private:
    Signal m_signal;
    std::size_t m_window;
    std::size_t m_size = 0;
    std::vector<std::complex<double>> m_spectrum;
    Signal m_energy;
};

int CommandMatch(int argc, char** argv) {
    if (argc < 6 || (argc - 4) % 2 != 0)
        return 2;
    std::vector<char> file = ReadFile(argv[2]);
    Signal recording = ReadRecording(argv[3]);
    std::vector<Signal> windows;
    for (int i = 4; i + 1 < argc; i += 2)
        windows.push_back(Window(recording, std::atof(argv[i]), std::atof(argv[i + 1])));
    std::size_t length = windows.front().size();
    for (const Signal& w : windows) {
        if (w.size() != length) {
            std::fprintf(stderr, "all windows must have the same length\n");
            return 2;
        }
    }
    std::vector<std::vector<Match>> matches(windows.size(), std::vector<Match>(kSections));
    for (int order = 0; order < kSections; ++order) {
        Reference reference(RenderSection(file, order), length);
        for (std::size_t i = 0; i < windows.size(); ++i)
            matches[i][order] = reference.Best(windows[i]);
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        int best = 0;
        for (int order = 1; order < kSections; ++order)
            if (matches[i][order].corr > matches[i][best].corr)
                best = order;
        double runnerUp = 0.0;
        for (int order = 0; order < kSections; ++order)
            if (order != best)
                runnerUp = std::max(runnerUp, matches[i][order].corr);
        std::printf("window %zu best %d corr %.3f lag %.3f runner_up %.3f\n", i, best,
                    matches[i][best].corr, matches[i][best].lagSeconds, runnerUp);
    }
    return 0;
}

int CommandLevel(int argc, char** argv) {
    if (argc != 5)
        return 2;
    Signal w = Window(ReadRecording(argv[2]), std::atof(argv[3]), std::atof(argv[4]));
    double sum = 0.0, peak = 0.0;
    for (double v : w) {
        sum += v * v;
        peak = std::max(peak, std::abs(v));
    }
    double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, w.size())));
    std::printf("rms %.1f peak %.5f\n", rms > 0 ? 20.0 * std::log10(rms) : -200.0, peak);
    return 0;
}

int CommandDistinct(int argc, char** argv) {
    if (argc != 4)
        return 2;
    std::vector<char> file = ReadFile(argv[2]);
    double length = std::atof(argv[3]);
    std::vector<Signal> sections;
    for (int order = 0; order < kSections; ++order)
        sections.push_back(RenderSection(file, order));
    auto window = static_cast<std::size_t>(length * kRate);
    for (int a = 0; a < kSections; ++a) {
        // A stretch from the start of section a, after its first notes have begun.
        Signal probe(sections[a].begin() + kRate / 4,
                     sections[a].begin() + kRate / 4 + static_cast<std::ptrdiff_t>(window));
        for (int b = 0; b < kSections; ++b) {
            if (a == b)
                continue;
            Reference reference(sections[b], window);
            std::printf("sections %d %d corr %.3f\n", a, b, reference.Best(probe).corr);
        }
    }
    return 0;
}

int CommandSteps(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::printf("p999 %.5f\n", StepPercentile999(ReadFile(argv[2])));
    return 0;
}

int CommandJump(int argc, char** argv) {
    if (argc != 7)
        return 2;
    std::vector<char> file = ReadFile(argv[2]);
    Stereo recording = ReadStereo(argv[3]);
    int order = std::atoi(argv[4]);
    double from = std::atof(argv[5]), length = std::atof(argv[6]);
    if (order < 0 || order >= kSections)
        return 2;
    Stereo section = RenderSectionStereo(file, order);
    // The section's first 0.3 s found in the stretch, sample-exact.
    constexpr std::size_t kHead = kRate * 3 / 10;
    if (section.Frames() < kHead)
        return 2;
    Signal head(kHead);
    for (std::size_t i = 0; i < kHead; ++i)
        head[i] = 0.5 * (section.left[i] + section.right[i]);
    from = std::max(0.0, from - kAheadSeconds);
    Signal mono = Window(ReadRecording(argv[3]), from, length + 0.3);
    Reference stretch(mono, kHead);
    Match found = stretch.Best(head);
    auto start = static_cast<std::ptrdiff_t>(std::max(0.0, from) * kRate) +
                 static_cast<std::ptrdiff_t>(std::lround(found.lagSeconds * kRate));
    // What is heard besides the new section from just before its start: the old music on
    // its way out (or its tails). A cut in it is a step the music does not have.
    Stereo rest;
    for (std::ptrdiff_t n = start - FramesOf(2); n < start + FramesOf(20); ++n) {
        if (n < 0 || n >= static_cast<std::ptrdiff_t>(recording.Frames()))
            continue;
        auto i = static_cast<std::size_t>(n);
        auto k = static_cast<std::size_t>(n - start);
        bool inSection = n >= start && k < section.Frames();
        rest.left.push_back(recording.left[i] - (inSection ? section.left[k] : 0.0));
        rest.right.push_back(recording.right[i] - (inSection ? section.right[k] : 0.0));
    }
    std::printf("jump %d at %.4f corr %.3f step %.5f head_step %.5f rest_step %.5f "
                "old_step %.5f silent_ms %.2f head_silent_ms %.2f\n",
                order, static_cast<double>(start) / kRate, found.corr,
                MaxStep(recording, start - FramesOf(20), start + FramesOf(20)),
                MaxStep(section, 1, FramesOf(20)),
                MaxStep(rest, 1, static_cast<std::ptrdiff_t>(rest.Frames())),
                MaxStep(recording, start - FramesOf(kBesideMs), start),
                Ms(LongestSilence(recording, start - FramesOf(30), start + FramesOf(30))),
                Ms(LongestSilence(section, 1, FramesOf(30))));
    return 0;
}

int CommandEdge(int argc, char** argv) {
    if (argc != 6)
        return 2;
    Stereo recording = ReadStereo(argv[2]);
    double from = std::atof(argv[3]), length = std::atof(argv[4]);
    std::string way = argv[5];
    if (way != "out" && way != "in")
        return 2;
    // The silence before a comeback may begin before FROM: a deep buffer refilled at once is
    // heard within a few milliseconds of the call, and a monitor that shows what its sink
    // rendered ahead may have it a little before the mark.
    const double lookBack = way == "in" ? 0.5 : 0.0;
    auto [a, b] = Clamp(recording, static_cast<std::ptrdiff_t>((from - lookBack) * kRate),
                        static_cast<std::ptrdiff_t>((from + length) * kRate));
    const auto first = static_cast<std::size_t>(std::max(0.0, from - kAheadSeconds) * kRate);
    // Silence is a run of 20 ms below -80 dB: a fade's own quiet end, not a zero crossing.
    const auto quiet = static_cast<std::size_t>(FramesOf(20));
    std::size_t run = 0;
    for (std::size_t i = a; i < b; ++i) {
        run = SilentAt(recording, i) ? run + 1 : 0;
        if (run < quiet)
            continue;
        auto begin = static_cast<std::ptrdiff_t>(i + 1 - run);
        if (way == "out") {
            std::printf("edge out at %.4f step %.5f music_step %.5f\n",
                        static_cast<double>(begin) / kRate,
                        MaxStep(recording, begin - FramesOf(kEdgeMs), begin + 1),
                        MaxStep(recording, begin - FramesOf(kEdgeMs + kBesideMs),
                                begin - FramesOf(kEdgeMs)));
            return 0;
        }
        std::size_t end = i + 1;
        while (end < recording.Frames() && SilentAt(recording, end))
            ++end;
        if (end < first) {
            // Sound before the call: not the comeback this looks for.
            run = 0;
            i = end;
            continue;
        }
        if (end < recording.Frames()) {
            auto at = static_cast<std::ptrdiff_t>(end);
            std::printf(
                "edge in at %.4f step %.5f music_step %.5f\n", static_cast<double>(at) / kRate,
                MaxStep(recording, at, at + FramesOf(kEdgeMs)),
                MaxStep(recording, at + FramesOf(kEdgeMs), at + FramesOf(kEdgeMs + kBesideMs)));
            return 0;
        }
        break;
    }
    std::printf("edge %s none\n", way.c_str());
    return 0;
}

void Put(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int CommandWav(int argc, char** argv) {
    if (argc != 4)
        return 2;
    std::vector<char> raw = ReadFile(argv[2]);
    raw.resize(raw.size() / 4 * 4);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    auto size = static_cast<std::uint32_t>(raw.size());
    out.write("RIFF", 4);
    Put(out, 36 + size, 4);
    out.write("WAVEfmt ", 8);
    Put(out, 16, 4);
    Put(out, 1, 2); // PCM
    Put(out, 2, 2);
    Put(out, kRate, 4);
    Put(out, kRate * 4, 4);
    Put(out, 4, 2);
    Put(out, 16, 2);
    out.write("data", 4);
    Put(out, size, 4);
    out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    return out ? 0 : 1;
}

int CommandDuration(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::vector<char> file = ReadFile(argv[2]);
    openmpt::module module(file);
    std::printf("duration %.3f\n", module.get_duration_seconds());
    return 0;
}

int CommandSteady(int argc, char** argv) {
    if (argc != 8)
        return 2;
    std::vector<char> file = ReadFile(argv[2]);
    Stereo recording = ReadStereo(argv[3]);
    const int order = std::atoi(argv[4]);
    const double search = std::atof(argv[5]), from = std::atof(argv[6]), to = std::atof(argv[7]);
    if (order < 0 || order >= kSections || to <= from)
        return 2;
    // The section's head, found as the jump command finds it.
    Stereo head = RenderSectionStereo(file, order);
    constexpr std::size_t kHead = kRate * 3 / 10;
    if (head.Frames() < kHead)
        return 2;
    Signal headMono(kHead);
    for (std::size_t i = 0; i < kHead; ++i)
        headMono[i] = 0.5 * (head.left[i] + head.right[i]);
    const double searchFrom = std::max(0.0, search - kAheadSeconds);
    const double searchLength =
        std::min(4.0, static_cast<double>(recording.Frames()) / kRate - searchFrom - 0.31);
    Signal mono = Window(ReadRecording(argv[3]), searchFrom, searchLength + 0.3);
    Reference stretch(mono, kHead);
    Match found = stretch.Best(headMono);
    const auto start = static_cast<std::ptrdiff_t>(searchFrom * kRate) +
                       static_cast<std::ptrdiff_t>(std::lround(found.lagSeconds * kRate));
    // The player's own rendering from there on: the loop flag's repeat, read in its blocks.
    const auto end = std::min(static_cast<std::ptrdiff_t>(to * kRate),
                              static_cast<std::ptrdiff_t>(recording.Frames()));
    const std::size_t frames = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, end - start));
    openmpt::module module(file);
    tunvane::musiclib::ApplyRenderSettings(module, true);
    module.set_position_order_row(order, 0);
    std::vector<float> rendered(frames * 2);
    const std::size_t got = tunvane::musiclib::ReadBlocks(module, kRate, frames, rendered.data());
    const auto first = std::max(static_cast<std::ptrdiff_t>(from * kRate), start + FramesOf(50));
    double peak = 0.0;
    std::ptrdiff_t off = -1;
    for (std::ptrdiff_t n = first; n < end; ++n) {
        const auto k = static_cast<std::size_t>(n - start);
        if (k >= got)
            break;
        const auto i = static_cast<std::size_t>(n);
        const double d = std::max(std::abs(recording.left[i] - rendered[2 * k]),
                                  std::abs(recording.right[i] - rendered[2 * k + 1]));
        peak = std::max(peak, d);
        if (off < 0 && d > 0.02)
            off = n;
    }
    std::printf("steady %d at %.4f corr %.3f peak %.5f first_off ", order,
                static_cast<double>(start) / kRate, found.corr, peak);
    if (off < 0) {
        std::printf("none\n");
        return 0;
    }
    std::printf("%.4f", static_cast<double>(off) / kRate);
    // What kind of departure: how long the sink was silent from there, and where in the
    // music what it played next lies (a lag: music lost, or played twice).
    std::ptrdiff_t quiet = off;
    while (quiet < end && std::abs(recording.left[static_cast<std::size_t>(quiet)]) < 1e-4 &&
           std::abs(recording.right[static_cast<std::size_t>(quiet)]) < 1e-4)
        ++quiet;
    const std::ptrdiff_t probeAt = quiet + FramesOf(5), probeLen = FramesOf(50);
    double bestPeak = 1e9;
    std::ptrdiff_t bestLag = 0;
    for (std::ptrdiff_t lag = -FramesOf(500); lag <= FramesOf(500); ++lag) {
        const std::ptrdiff_t k0 = probeAt - start + lag;
        if (k0 < 0 || k0 + probeLen > static_cast<std::ptrdiff_t>(got) || probeAt + probeLen > end)
            continue;
        double p = 0.0;
        for (std::ptrdiff_t i = 0; i < probeLen && p < bestPeak; ++i) {
            const auto r = static_cast<std::size_t>(probeAt + i);
            const auto k = static_cast<std::size_t>(k0 + i);
            p = std::max({p, std::abs(recording.left[r] - rendered[2 * k]),
                          std::abs(recording.right[r] - rendered[2 * k + 1])});
        }
        if (p < bestPeak) {
            bestPeak = p;
            bestLag = lag;
        }
    }
    std::printf(" silent_ms %.1f then_lag_ms %.2f then_peak %.5f\n",
                static_cast<double>(quiet - off) * 1000.0 / kRate,
                static_cast<double>(bestLag) * 1000.0 / kRate, bestPeak);
    return 0;
}

int CommandDropouts(int argc, char** argv) {
    if (argc != 3 && argc != 5)
        return 2;
    Stereo recording = ReadStereo(argv[2]);
    std::size_t start = 0;
    std::size_t end = recording.Frames();
    if (argc == 5) {
        start = std::min(end, static_cast<std::size_t>(std::max(0.0, std::atof(argv[3])) * kRate));
        end = std::min(end,
                       start + static_cast<std::size_t>(std::max(0.0, std::atof(argv[4])) * kRate));
    } else {
        std::size_t i = 0;
        while (i < end && SilentAt(recording, i))
            ++i;
        start = std::min(end, i + kRate / 2);
    }
    std::size_t count = 0, longest = 0, run = 0;
    std::ptrdiff_t longestAt = -1;
    for (std::size_t i = start; i < end; ++i) {
        if (SilentAt(recording, i)) {
            ++run;
            continue;
        }
        if (run >= static_cast<std::size_t>(FramesOf(1))) {
            ++count;
            if (run > longest) {
                longest = run;
                longestAt = static_cast<std::ptrdiff_t>(i - run);
            }
        }
        run = 0;
    }
    std::printf("dropouts %zu longest_ms %.1f heard_s %.1f longest_at %.3f\n", count, Ms(longest),
                static_cast<double>(end - start) / kRate,
                longestAt < 0 ? -1.0 : static_cast<double>(longestAt) / kRate);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    int rc = 2;
    try {
        if (command == "match")
            rc = CommandMatch(argc, argv);
        else if (command == "level")
            rc = CommandLevel(argc, argv);
        else if (command == "distinct")
            rc = CommandDistinct(argc, argv);
        else if (command == "wav")
            rc = CommandWav(argc, argv);
        else if (command == "steps")
            rc = CommandSteps(argc, argv);
        else if (command == "jump")
            rc = CommandJump(argc, argv);
        else if (command == "edge")
            rc = CommandEdge(argc, argv);
        else if (command == "duration")
            rc = CommandDuration(argc, argv);
        else if (command == "steady")
            rc = CommandSteady(argc, argv);
        else if (command == "dropouts")
            rc = CommandDropouts(argc, argv);
    } catch (const openmpt::exception& e) {
        std::fprintf(stderr, "libopenmpt: %s\n", e.what());
        return 1;
    }
    if (rc == 2)
        std::fprintf(stderr, "usage: see the banner of audio_probe.cpp\n");
    return rc;
}
