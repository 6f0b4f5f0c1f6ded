// CPU time to render ten minutes of music through the library's own mix (the code the device
// callback runs) against libopenmpt's read_interleaved_stereo on the same module with the same
// settings. Each case runs as pairs, library and reference one after the other (the order
// alternating), each timed by the process CPU clock (the library builds its jump instances on a
// worker thread); the figure is the median of the per-pair ratios.
#include "fixtures.h"
#include "measure.h"
#include "report.h"

#include "platform/musiclib/musiclib_testing.h"

#include <benchmark/benchmark.h>
#include <libopenmpt/libopenmpt.hpp>
#include <libopenmpt/libopenmpt_ext.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kFreq = 44100;
constexpr DWORD kBuffer = 1024; // frames per device callback
constexpr double kJumpSeconds = 3.5;
// The library's tail: its notes ring this long, then fade out over the second.
constexpr double kTailSeconds = 3.0;
constexpr double kTailFadeSeconds = 0.05;

double EnvNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

std::uint64_t RenderFrames() {
    return std::uint64_t(EnvNumber("BENCH_RENDER_SECONDS", 600) * kFreq);
}

// The level of what was rendered, so that a row that timed silence shows it: the squared
// samples of every 16th buffer (a sample of the whole render that costs the timing nothing
// measurable) and their count.
struct Level {
    double squares = 0;
    std::uint64_t samples = 0, calls = 0, buffers = 0, silent = 0;
    // Jumps asked, and of them the ones that had landed by the first pull after them.
    unsigned jumps = 0, landed = 0;
    void Add(const std::vector<float>& buf) {
        if (calls++ % 16)
            return;
        double sum = 0;
        for (float v : buf)
            sum += double(v) * v;
        squares += sum;
        samples += buf.size();
        ++buffers;
        // Below -80 dBFS: digital silence, or as good as.
        if (sum < 1e-8 * double(buf.size()))
            ++silent;
    }
    double Dbfs() const {
        return samples && squares > 0 ? 10 * std::log10(squares / double(samples)) : -200;
    }
    double SilentPercent() const { return buffers ? 100.0 * double(silent) / double(buffers) : 0; }
};

// Whether the jump made last has landed: none waits for a spare any more.
void NoteLanded(Level* level) {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    if (!c.jumpPending)
        ++level->landed;
}

// The render runs far faster than real time, and the worker builds each spare in wall time:
// each jump waits (sleeping, at no CPU) for the spare the last one asked for, so that every
// jump lands as the reference's does. False when none came in time.
bool WaitForSpare() {
    for (int i = 0; i < 5000 && !BASSMOD_TestSpareReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return BASSMOD_TestSpareReady() != FALSE;
}

// The tail instance is mixed only if the jump is made while playing and without note reset.
// Returns the render's thread CPU seconds, or -1 when the music does not load.
double Library(const std::vector<std::uint8_t>* bytes, bool jumps, Level* level) {
    std::vector<float> buf(2 * kBuffer);
    double cpu = -1;
    {
        BASSMOD_Free();
        BASSMOD_TestInitOffline(kFreq, kBuffer);
        DWORD flags = BASS_MUSIC_LOOP | (jumps ? 0 : BASS_MUSIC_POSRESET);
        if (!BASSMOD_MusicLoad(TRUE, bytes->data(), 0, DWORD(bytes->size()), flags)) {
            BASSMOD_Free();
            return -1;
        }
        BASSMOD_MusicPlay();
        const double c0 = bench::ProcessCpuSeconds();
        const std::uint64_t total = RenderFrames();
        const std::uint64_t jumpEvery = std::uint64_t(kJumpSeconds * kFreq);
        std::uint64_t nextJump = jumpEvery;
        DWORD order = 0;
        for (std::uint64_t done = 0; done < total; done += kBuffer) {
            if (jumps && done >= nextJump) {
                nextJump += jumpEvery;
                order = (order + 1) % 6;
                WaitForSpare();
                BASSMOD_MusicStop();
                BASSMOD_MusicSetPosition(order);
                BASSMOD_MusicPlay();
                ++level->jumps;
                // Landed by the first pull after it, as the reference's fresh module is.
                BASSMOD_TestRender(buf.data(), kBuffer);
                NoteLanded(level);
                level->Add(buf);
                continue;
            }
            BASSMOD_TestRender(buf.data(), kBuffer);
            level->Add(buf);
        }
        benchmark::DoNotOptimize(buf.data());
        cpu = bench::ProcessCpuSeconds() - c0;
    }
    BASSMOD_Free();
    return cpu;
}

struct Voice {
    std::unique_ptr<openmpt::module_ext> m;
    std::uint64_t left = 0; // tail frames left; 0 for the current instance
};

std::unique_ptr<openmpt::module_ext> Fresh(const std::vector<std::uint8_t>& bytes, DWORD order) {
    auto m = std::make_unique<openmpt::module_ext>(bytes);
    tunvane::musiclib::ApplyRenderSettings(*m, true);
    if (order)
        m->set_position_order_row(order, 0);
    return m;
}

// The same schedule by hand: a fresh module per jump, the old one rendered on as the library's
// tail is (its clock stopped, so that only the notes sounding ring on, released over the ring
// time as (left / ring)^3 and then faded out) and summed in. The work and the level then match
// the library's, whose own tails also stop a note where the new music starts one.
double Raw(const std::vector<std::uint8_t>* bytes, bool jumps, Level* level) {
    std::vector<float> buf(2 * kBuffer), tailBuf(2 * kBuffer);
    const std::uint64_t ringFrames = std::uint64_t(kTailSeconds * kFreq);
    const std::uint64_t fadeFrames = std::uint64_t(kTailFadeSeconds * kFreq);
    const std::uint64_t tailFrames = ringFrames + fadeFrames;
    double cpu = -1;
    {
        Voice cur{Fresh(*bytes, 0)};
        std::vector<Voice> tails;
        const double c0 = bench::ProcessCpuSeconds();
        const std::uint64_t total = RenderFrames();
        const std::uint64_t jumpEvery = std::uint64_t(kJumpSeconds * kFreq);
        std::uint64_t nextJump = jumpEvery;
        DWORD order = 0;
        for (std::uint64_t done = 0; done < total; done += kBuffer) {
            if (jumps && done >= nextJump) {
                nextJump += jumpEvery;
                order = (order + 1) % 6;
                auto* clock = static_cast<openmpt::ext::interactive*>(
                    cur.m->get_interface(openmpt::ext::interactive_id));
                clock->set_current_speed(65535);
                clock->set_tempo_factor(1.0 / 65536.0);
                tails.push_back({std::move(cur.m), tailFrames});
                cur.m = Fresh(*bytes, order);
            }
            cur.m->read_interleaved_stereo(kFreq, kBuffer, buf.data());
            for (auto& t : tails) {
                t.m->read_interleaved_stereo(kFreq, kBuffer, tailBuf.data());
                for (size_t i = 0; i < kBuffer && t.left > 0; ++i, --t.left) {
                    float g = 0;
                    if (t.left > fadeFrames) {
                        const float x = float(t.left - fadeFrames) / float(ringFrames);
                        g = x * x * x;
                    }
                    buf[2 * i] += tailBuf[2 * i] * g;
                    buf[2 * i + 1] += tailBuf[2 * i + 1] * g;
                }
            }
            std::erase_if(tails, [](const Voice& t) { return t.left == 0; });
            level->Add(buf);
            benchmark::DoNotOptimize(buf.data());
        }
        cpu = bench::ProcessCpuSeconds() - c0;
    }
    return cpu;
}

} // namespace

