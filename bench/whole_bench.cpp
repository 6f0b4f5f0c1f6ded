// The whole-program figures: start-up, playback CPU, peak memory and allocations per readout
// tick. Each pair runs as separate processes, alternately, and the medians are compared.
//
//   bench_whole BINDIR SOURCEDIR   (BENCH_RUNS, BENCH_CPU_RUNS, BENCH_PLAY_SECONDS: run.sh)
#include "fixtures.h"
#include "report.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

struct Result {
    std::uint64_t startNs = 0; // just before the fork
    std::string out;
    bool ok = false;
};

// Runs a program with stdout captured and stderr appended to the log; bounded by timeoutS.
Result Run(const std::vector<std::string>& args, const std::string& log, int timeoutS) {
    Result r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    r.startNs = MonotonicNs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (FILE* f = std::fopen(log.c_str(), "a"))
            dup2(fileno(f), 2);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    const std::uint64_t deadline = r.startNs + std::uint64_t(timeoutS) * 1000000000u;
    char buf[512];
    for (;;) {
        std::uint64_t now = MonotonicNs();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, int((deadline - now) / 1000000) + 1) <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The number after `key` in the output, or -1.
double Field(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string word;
    while (in >> word)
        if (word == key && in >> word)
            return std::atof(word.c_str());
    return -1;
}

void Skipped(const std::string& figure, const std::string& why) {
    std::printf("%-44s skipped: %s\n", figure.c_str(), why.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string bin = argv[1], src = argv[2];
    const std::string log = bin + "/bench-whole.log";
    const int runs = EnvInt("BENCH_RUNS", 5);
    const int playSeconds = EnvInt("BENCH_PLAY_SECONDS", 30);
    const int cpuRuns = EnvInt("BENCH_CPU_RUNS", std::min(runs, 3)); // 2 x 30 s each
    std::remove(log.c_str());

    // The music file the player opens (the example, or its stand-in written here).
    bench::Music music = bench::Example(src);
    const std::string file = bin + "/bench-music.umx";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(music.bytes.data()),
               std::streamsize(music.bytes.size()));
    const std::string probe = bin + "/player_probe", bare = bin + "/bare_dialog";

    // Start-up: process start (the fork) to the first paint of the main window.
    std::vector<double> player, reference, playerMain, referenceMain;
    std::string w = "0", h = "0";
    for (int i = 0; i < 2 * runs + 1; ++i) {
        Result a = Run({probe, "startup"}, log, 60);
        double paint = Field(a.out, "paint_ns");
        if (paint > 0) {
            player.push_back((paint - double(a.startNs)) * 1e-6);
            playerMain.push_back((Field(a.out, "main_ns") - double(a.startNs)) * 1e-6);
            std::istringstream in(a.out.substr(a.out.find("paint_ns")));
            std::string k, t;
            in >> k >> t >> w >> h;
        }
        Result b = Run({bare, "startup", w, h}, log, 60);
        if (double p = Field(b.out, "paint_ns"); p > 0) {
            reference.push_back((p - double(b.startNs)) * 1e-6);
            referenceMain.push_back((Field(b.out, "main_ns") - double(b.startNs)) * 1e-6);
        }
    }
    if (player.empty() || reference.empty()) {
        Skipped("start-up to first paint", "no paint seen (see " + log + ")");
    } else {
        double a = bench::Median(player), b = bench::Median(reference);
        bench::Line("start-up to first paint (offscreen)", a, "ms", "bare Qt dialog " + w + "x" + h,
                    b, "ms", a / b, 1.15);
    }

    // Playback CPU on SDL's dummy driver.
    player.clear();
    reference.clear();
    const std::string secs = std::to_string(playSeconds);
    for (int i = 0; i < cpuRuns; ++i) {
        double a = Field(Run({probe, "cpu", file, secs}, log, playSeconds + 60).out, "cpu");
        if (a >= 0)
            player.push_back(a);
        double b = Field(Run({bin + "/ref_player", file, secs}, log, playSeconds + 60).out, "cpu");
        if (b >= 0)
            reference.push_back(b);
    }
    if (player.empty() || reference.empty()) {
        Skipped("playback CPU", "a run failed (see " + log + ")");
    } else {
        double a = bench::Median(player), b = bench::Median(reference);
        bench::Line("player CPU, " + secs + " s of " + music.name, a, "s",
                    "SDL+libopenmpt minimal player", b, "s", a / b, 1.10);
    }

    // Peak resident memory while playing and jumping between sections.
    player.clear();
    reference.clear();
    for (int i = 0; i < runs; ++i) {
        double a = Field(Run({probe, "memory", file}, log, 120).out, "hwm_kib");
        if (a > 0)
            player.push_back(a / 1024);
        double b = Field(Run({bare, "memory", w, h}, log, 60).out, "hwm_kib");
        if (b > 0)
            reference.push_back(b / 1024);
    }
    if (player.empty() || reference.empty()) {
        Skipped("peak memory", "a run failed (see " + log + ")");
    } else {
        double a = bench::Median(player), bareMib = bench::Median(reference);
        double b = bareMib + 8 + 4 * double(music.bytes.size()) / (1024 * 1024);
        char ref[64];
        std::snprintf(ref, sizeof ref, "bare %.1f + 8 MiB + 4 x module", bareMib);
        bench::Line("peak RSS, playing + section jumps", a, "MiB", ref, b, "MiB", a / b, 1.0);
    }

    // Allocations per readout tick, from the counting build.
    Result r = Run({bin + "/player_probe_alloc", "alloc", file}, log, 120);
    double handler = Field(r.out, "handler");
    if (handler < 0) {
        Skipped("heap allocations per readout tick", "the probe failed (see " + log + ")");
    } else {
        char note[200];
        std::snprintf(note, sizeof note,
                      "whole tick %.0f = handler %.0f + framework %.0f + Qt label %.0f; Qt "
                      "repaint after it %.0f",
                      Field(r.out, "total"), handler, Field(r.out, "framework"), Field(r.out, "qt"),
                      Field(r.out, "repaint"));
        bench::Line("heap allocations per tick in the handler", handler, "", "none", 0, "", handler,
                    0, note);
    }
    return 0;
}
