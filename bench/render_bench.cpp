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

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kFreq = 44100;
constexpr DWORD kBuffer = 1024; // frames per device callback
constexpr double kJumpSeconds = 3.5;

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
    // Jumps made, and of them the ones no longer waiting when the next was made (or at the end).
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

// Whether the jump made last has landed (none waits for a spare any more).
void NoteLanded(Level* level) {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    if (level->jumps > level->landed && !c.jumpPending)
        ++level->landed;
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
                NoteLanded(level);
                BASSMOD_MusicStop();
                BASSMOD_MusicSetPosition(order);
                BASSMOD_MusicPlay();
                ++level->jumps;
            }
            BASSMOD_TestRender(buf.data(), kBuffer);
            level->Add(buf);
        }
        NoteLanded(level);
        benchmark::DoNotOptimize(buf.data());
        cpu = bench::ProcessCpuSeconds() - c0;
    }
    BASSMOD_Free();
    return cpu;
}

struct Voice {
    std::unique_ptr<openmpt::module> m;
    std::uint64_t left = 0; // tail frames left; 0 for the current instance
};

std::unique_ptr<openmpt::module> Fresh(const std::vector<std::uint8_t>& bytes, DWORD order) {
    auto m = std::make_unique<openmpt::module>(bytes);
    tunvane::musiclib::ApplyRenderSettings(*m, true);
    if (order)
        m->set_position_order_row(order, 0);
    return m;
}

// The same schedule by hand: a fresh module per jump, the old one rendered on for the
// library's tail length and summed in.
double Raw(const std::vector<std::uint8_t>* bytes, bool jumps, Level* level) {
    std::vector<float> buf(2 * kBuffer), tailBuf(2 * kBuffer);
    const std::uint64_t tailFrames = std::uint64_t(3.05 * kFreq);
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
                tails.push_back({std::move(cur.m), tailFrames});
                cur.m = Fresh(*bytes, order);
            }
            cur.m->read_interleaved_stereo(kFreq, kBuffer, buf.data());
            for (auto& t : tails) {
                t.m->read_interleaved_stereo(kFreq, kBuffer, tailBuf.data());
                for (size_t i = 0; i < buf.size(); ++i)
                    buf[i] += tailBuf[i];
                t.left = t.left > kBuffer ? t.left - kBuffer : 0;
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
            // A mix that falls silent costs less than music: the level says what was timed.
            char note[160], landed[48] = "";
            if (jumps)
                std::snprintf(landed, sizeof landed, ", %u of %u jumps landed", libLevel.landed,
                              libLevel.jumps);
            std::snprintf(
                note, sizeof note,
                "RMS %.1f dBFS, %.0f %% of buffers silent%s; reference %.1f dBFS, %.0f %%",
                libLevel.Dbfs(), libLevel.SilentPercent(), landed, rawLevel.Dbfs(),
                rawLevel.SilentPercent());
            bench::PairLine(figure, lib, "s",
                            jumps ? "raw libopenmpt, 2 modules" : "raw libopenmpt", raw, 1.02,
                            bench::Goal::AtMost, note);
        }
    }
    return 0;
}
