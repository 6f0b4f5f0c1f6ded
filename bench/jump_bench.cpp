// A section click as the program makes it (Stop, SetPosition, Play through bassmod.h) on
// modules of about 64 KiB, 4 MiB and 64 MiB: how long the UI thread is held by one click,
// and how much memory twenty rapid clicks leave at their peak, with note reset on and off.
// Each size and mode runs in a process of its own (peak memory is per process), on SDL's
// dummy driver.
//
//   bench_jump                       runs every case and prints their lines
//   bench_jump instance FILE         prints "instance_kib <resident KiB of one engine instance>"
//   bench_jump clicks FILE reset|keep
//       prints "click_ms <20 values> rapid_ms <20 values> load_kib <n> peak_kib <n>
//       end_order <n> last_order <n> heard_ms <n>"
//   bench_jump start FILE
//       plays FILE from its load; prints "first" once its first frame has gone to the output,
//       and "instances <n>" (engine instances alive) 6 s after its start
//   BENCH_JUMP_SIZES   the sizes to run, a substring of their names ("64 MiB"; default all)
//   BENCH_PAIRS        pairs of the start figures against openmpt123 (default 11)
//
// At 64 MiB the start of play is measured against openmpt123 playing the same file (raw audio
// to a pipe, from which its first frame is timed): first sound, peak memory, and memory
// settled 6 s after the start, which is judged against the engine instances kept then, each
// allowed what openmpt123 holds once settled; the peak of 20 rapid clicks is judged against
// openmpt123's peak as well.
#include "busy.h"
#include "measure.h"
#include "report.h"

#include "modwriter/modwriter.h"
#include "platform/musiclib/musiclib_testing.h"
#include "playback/bassmod.h"

#include <libopenmpt/libopenmpt.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mw = tunvane::modwriter;

