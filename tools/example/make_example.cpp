// Writes the example music: an Impulse Tracker module in a UMX package, with six sections
// (orders 0..5) that differ in tempo, instruments and key, played by samples synthesised here.
//
//   tunvane_example OUT.umx
//
// The output depends on nothing but this file and the module writer, so the committed copy
// in examples/ can be checked byte for byte against a fresh one.
#include "modwriter/modwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace mw = tunvane::modwriter;

namespace {

// Each looped waveform is one period of this many frames; the sample rate is chosen so
// that a period is exactly middle C at C-5.
constexpr int kPeriod = 64;
constexpr double kMiddleC = 261.6256;
constexpr std::uint32_t kRate = static_cast<std::uint32_t>(kPeriod * kMiddleC + 0.5);

// A deterministic generator: the same bytes on every machine and compiler.
class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : m_state(seed) {}
    std::uint32_t Next() {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }
    double Uniform() { return static_cast<double>(Next() & 0xFFFF) / 65536.0; }
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

private:
    std::uint32_t m_state;
};

std::int16_t Clip(double v) {
    double scaled = std::round(v * 32767.0);
    if (scaled > 32767.0)
        scaled = 32767.0;
    if (scaled < -32767.0)
        scaled = -32767.0;
    return static_cast<std::int16_t>(scaled);
}

// One period of a waveform made of harmonics, amplitude normalised to `peak`.
std::vector<double> Period(const std::vector<double>& harmonics, double peak) {
    std::vector<double> wave(kPeriod);
    double max = 0.0;
    for (int i = 0; i < kPeriod; ++i) {
        double phase = 2.0 * std::numbers::pi * i / kPeriod;
        double v = 0.0;
        for (std::size_t h = 0; h < harmonics.size(); ++h)
            v += harmonics[h] * std::sin(phase * static_cast<double>(h + 1));
        wave[i] = v;
        max = std::max(max, std::abs(v));
    }
    for (double& v : wave)
        v *= peak / max;
    return wave;
}

// A sustained instrument: an attack of `attackPeriods` rising periods, then one period that
// loops for as long as the note lasts.
mw::Sample Sustained(const std::string& name, const std::vector<double>& harmonics,
                     int attackPeriods) {
    std::vector<double> wave = Period(harmonics, 0.9);
    mw::Sample s;
    s.name = name;
    s.c5speed = kRate;
    for (int p = 0; p <= attackPeriods; ++p) {
        double gain =
            attackPeriods == 0 ? 1.0 : std::min(1.0, static_cast<double>(p) / attackPeriods);
        for (double v : wave)
            s.data.push_back(Clip(v * gain));
    }
    s.loopStart = static_cast<std::uint32_t>(attackPeriods * kPeriod);
    s.loopEnd = static_cast<std::uint32_t>(s.data.size());
    return s;
}

// A struck instrument: rendered in full with its decay, not looped.
template <typename Voice> mw::Sample Struck(const std::string& name, double seconds, Voice voice) {
    mw::Sample s;
    s.name = name;
    s.c5speed = kRate;
    int frames = static_cast<int>(seconds * kRate);
    for (int i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / kRate;
        // A short fade at the end so that the sample never stops on a click.
        double tail = std::min(1.0, static_cast<double>(frames - i) / 256.0);
        s.data.push_back(Clip(voice(t) * tail));
    }
    return s;
}

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Instruments, by sample number (1-based, as the patterns use them).
enum Instrument : std::uint8_t {
    kPad = 1,
    kBell,
    kPluck,
    kBass,
    kLead,
    kKick,
    kSnare,
    kMarimba,
};

