// CPU time to render ten minutes of music through the library's own mix (the code the device
// callback runs) against libopenmpt's read_interleaved_stereo on the same module with the same
// settings. Google Benchmark interleaves the repetitions of all pairs at random, so noise
// from the shared machine falls on both sides alike; the figure is the ratio of medians.
#include "fixtures.h"
#include "report.h"

#include "platform/musiclib/musiclib_testing.h"

#include <benchmark/benchmark.h>
#include <libopenmpt/libopenmpt.hpp>

#include <cstdlib>
#include <map>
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

// The tail instance is mixed only if the jump is made while playing and without note reset.
void Library(benchmark::State& state, const std::vector<std::uint8_t>* bytes, bool jumps) {
    std::vector<float> buf(2 * kBuffer);
    std::uint64_t tailsSeen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BASSMOD_Free();
        BASSMOD_TestInitOffline(kFreq, kBuffer);
        DWORD flags = BASS_MUSIC_LOOP | (jumps ? 0 : BASS_MUSIC_POSRESET);
        if (!BASSMOD_MusicLoad(TRUE, bytes->data(), 0, DWORD(bytes->size()), flags)) {
            state.SkipWithError("load failed");
            break;
        }
        BASSMOD_MusicPlay();
        state.ResumeTiming();
        const std::uint64_t total = RenderFrames();
        const std::uint64_t jumpEvery = std::uint64_t(kJumpSeconds * kFreq);
        std::uint64_t nextJump = jumpEvery;
        DWORD order = 0;
        for (std::uint64_t done = 0; done < total; done += kBuffer) {
            if (jumps && done >= nextJump) {
                nextJump += jumpEvery;
                order = (order + 1) % 6;
                BASSMOD_MusicStop();
                BASSMOD_MusicSetPosition(order);
                BASSMOD_MusicPlay();
            }
            BASSMOD_TestRender(buf.data(), kBuffer);
            if (jumps && done == nextJump - jumpEvery + 8 * kBuffer) {
                BASSMOD_TestCounters c{};
                BASSMOD_TestGetCounters(&c);
                tailsSeen += c.tails;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    BASSMOD_Free();
    if (jumps)
        state.counters["tails"] = double(tailsSeen);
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
void Raw(benchmark::State& state, const std::vector<std::uint8_t>* bytes, bool jumps) {
    std::vector<float> buf(2 * kBuffer), tailBuf(2 * kBuffer);
    const std::uint64_t tailFrames = std::uint64_t(3.05 * kFreq);
    for (auto _ : state) {
        state.PauseTiming();
        Voice cur{Fresh(*bytes, 0)};
        std::vector<Voice> tails;
        state.ResumeTiming();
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
            benchmark::DoNotOptimize(buf.data());
        }
    }
}

// Collects the CPU time of every repetition; the medians are printed at the end.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            if (r.error_occurred)
                errors[r.run_name.function_name] = r.error_message;
            else
                cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime() / 1000.0);
        }
    }
    std::map<std::string, std::vector<double>> cpu; // seconds
    std::map<std::string, std::string> errors;
};

} // namespace

int main(int argc, char** argv) {
    const char* sourceDir = argc > 1 ? argv[1] : ".";
    std::vector<bench::Music> music = bench::FormatFixtures();
    music.push_back(bench::Example(sourceDir));

    for (const auto& m : music) {
        for (bool jumps : {false, true}) {
            std::string suffix = m.name + (jumps ? " jumps" : "");
            for (bool lib : {true, false}) {
                auto* b = benchmark::RegisterBenchmark(((lib ? "lib " : "raw ") + suffix).c_str(),
                                                       [&m, jumps, lib](benchmark::State& s) {
                                                           lib ? Library(s, &m.bytes, jumps)
                                                               : Raw(s, &m.bytes, jumps);
                                                       });
                b->Iterations(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
            }
        }
    }

    std::string reps = "--benchmark_repetitions=" + std::to_string(int(EnvNumber("BENCH_REPS", 5)));
    std::vector<char*> args{argv[0], reps.data(),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double minutes = EnvNumber("BENCH_RENDER_SECONDS", 600) / 60;
    char span[32];
    std::snprintf(span, sizeof span, "%g min", minutes);
    for (const auto& m : music) {
        for (bool jumps : {false, true}) {
            std::string suffix = m.name + (jumps ? " jumps" : "");
            std::string lib = "lib " + suffix, raw = "raw " + suffix;
            if (collector.errors.count(lib) || collector.errors.count(raw)) {
                std::printf("render %-35s skipped: %s\n", suffix.c_str(),
                            (collector.errors[lib] + collector.errors[raw]).c_str());
                continue;
            }
            double a = bench::Median(collector.cpu[lib]), b = bench::Median(collector.cpu[raw]);
            bench::Line(std::string("render ") + span + " " + m.name +
                            (jumps ? " +no-reset jumps" : ""),
                        a, "s", jumps ? "raw libopenmpt, 2 modules" : "raw libopenmpt", b, "s",
                        b > 0 ? a / b : 0, 1.02);
        }
    }
    return 0;
}