constexpr int kClicks = 20;
// Row 1 of a section, in the position word's row with the scaler 10: the music was heard
// moving in it.
constexpr DWORD kRowOneScaled = 10;
// The fixture's sections last 16 rows of 120 ms: a jump that lands at once is still in its
// section this long after the click.
constexpr int kLandLimitMs = 1500;
// When the memory of a start is read: a big module's spare is built and its load settled.
constexpr int kSettledMs = 6000;
// The start figures are measured from this size on.
constexpr std::size_t kBigFrom = 64u << 20;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The section fixture in a UMX package, grown to about `bytes` with noise samples that no
// note plays (every instance still holds them).
std::vector<std::uint8_t> SizedUmx(std::size_t bytes) {
    mw::Module m = mw::MakeSectionFixture();
    std::size_t base = mw::Write(m, mw::Format::IT).size();
    std::size_t left = bytes > base + 64 ? bytes - base - 64 : 0;
    constexpr std::size_t kMaxFrames = 4u << 20; // 8 MiB of 16-bit data per sample
    for (std::uint32_t seed = 1; left >= 2; ++seed) {
        std::size_t frames = std::min(kMaxFrames, left / 2);
        mw::Sample s = mw::MakeNoise("pad", int(frames), 8000, seed);
        s.sixteenBit = true;
        m.samples.push_back(std::move(s));
        left -= std::min(left, frames * 2 + 80); // data and the sample's header
    }
    return mw::WrapUmx(mw::Write(m, mw::Format::IT), mw::Format::IT, 69);
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int Instance(const std::string& file) {
    std::vector<std::uint8_t> bytes = ReadAll(file);
    long before = bench::RssKib();
    auto* m = new openmpt::module(bytes);
    long after = bench::RssKib();
    std::printf("instance_kib %ld\n", after - before);
    delete m;
    return 0;
}

double ClickMs(DWORD order) {
    std::uint64_t t0 = bench::MonotonicNs();
    BASSMOD_MusicStop();
    BASSMOD_MusicSetPosition(order); // row 0 in the high word
    BASSMOD_MusicPlay();
    return double(bench::MonotonicNs() - t0) * 1e-6;
}

int Clicks(const std::string& file, bool reset) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!BASSMOD_Init(-1, 44100, 0)) {
        std::printf("error: BASSMOD_Init failed (%d)\n", BASSMOD_ErrorGetCode());
        return 1;
    }
    DWORD flags = BASS_MUSIC_LOOP | (reset ? BASS_MUSIC_POSRESET : 0);
    if (!BASSMOD_MusicLoad(FALSE, file.c_str(), 0, 0, flags) || !BASSMOD_MusicPlay()) {
        std::printf("error: load failed (%d)\n", BASSMOD_ErrorGetCode());
        return 1;
    }
    BASSMOD_MusicSetPositionScaler(10);
    SleepMs(1500); // the spare instance is built
    const long loadKib = bench::RssKib();

    // Clicks as a listener makes them, each a while after the last.
    std::printf("click_ms");
    for (int i = 0; i < kClicks; ++i) {
        SleepMs(400);
        std::printf(" %.4f", ClickMs(DWORD((i + 1) % 6)));
    }
    SleepMs(1500);

    // Rapid clicks, from a peak counter reset here.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    std::printf(" rapid_ms");
    DWORD last = 0;
    for (int i = 0; i < kClicks; ++i) {
        SleepMs(30);
        last = DWORD((i + 3) % 6);
        std::printf(" %.4f", ClickMs(last));
    }
    // The latest click wins: the music is heard moving on in its section (row 1 of it), read
    // before the section has played out and the music gone on to the next.
    const std::uint64_t lastClick = bench::MonotonicNs();
    DWORD pos = BASSMOD_MusicGetPosition();
    double heardMs = -1;
    while (double(bench::MonotonicNs() - lastClick) * 1e-6 < kLandLimitMs) {
        pos = BASSMOD_MusicGetPosition();
        if ((pos & 0xFFFF) == last && (pos >> 16) >= kRowOneScaled) {
            heardMs = double(bench::MonotonicNs() - lastClick) * 1e-6;
            break;
        }
        SleepMs(2);
    }
    // What the clicks set going has finished (the spare built again).
    SleepMs(std::max(0, 2000 - int(double(bench::MonotonicNs() - lastClick) * 1e-6)));
    std::printf(" load_kib %ld peak_kib %ld end_order %u last_order %u heard_ms %.1f\n", loadKib,
                bench::PeakRssKib(), unsigned(pos & 0xFFFF), unsigned(last), heardMs);
    std::fflush(stdout);
    BASSMOD_MusicFree();
    BASSMOD_Free();
    return 0;
}

int Start(const std::string& file) {
    const std::uint64_t t0 = bench::MonotonicNs();
    const auto sinceMs = [t0] { return double(bench::MonotonicNs() - t0) * 1e-6; };
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!BASSMOD_Init(-1, 44100, 0) ||
        !BASSMOD_MusicLoad(FALSE, file.c_str(), 0, 0, BASS_MUSIC_LOOP) || !BASSMOD_MusicPlay()) {
        std::printf("error %d\n", BASSMOD_ErrorGetCode());
        return 1;
    }
    BASSMOD_TestCounters c{};
    do {
        BASSMOD_TestGetCounters(&c);
        if (c.framesRendered > 0)
            break;
        SleepMs(1);
    } while (sinceMs() < kSettledMs);
    std::printf("first\n");
    std::fflush(stdout);
    SleepMs(std::max(0, kSettledMs - int(sinceMs())));
    BASSMOD_MusicIsActive(); // a library call: what the worker left to land or free is done
    BASSMOD_TestGetCounters(&c);
    std::printf("instances %u\n", unsigned(c.instances));
    std::fflush(stdout);
    SleepMs(10000); // ended by the bench once it has read the memory
    return 0;
}

