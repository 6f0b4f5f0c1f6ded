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
//
// A recording is raw interleaved s16le stereo at 44100 Hz, as parec writes it.
#include "platform/musiclib/render_settings.h"

#include <libopenmpt/libopenmpt.hpp>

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

// A fresh engine seeked to the section's first row renders what the player plays after a
// jump there, sample for sample: the player makes a fresh instance for every jump too. Only
// the section itself: with the music that follows it, a section would also match the next.
Signal RenderSection(const std::vector<char>& file, int order) {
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
    Signal mono(frames);
    for (std::size_t i = 0; i < frames; ++i)
        mono[i] = 0.5 * (stereo[2 * i] + stereo[2 * i + 1]);
    return mono;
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
    } catch (const openmpt::exception& e) {
        std::fprintf(stderr, "libopenmpt: %s\n", e.what());
        return 1;
    }
    if (rc == 2)
        std::fprintf(stderr, "usage: see the banner of audio_probe.cpp\n");
    return rc;
}