int main(int argc, char** argv) {
    const char* sourceDir = argc > 1 ? argv[1] : ".";
    std::vector<bench::Music> music = bench::FormatFixtures();
    music.push_back(bench::Example(sourceDir));
    const int pairs = int(EnvNumber("BENCH_PAIRS", 11));
    const double minutes = EnvNumber("BENCH_RENDER_SECONDS", 600) / 60;
    char span[32];
    std::snprintf(span, sizeof span, "%g min", minutes);
    for (const auto& m : music) {
        for (bool jumps : {false, true}) {
            std::vector<double> lib, raw;
            Level libLevel, rawLevel;
            for (int i = 0; i < pairs; ++i) {
                double a = -1, b = -1;
                if (i % 2 == 0) {
                    a = Library(&m.bytes, jumps, &libLevel);
                    b = Raw(&m.bytes, jumps, &rawLevel);
                } else {
                    b = Raw(&m.bytes, jumps, &rawLevel);
                    a = Library(&m.bytes, jumps, &libLevel);
                }
                if (a < 0)
                    break;
                lib.push_back(a);
                raw.push_back(b);
            }
            std::string figure =
                std::string("render ") + span + " " + m.name + (jumps ? " +no-reset jumps" : "");
            if (lib.empty()) {
                std::printf("%-44s skipped: the music does not load\n", figure.c_str());
                continue;
            }
            // A mix that falls silent, or jumps that do not land, cost less than the music the
            // reference renders: the level and the jumps say what was timed, and a row whose two
            // sides did unequal work misses whatever its ratio.
            constexpr double kLevelToleranceDb = 0.5;
            const double levelOff = libLevel.Dbfs() - rawLevel.Dbfs();
            const bool unequal = jumps && (libLevel.landed != libLevel.jumps ||
                                           std::fabs(levelOff) > kLevelToleranceDb);
            char note[200], landed[80] = "";
            if (jumps)
                std::snprintf(landed, sizeof landed, ", %u of %u jumps landed, %+.2f dB%s",
                              libLevel.landed, libLevel.jumps, levelOff,
                              unequal ? " (unequal work)" : "");
            std::snprintf(
                note, sizeof note,
                "RMS %.1f dBFS, %.0f %% of buffers silent%s; reference %.1f dBFS, %.0f %%",
                libLevel.Dbfs(), libLevel.SilentPercent(), landed, rawLevel.Dbfs(),
                rawLevel.SilentPercent());
            bench::PairLine(figure, lib, "s",
                            jumps ? "raw libopenmpt, 2 modules" : "raw libopenmpt", raw, 1.02,
                            bench::Goal::AtMost, note, unequal);
        }
    }
    return 0;
}