struct StartRun {
    double firstMs = -1;    // from the fork to the first frame
    double peakMib = -1;    // VmHWM when settled
    double settledMib = -1; // VmRSS kSettledMs after the fork
    int instances = -1;     // ours: engine instances alive then
};

long ChildStatusKib(pid_t pid, const char* key) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Ours (bench_jump start) or openmpt123 (raw audio to the pipe) playing `file`.
StartRun RunStart(const std::string& file, bool ours) {
    StartRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    const std::uint64_t t0 = bench::MonotonicNs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (int null = open("/dev/null", O_WRONLY); null >= 0)
            dup2(null, 2);
        if (ours) {
            execl("/proc/self/exe", "bench_jump", "start", file.c_str(), nullptr);
        } else {
            execlp("openmpt123", "openmpt123", "--batch", "--quiet", "--stdout", "--repeat", "-1",
                   file.c_str(), nullptr);
        }
        _exit(127);
    }
    close(fds[1]);
    const auto sinceMs = [t0] { return double(bench::MonotonicNs() - t0) * 1e-6; };
    std::string out;
    char buf[65536];
    // Ours says when; openmpt123's first bytes are its first frames. Then openmpt123 is left
    // blocked on the full pipe: its memory does not depend on how fast it is read.
    while (sinceMs() < kSettledMs + 4000) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        if (ours)
            out.append(buf, size_t(n));
        if (run.firstMs < 0 && (!ours || out.find("first") != std::string::npos))
            run.firstMs = sinceMs();
        if (!ours && run.firstMs >= 0)
            break;
        if (ours && out.find("instances") != std::string::npos &&
            out.find('\n', out.find("instances")) != std::string::npos)
            break;
    }
    if (!ours)
        SleepMs(std::max(0, kSettledMs - int(sinceMs())));
    run.settledMib = double(ChildStatusKib(pid, "VmRSS:")) / 1024;
    run.peakMib = double(ChildStatusKib(pid, "VmHWM:")) / 1024;
    if (ours) {
        std::istringstream in(out.substr(
            out.find("instances") == std::string::npos ? out.size() : out.find("instances") + 9));
        double v = 0;
        if (in >> v)
            run.instances = int(v);
    }
    kill(pid, SIGKILL);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return run;
}