std::vector<mw::Sample> MakeSamples() {
    std::vector<mw::Sample> samples;
    samples.push_back(Sustained("soft pad", {1.0, 0.35, 0.2, 0.0, 0.08}, 40));
    samples.push_back(Struck("glass bell", 1.4, [](double t) {
        // Two-operator FM with an inharmonic ratio: a bell.
        double env = std::exp(-t * 3.0);
        double mod = 2.2 * std::exp(-t * 4.0) * std::sin(kTwoPi * kMiddleC * 3.5 * t);
        return 0.85 * env * std::sin(kTwoPi * kMiddleC * t + mod);
    }));
    {
        // Karplus-Strong: a noise burst in a delay line of one period, averaged as it loops.
        Lcg rng(7);
        std::vector<double> line(kPeriod);
        for (double& v : line)
            v = rng.Uniform() * 2.0 - 1.0;
        std::size_t at = 0;
        samples.push_back(Struck("nylon pluck", 0.9, [&line, &at](double) {
            std::size_t next = (at + 1) % line.size();
            double out = line[at];
            line[at] = 0.996 * 0.5 * (line[at] + line[next]);
            at = next;
            return 0.8 * out;
        }));
    }
    samples.push_back(Sustained("saw bass", {1.0, 0.5, 0.33, 0.25, 0.2, 0.16, 0.14, 0.12}, 2));
    samples.push_back(
        Sustained("square lead", {1.0, 0.0, 0.33, 0.0, 0.2, 0.0, 0.14, 0.0, 0.11}, 1));
    samples.push_back(Struck("kick", 0.35, [](double t) {
        // A falling sine: 150 Hz down to 45 Hz (as heard at C-5).
        double phase = kTwoPi * (45.0 * t + (105.0 / 30.0) * (1.0 - std::exp(-30.0 * t)));
        return 0.95 * std::exp(-t * 9.0) * std::sin(phase);
    }));
    {
        Lcg rng(11);
        samples.push_back(Struck("snare", 0.25, [&rng](double t) {
            double noise = rng.Uniform() * 2.0 - 1.0;
            double body = std::sin(kTwoPi * 190.0 * t);
            return std::exp(-t * 18.0) * (0.7 * noise + 0.3 * body);
        }));
    }
    samples.push_back(Struck("marimba", 0.7, [](double t) {
        double env = std::exp(-t * 7.0);
        return 0.85 * env *
               (std::sin(kTwoPi * kMiddleC * t) +
                0.4 * std::exp(-t * 30.0) * std::sin(kTwoPi * kMiddleC * 4.0 * t));
    }));
    return samples;
}

// Notes of a scale from its root (OpenMPT note numbers) and its steps in semitones.
struct Scale {
    int root;
    std::vector<int> steps;
    int Note(int degree) const {
        int size = static_cast<int>(steps.size());
        int octave = degree >= 0 ? degree / size : -((-degree + size - 1) / size);
        int index = degree - octave * size;
        return root + 12 * octave + steps[index];
    }
};

const std::vector<int> kMajor = {0, 2, 4, 5, 7, 9, 11};
const std::vector<int> kMinor = {0, 2, 3, 5, 7, 8, 10};

constexpr int C(int octave) {
    return 1 + 12 * octave;
}

mw::Cell Play(int note, std::uint8_t instrument, int volume) {
    mw::Cell c;
    c.note = static_cast<std::uint8_t>(note);
    c.instrument = instrument;
    c.volume = volume;
    return c;
}

mw::Cell Cut() {
    mw::Cell c;
    c.note = mw::kNoteCut;
    return c;
}

// Sets the section's own speed and tempo on its first row, so that a jump to it plays at
// its pace whatever played before.
void Pace(mw::Pattern& p, int speed, int tempo) {
    p.At(0, 6).effect = mw::Effect::Speed;
    p.At(0, 6).param = static_cast<std::uint8_t>(speed);
    p.At(0, 7).effect = mw::Effect::Tempo;
    p.At(0, 7).param = static_cast<std::uint8_t>(tempo);
}

// A melody that wanders over the scale without repeating itself, so that any second of a
// section is unlike any other second of it.
void Melody(mw::Pattern& p, int channel, const Scale& scale, std::uint8_t instrument, int every,
            int volume, std::uint32_t seed, int low, int high) {
    Lcg rng(seed);
    int degree = (low + high) / 2;
    for (int row = 0; row < p.rows; row += every) {
        degree += rng.Below(5) - 2;
        if (degree < low)
            degree = low + 1;
        if (degree > high)
            degree = high - 1;
        int jitter = rng.Below(3) == 0 ? every / 2 : 0;
        int at = std::min(p.rows - 1, row + jitter);
        p.At(at, channel) = Play(scale.Note(degree), instrument, volume - rng.Below(8));
    }
}

// Held chords on channels 0..2: the triads on the given degrees, each `length` rows.
void Chords(mw::Pattern& p, const Scale& scale, std::uint8_t instrument,
            const std::vector<int>& degrees, int length, int volume) {
    for (std::size_t i = 0; i < degrees.size(); ++i) {
        int row = static_cast<int>(i) * length;
        if (row >= p.rows)
            break;
        for (int voice = 0; voice < 3; ++voice)
            p.At(row, voice) = Play(scale.Note(degrees[i] + 2 * voice), instrument, volume);
    }
}