std::string RunSelf(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// The numbers that follow `key` up to the next word that is not a number.
std::vector<double> Numbers(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string word;
    std::vector<double> v;
    while (in >> word && word != key) {
    }
    while (in >> word) {
        char* end = nullptr;
        double d = std::strtod(word.c_str(), &end);
        if (end == word.c_str() || *end)
            break;
        v.push_back(d);
    }
    return v;
}

// Ours and openmpt123 starting to play `file`, in alternating pairs: first sound, peak
// memory, memory settled, its lines printed. Returns openmpt123's peaks (MiB), pair by pair.
std::vector<double> StartPairs(const char* sizeName, const std::string& file, double instanceKib) {
    const char* env = std::getenv("BENCH_PAIRS");
    const int pairs = std::max(1, env ? std::atoi(env) : 11);
    std::vector<double> firstOurs, firstPeer, peakOurs, peakPeer, settledOurs, allowance, rest;
    std::vector<double> kept;
    for (int i = 0; i < pairs; ++i) {
        StartRun ours, peer;
        if (i % 2 == 0) {
            ours = RunStart(file, true);
            peer = RunStart(file, false);
        } else {
            peer = RunStart(file, false);
            ours = RunStart(file, true);
        }
        if (ours.firstMs < 0 || peer.firstMs < 0 || ours.instances < 0 || peer.settledMib <= 0) {
            std::printf("start, %s: a pair failed\n", sizeName);
            continue;
        }
        firstOurs.push_back(ours.firstMs);
        firstPeer.push_back(peer.firstMs);
        peakOurs.push_back(ours.peakMib);
        peakPeer.push_back(peer.peakMib);
        settledOurs.push_back(ours.settledMib);
        allowance.push_back(ours.instances * peer.settledMib + 10.0);
        kept.push_back(ours.instances);
        rest.push_back(ours.settledMib - ours.instances * instanceKib / 1024);
    }
    if (firstOurs.empty())
        return {};
    const std::string size = sizeName;
    bench::PairLine("first sound, " + size, firstOurs, "ms", "openmpt123", firstPeer, 1.1);
    char note[200];
    bench::PairLine("peak RSS, start, " + size, peakOurs, "MiB", "openmpt123's peak", peakPeer,
                    1.5);
    std::snprintf(note, sizeof note,
                  "instances kept %.0f, one instance %.1f MiB, RSS beyond them %.1f MiB",
                  bench::Median(kept), instanceKib / 1024, bench::Median(rest));
    bench::PairLine("RSS settled " + std::to_string(kSettledMs / 1000) + " s, " + size, settledOurs,
                    "MiB", "instances x openmpt123's + 10 MiB", allowance, 1.0, bench::Goal::AtMost,
                    note);
    return peakPeer;
}

int All() {
    const int runs = std::max(
        1, std::atoi(std::getenv("BENCH_JUMP_RUNS") ? std::getenv("BENCH_JUMP_RUNS") : "1"));
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    const Size sizes[] = {{"64 KiB", 64u << 10}, {"4 MiB", 4u << 20}, {"64 MiB", 64u << 20}};
    char tmpl[] = "/tmp/tunvane-bench-jump.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const char* only = std::getenv("BENCH_JUMP_SIZES");
    for (const Size& size : sizes) {
        if (only && *only && !std::strstr(size.name, only))
            continue;
        const std::string file = dir + "/music.umx";
        {
            std::vector<std::uint8_t> bytes = SizedUmx(size.bytes);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        std::vector<double> instance =
            Numbers(RunSelf({"bench_jump", "instance", file}), "instance_kib");
        const double instanceKib = instance.empty() ? 0 : instance[0];
        // openmpt123's peaks, pair by pair, for the peak of the rapid clicks below.
        std::vector<double> peerPeaks;
        if (size.bytes >= kBigFrom)
            peerPeaks = StartPairs(size.name, file, instanceKib);
        for (bool reset : {true, false}) {
            std::vector<double> clicks, rapid, peak, allowance, elsewhere, heard;
            for (int r = 0; r < runs; ++r) {
                std::string out = RunSelf({"bench_jump", "clicks", file, reset ? "reset" : "keep"});
                std::vector<double> c = Numbers(out, "click_ms"), q = Numbers(out, "rapid_ms");
                std::vector<double> load = Numbers(out, "load_kib"), hwm = Numbers(out, "peak_kib");
                if (c.empty() || load.empty() || hwm.empty()) {
                    std::printf("section click, %s: a run failed: %s\n", size.name, out.c_str());
                    continue;
                }
                clicks.insert(clicks.end(), c.begin(), c.end());
                rapid.insert(rapid.end(), q.begin(), q.end());
                peak.push_back(hwm[0] / 1024);
                std::vector<double> end = Numbers(out, "end_order"),
                                    last = Numbers(out, "last_order");
                std::vector<double> h = Numbers(out, "heard_ms");
                const bool landed =
                    !end.empty() && !last.empty() && end[0] == last[0] && !h.empty() && h[0] >= 0;
                elsewhere.push_back(landed ? 0 : 1);
                if (landed)
                    heard.push_back(h[0]);
                allowance.push_back((load[0] + 3 * instanceKib) / 1024);
            }
            if (clicks.empty())
                continue;
            const std::string mode = reset ? "reset on" : "reset off";
            char note[160];
            std::snprintf(note, sizeof note,
                          "p95 %.3f ms; 20 rapid clicks: median %.3f, p95 %.3f ms",
                          bench::Percentile(clicks, 0.95), bench::Median(rapid),
                          bench::Percentile(rapid, 0.95));
            bench::BoundLine(std::string("section click UI time, ") + size.name + ", " + mode,
                             clicks, "ms", "0.2 ms", 0.2, 1.0, note);
            bench::BoundLine(std::string("section click UI time p95, ") + size.name + ", " + mode,
                             {bench::Percentile(clicks, 0.95)}, "ms", "0.5 ms", 0.5, 1.0);
            {
                // The same clicks with every core busy: the UI thread then waits for what it
                // shares with the threads behind it.
                std::vector<double> busyClicks;
                bench::BusyMachine busy;
                for (int r = 0; r < runs; ++r) {
                    std::vector<double> c =
                        Numbers(RunSelf({"bench_jump", "clicks", file, reset ? "reset" : "keep"}),
                                "click_ms");
                    busyClicks.insert(busyClicks.end(), c.begin(), c.end());
                }
                if (!busyClicks.empty()) {
                    std::snprintf(note, sizeof note, "p95 %.3f ms",
                                  bench::Percentile(busyClicks, 0.95));
                    bench::BoundLine(std::string("section click UI time, busy, ") + size.name +
                                         ", " + mode,
                                     busyClicks, "ms", "1 ms", 1.0, 1.0, note);
                }
            }
            const double longest =
                rapid.empty() ? 0 : *std::max_element(rapid.begin(), rapid.end());
            std::snprintf(note, sizeof note, "the longest %.3f ms", longest);
            bench::BoundLine(std::string("20 clicks 30 ms apart, UI time, ") + size.name + ", " +
                                 mode,
                             rapid, "ms", "2 ms", 2.0, 1.0, note);
            bench::BoundLine(std::string("20 clicks 30 ms apart, longest, ") + size.name + ", " +
                                 mode,
                             {longest}, "ms", "10 ms", 10.0, 1.0);
            std::snprintf(note, sizeof note,
                          "runs not heard at row 1 of the last click's section within %d ms; "
                          "heard after %.0f ms (median, a row is 120 ms)",
                          kLandLimitMs, heard.empty() ? 0.0 : bench::Median(heard));
            bench::BoundLine(std::string("20 clicks 30 ms apart, ending elsewhere, ") + size.name +
                                 ", " + mode,
                             elsewhere, "", "the last click's section", 0, 0, note);
            if (size.bytes >= kBigFrom) {
                // Row 1 is heard one row (120 ms) after the section began to be heard.
                std::vector<double> began;
                for (double h : heard)
                    began.push_back(std::max(0.0, h - 120.0));
                std::snprintf(note, sizeof note,
                              "from the last click to its section heard (row 1 less a row)");
                bench::BoundLine(std::string("20 rapid clicks, last section heard, ") + size.name +
                                     ", " + mode,
                                 began, "ms", "300 ms", 300.0, 1.0, note);
                std::vector<double> peers(
                    peerPeaks.begin(), peerPeaks.begin() + std::min(peerPeaks.size(), peak.size()));
                bench::PairLine(std::string("peak RSS, 20 rapid clicks vs openmpt123, ") +
                                    size.name + ", " + mode,
                                peak, "MiB", "openmpt123's peak", peers, 1.6);
            }
            std::snprintf(note, sizeof note, "one instance %.1f MiB; %d runs", instanceKib / 1024,
                          runs);
            char ref[64];
            std::snprintf(ref, sizeof ref, "RSS after load + 3 x instance");
            bench::PairLine(std::string("peak RSS, 20 rapid clicks, ") + size.name + ", " + mode,
                            peak, "MiB", ref, allowance, 1.0, bench::Goal::AtMost, note);
        }
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc > 2)
        return Start(argv[2]);
    if (mode == "instance" && argc > 2)
        return Instance(argv[2]);
    if (mode == "clicks" && argc > 3)
        return Clicks(argv[2], std::string(argv[3]) == "reset");
    return All();
}