mw::Module MakeModule() {
    mw::Module m;
    m.title = "Tunvane Example";
    m.channels = 8;
    m.speed = 6;
    m.tempo = 100;
    m.samples = MakeSamples();

    // 0 Ambient: slow pad chords in C major under a sparse bell melody.
    {
        mw::Pattern& p = m.patterns.emplace_back(32, m.channels);
        Scale scale{C(4), kMajor};
        Pace(p, 6, 80);
        Chords(p, scale, kPad, {0, 5, 3, 4}, 8, 40);
        Melody(p, 3, Scale{C(5), kMajor}, kBell, 3, 48, 101, 0, 9);
    }
    // 1 Death: a low saw drone in D minor, falling, with heavy far-apart hits.
    {
        mw::Pattern& p = m.patterns.emplace_back(16, m.channels);
        Scale scale{C(3) + 2, kMinor};
        Pace(p, 8, 70);
        for (int row = 0; row < p.rows; row += 4)
            p.At(row, 0) = Play(scale.Note(7 - row / 4), kBass, 60);
        p.At(0, 1) = Play(scale.Note(0), kPad, 50);
        p.At(8, 1) = Play(scale.Note(-2), kPad, 50);
        for (int row = 0; row < p.rows; row += 4)
            p.At(row, 4) = Play(C(5), kKick, 64);
        p.At(6, 5) = Play(C(5) - 5, kSnare, 48);
        p.At(14, 5) = Play(C(5) - 7, kSnare, 56);
        Melody(p, 3, Scale{C(4) + 2, kMinor}, kBell, 2, 36, 202, 0, 5);
    }
    // 2 Ambient #2: pluck arpeggios in F major over a pad an octave below the first one.
    {
        mw::Pattern& p = m.patterns.emplace_back(32, m.channels);
        Scale scale{C(3) + 5, kMajor};
        Pace(p, 6, 90);
        Chords(p, scale, kPad, {0, 3, 1, 5}, 8, 20);
        Melody(p, 3, Scale{C(5) + 5, kMajor}, kPluck, 1, 64, 303, 0, 10);
    }
    // 3 Combat: fast square lead in E minor, driving bass, kick and snare.
    {
        mw::Pattern& p = m.patterns.emplace_back(64, m.channels);
        Scale scale{C(3) + 4, kMinor};
        Pace(p, 3, 150);
        for (int row = 0; row < p.rows; row += 2)
            p.At(row, 0) = Play(scale.Note((row / 8) % 2 == 0 ? 0
                                           : (row / 16) % 2   ? 5
                                                              : 3),
                                kBass, row % 4 == 0 ? 60 : 44);
        for (int row = 0; row < p.rows; row += 8)
            p.At(row, 4) = Play(C(5), kKick, 64);
        for (int row = 4; row < p.rows; row += 8)
            p.At(row, 5) = Play(C(5), kSnare, 60);
        Melody(p, 3, Scale{C(5) + 4, kMinor}, kLead, 2, 40, 404, 0, 9);
    }
    // 4 Conversation: a marimba and a pluck answering each other in G major.
    {
        mw::Pattern& p = m.patterns.emplace_back(32, m.channels);
        Scale scale{C(5) + 7, kMajor};
        Pace(p, 6, 110);
        Lcg rng(505);
        for (int row = 0; row < p.rows; ++row) {
            bool marimba = (row / 4) % 2 == 0;
            if (rng.Below(3) == 0)
                continue;
            int degree = rng.Below(8) - (marimba ? 0 : 3);
            p.At(row, marimba ? 3 : 2) =
                Play(scale.Note(degree), marimba ? kMarimba : kPluck, marimba ? 60 : 48);
        }
    }
    // 5 Outro: slow bells falling in A-flat major over a last pad chord, then quiet.
    {
        mw::Pattern& p = m.patterns.emplace_back(24, m.channels);
        Scale scale{C(4) + 8, kMajor};
        Pace(p, 6, 60);
        Chords(p, scale, kPad, {0}, 24, 36);
        for (int row = 0; row < 20; row += 2)
            p.At(row, 3) = Play(Scale{C(5) + 8, kMajor}.Note(9 - row / 2), kBell, 54 - row);
        for (int voice = 0; voice < 3; ++voice)
            p.At(22, voice) = Cut();
    }
    m.orders = {0, 1, 2, 3, 4, 5};
    return m;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.umx\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> module = mw::Write(MakeModule(), mw::Format::IT);
    mw::UmxOptions options;
    options.objectName = "TunvaneExample";
    std::vector<std::uint8_t> package = mw::WrapUmx(module, mw::Format::IT, 69, options);

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
