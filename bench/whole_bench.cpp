// The whole-program figures. Against the floor (the same player written straight on Qt, SDL2
// and libopenmpt), offscreen on SDL's dummy driver: start-up, playback CPU, peak memory, and
// the allocations of one readout tick. Against the peers (openmpt123, qmmp, audacious), on the
// virtual desktop that run.sh starts (Xvfb, PulseAudio with a null sink): start-up to the
// window with the music playing, playback CPU and peak memory, all read from outside.
// Every figure comes from pairs, ours and the reference one after the other with the order
// alternating; the ratio is taken per pair.
//
// Against openmpt123 on one sound server (BENCH_SERVER, its processes BENCH_SERVER_PIDS):
// the audio path's CPU, with and without the server's own, and its context switches.
//
// At rest on the same server (no file, stopped, paused): the audio threads' CPU and wake-ups,
// and the server's on their behalf, against audacious in the same state.
//
// A package whose music is an Ogg Vorbis recording, on the same server: the player's CPU
// against ogg123 playing the same Ogg as a plain file.
//
//   bench_whole BINDIR SOURCEDIR floor|peers|server|rest|recording
//   (BENCH_PAIRS, BENCH_PLAY_SECONDS, BENCH_REST_SECONDS: run.sh)
#include "fixtures.h"
#include "measure.h"
#include "report.h"

#include "modwriter/modwriter.h"
#include "modwriter/tone.h"
#include "platform/musiclib/recording.h"

#include <sndfile.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::MonotonicNs;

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
    std::fflush(stdout);
}

// Runs `pairs` pairs of a measurement, ours first in the even pairs and the reference first in
// the odd ones; a pair with a failed side is dropped whole.
void Pairs(int pairs, const std::function<double()>& ours, const std::function<double()>& ref,
           std::vector<double>& a, std::vector<double>& b) {
    for (int i = 0; i < pairs; ++i) {
        double x = -1, y = -1;
        if (i % 2 == 0) {
            x = ours();
            y = ref();
        } else {
            y = ref();
            x = ours();
        }
        if (x > 0 && y > 0) {
            a.push_back(x);
            b.push_back(y);
        }
    }
}

void Floor(const std::string& bin, const std::string& log, const std::string& file,
           const std::string& musicName, int pairs, int playSeconds) {
    const std::string probe = bin + "/player_probe", floor = bin + "/floor_player";
    std::vector<double> a, b;

    // Start-up: process start (the fork) to the first paint of the main window.
    auto startup = [&](const std::string& exe) {
        Result r = Run({exe, "startup"}, log, 60);
        double paint = Field(r.out, "paint_ns");
        return paint > 0 ? (paint - double(r.startNs)) * 1e-6 : -1;
    };
    startup(probe), startup(floor); // the first runs fill the page cache
    Pairs(
        pairs, [&] { return startup(probe); }, [&] { return startup(floor); }, a, b);
    bench::PairLine("start-up to first paint (offscreen)", a, "ms", "floor player", b, 1.05);

    // Playback CPU (every thread of the process) on SDL's dummy driver.
    a.clear(), b.clear();
    const std::string secs = std::to_string(playSeconds);
    auto cpu = [&](const std::string& exe) {
        return Field(Run({exe, "cpu", file, secs}, log, playSeconds + 60).out, "cpu");
    };
    Pairs(
        pairs, [&] { return cpu(probe); }, [&] { return cpu(floor); }, a, b);
    bench::PairLine("player CPU, " + secs + " s of " + musicName, a, "s", "floor player", b, 1.05);

    // Peak resident memory while playing and jumping between sections.
    a.clear(), b.clear();
    auto memory = [&](const std::string& exe) {
        return Field(Run({exe, "memory", file}, log, 120).out, "hwm_kib") / 1024;
    };
    Pairs(
        pairs, [&] { return memory(probe); }, [&] { return memory(floor); }, a, b);
    bench::PairLine("peak RSS, playing + section jumps", a, "MiB", "floor player", b, 1.05);

    // Allocations per readout tick, from the counting build.
    Result r = Run({bin + "/player_probe_alloc", "alloc", file}, log, 120);
    double handler = Field(r.out, "handler");
    if (handler < 0) {
        Skipped("heap allocations per tick in the handler", "the probe failed (see " + log + ")");
        return;
    }
    char note[200];
    std::snprintf(note, sizeof note,
                  "whole tick %.0f = handler %.0f + framework %.0f + Qt label %.0f; Qt repaint "
                  "after it %.0f; median of 60 ticks",
                  Field(r.out, "total"), handler, Field(r.out, "framework"), Field(r.out, "qt"),
                  Field(r.out, "repaint"));
    bench::BoundLine("heap allocations per tick in the handler", {handler}, "", "none", 0, 0, note);
}

// ---------------------------------------------------------------------------------------------
// Peers: each started as its user starts it, given the file on its command line.

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A stream of the process that is playing (not corked) on the sound server.
bool Playing(pid_t pid) {
    std::istringstream in(Capture("pactl list sink-inputs 2>/dev/null"));
    std::string line, wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
    bool uncorked = false;
    while (std::getline(in, line)) {
        if (line.rfind("Sink Input #", 0) == 0)
            uncorked = false;
        else if (line.find("Corked: no") != std::string::npos)
            uncorked = true;
        else if (uncorked && line.find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

bool WindowShown(pid_t pid) {
    return !Capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null")
                .empty();
}

// CPU time of every thread of a process, in seconds: the scheduler's own nanosecond count
// per thread (/proc/PID/task/*/schedstat), where the tick-based utime + stime would round a
// player's few hundred milliseconds to tens of milliseconds.
double ProcCpu(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    double ns = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        double onCpu = 0;
        if (in >> onCpu)
            ns += onCpu;
    }
    closedir(dir);
    return ns * 1e-9;
}

// CPU time of a process's audio path, in seconds: every thread but the main one, which is
// the UI thread of a windowed player. A player without a window is all audio path.
double AudioPathCpu(pid_t pid, bool window) {
    double all = ProcCpu(pid);
    if (!window || all < 0)
        return all;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/schedstat");
    double mainNs = 0;
    in >> mainNs;
    return all - mainNs * 1e-9;
}

// Context switches (voluntary and not) of the same threads.
double AudioPathSwitches(pid_t pid, bool window) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    double switches = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || (window && std::atol(e->d_name) == pid))
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::atof(line.c_str() + line.find(':') + 1);
    }
    closedir(dir);
    return switches;
}

// The sound server's processes, as run.sh names them (BENCH_SERVER_PIDS).
std::vector<pid_t> ServerPids() {
    std::vector<pid_t> pids;
    std::istringstream in(std::getenv("BENCH_SERVER_PIDS") ? std::getenv("BENCH_SERVER_PIDS") : "");
    for (long pid; in >> pid;)
        pids.push_back(pid_t(pid));
    return pids;
}

double ServerCpu() {
    double total = 0;
    for (pid_t pid : ServerPids()) {
        double c = ProcCpu(pid);
        if (c < 0)
            return -1;
        total += c;
    }
    return total;
}

double ProcPeakMib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024;
    return -1;
}

struct PeerRun {
    double startupMs = -1, cpu = -1, peakMib = -1;
    // The audio path (every thread but a window's UI thread) over the same window: its CPU,
    // the sound server's CPU meanwhile, and its context switches per second.
    double audioCpu = -1, serverCpu = -1, switchesPerS = -1;
};

// Starts a player in a process group and a home of its own, waits for its window (if it has
// one) and its stream, lets it play, reads its CPU over `seconds` and its peak memory, ends it.
// A player started in a process group and a home of its own, ended (the whole group) and
// its home removed when it goes out of scope.
class CPlayer {
public:
    CPlayer(const std::vector<std::string>& args, const std::string& log) {
        char tmpl[] = "/tmp/tunvane-bench-home.XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_home = tmpl;
        m_pid = Spawn(args, log);
    }
    ~CPlayer() {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            for (int i = 0; i < 30 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::string rm = "rm -rf '" + m_home + "'";
        if (!m_home.empty() && std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", m_home.c_str());
    }
    CPlayer(const CPlayer&) = delete;
    CPlayer& operator=(const CPlayer&) = delete;

    // The process, or -1 once it has ended (or never started).
    pid_t Pid() {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid;
    }
    // Runs another command with the player's environment (its home), bounded, and waits.
    void Tell(const std::vector<std::string>& args, const std::string& log) {
        pid_t pid = Spawn(args, log);
        for (int i = 0; pid > 0 && i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
        if (m_home.empty())
            return -1;
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("HOME", m_home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (m_home + "/cache").c_str(), 1);
            setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
            if (chdir(m_home.c_str()) != 0)
                _exit(126);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            if (FILE* f = std::fopen(log.c_str(), "a"))
                dup2(fileno(f), 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    std::string m_home;
    pid_t m_pid = -1;
};

PeerRun Watch(const std::vector<std::string>& args, bool window, int seconds,
              const std::string& log) {
    PeerRun run;
    const std::uint64_t t0 = MonotonicNs();
    CPlayer player(args, log);
    pid_t pid = player.Pid();
    if (pid <= 0)
        return run;
    const std::uint64_t deadline = t0 + 30ull * 1000000000u;
    bool up = false;
    while (MonotonicNs() < deadline) {
        if (Playing(pid) && (!window || WindowShown(pid))) {
            up = true;
            break;
        }
        if (player.Pid() <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
        run.startupMs = double(MonotonicNs() - t0) * 1e-6;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double c0 = ProcCpu(pid), a0 = AudioPathCpu(pid, window), s0 = ServerCpu();
        double x0 = AudioPathSwitches(pid, window);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double c1 = ProcCpu(pid), a1 = AudioPathCpu(pid, window), s1 = ServerCpu();
        double x1 = AudioPathSwitches(pid, window);
        if (Playing(pid)) {
            run.cpu = c1 - c0;
            run.audioCpu = a1 - a0;
            if (s0 >= 0 && s1 >= 0)
                run.serverCpu = s1 - s0;
            run.switchesPerS = (x1 - x0) / seconds;
        }
        run.peakMib = ProcPeakMib(pid);
    }
    return run;
}

// A run of each first (caches, the server's first stream), then PAIRS pairs, ours first in
// even pairs and the peer first in odd ones.
void WatchPairs(const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                int pairs, int seconds, const std::string& log, std::vector<PeerRun>* a,
                std::vector<PeerRun>* b) {
    Watch(ours, true, 1, log), Watch(peer, false, 1, log);
    for (int i = 0; i < pairs; ++i) {
        PeerRun x, y;
        if (i % 2 == 0) {
            x = Watch(ours, true, seconds, log);
            y = Watch(peer, false, seconds, log);
        } else {
            y = Watch(peer, false, seconds, log);
            x = Watch(ours, true, seconds, log);
        }
        a->push_back(x), b->push_back(y);
    }
}

// The audio path against openmpt123's on the sound server run.sh started (BENCH_SERVER
// names it): CPU alone and with the server's own, and context switches per second.
void Server(const std::string& bin, const std::string& log, const std::string& file, int pairs,
            int playSeconds) {
    const std::string server = std::getenv("BENCH_SERVER") ? std::getenv("BENCH_SERVER") : "pulse";
    const std::vector<std::string> ours = {bin + "/player_probe", "play", file};
    const std::vector<std::string> peer = {"openmpt123", "--batch", "--quiet",
                                           "--repeat",   "-1",      file};
    std::vector<PeerRun> a, b;
    WatchPairs(ours, peer, pairs, playSeconds, log, &a, &b);
    auto line = [&](const std::string& figure, const std::string& unit, double goal,
                    const std::function<double(const PeerRun&)>& value) {
        std::vector<double> mine, theirs;
        for (size_t i = 0; i < a.size(); ++i)
            if (value(a[i]) > 0 && value(b[i]) > 0)
                mine.push_back(value(a[i])), theirs.push_back(value(b[i]));
        bench::PairLine(figure, mine, unit, "openmpt123 --batch --quiet", theirs, goal);
    };
    const std::string secs = std::to_string(playSeconds) + " s";
    // The audio path alone leaves the server its share of the whole path's budget.
    line("audio path CPU, " + secs + " (" + server + ")", "s", 0.8,
         [](const PeerRun& r) { return r.audioCpu; });
    line("audio path + server CPU, " + secs + " (" + server + ")", "s", 1.0, [](const PeerRun& r) {
        return r.audioCpu > 0 && r.serverCpu >= 0 ? r.audioCpu + r.serverCpu : -1;
    });
    line("audio path context switches/s (" + server + ")", "/s", 1.0,
         [](const PeerRun& r) { return r.switchesPerS; });

    // The whole process against the floor, both on this server's pulse protocol.
    std::vector<double> mine, floors;
    auto cpu = [&](const std::string& exe) {
        return Field(
            Run({exe, "cpu", file, std::to_string(playSeconds)}, log, playSeconds + 60).out, "cpu");
    };
    Pairs(
        pairs, [&] { return cpu(bin + "/player_probe"); },
        [&] { return cpu(bin + "/floor_player"); }, mine, floors);
    bench::PairLine("player CPU, " + secs + " (" + server + ")", mine, "s", "floor player", floors,
                    1.05);
}

// ---------------------------------------------------------------------------------------------
// An Ogg package against ogg123 playing the Ogg inside it, both on the server run.sh started,
// at the server's usual rate so that neither side resamples. ogg123 decodes as it plays; ours
// decodes the whole recording at load, before the window, and then mixes the decoded frames:
// our figures add that decode, the library's own call on the same bytes timed on this
// thread's CPU clock, for the share of the recording the window plays, which is what ogg123
// decodes in it.
void RecordingCpu(const std::string& bin, const std::string& log, int pairs, int playSeconds) {
    const std::string server = std::getenv("BENCH_SERVER") ? std::getenv("BENCH_SERVER") : "pulse";
    // Longer than the settling second, the window and what ogg123 decodes ahead of what is
    // heard (its stream's buffer), so that neither starts over in the window.
    tunvane::modwriter::Tone tone;
    tone.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    tone.rate = 44100;
    tone.seconds = playSeconds + 4.0;
    tone.title = "Bench Tone";
    const std::vector<std::uint8_t> ogg = tunvane::modwriter::WriteTone(tone);
    if (ogg.empty()) {
        std::printf("recording figures (%s): this libsndfile writes no Ogg Vorbis\n",
                    server.c_str());
        return;
    }
    tunvane::modwriter::UmxOptions options;
    options.formatName = "ogg";
    const std::vector<std::uint8_t> package =
        tunvane::modwriter::WrapUmx(ogg, tunvane::modwriter::Format::IT, 69, options);
    const std::string umx = bin + "/bench-recording.umx", plain = bin + "/bench-recording.ogg";
    std::ofstream(umx, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), std::streamsize(package.size()));
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(ogg.data()), std::streamsize(ogg.size()));
    const std::vector<std::string> ours = {bin + "/player_probe", "play", umx};
    const std::vector<std::string> peer = {"ogg123", "--quiet",  "--device",
                                           "pulse",  "--repeat", plain};
    // The load's decode of the whole recording, in CPU seconds of the calling thread (the
    // player's UI thread makes the same call when it opens the package).
    auto decode = [&] {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        std::shared_ptr<const tunvane::musiclib::Recording> frames;
        tunvane::musiclib::DecodeRecording(ogg.data(), ogg.size(),
                                           tunvane::musiclib::MusicKind::Ogg, "Tone", &frames);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        if (!frames)
            return -1.0; // set only where the decode succeeded
        return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    };
    std::vector<PeerRun> a, b;
    WatchPairs(ours, peer, pairs, playSeconds, log, &a, &b);
    std::vector<double> decodes;
    for (size_t i = 0; i < a.size(); ++i)
        decodes.push_back(decode());
    const double share = playSeconds / tone.seconds;
    auto line = [&](const std::string& figure, const std::function<double(const PeerRun&)>& value,
                    const std::string& note) {
        std::vector<double> mine, theirs;
        for (size_t i = 0; i < a.size(); ++i)
            if (value(a[i]) > 0 && value(b[i]) > 0 && decodes[i] > 0)
                mine.push_back(value(a[i]) + share * decodes[i]), theirs.push_back(value(b[i]));
        bench::PairLine(figure, mine, "s", "ogg123, the same Ogg", theirs, 1.1, bench::Goal::AtMost,
                        note);
    };
    const std::string secs = std::to_string(playSeconds) + " s";
    char decoded[120];
    std::snprintf(decoded, sizeof decoded, "+ the load's decode: %.0f%% of %.3f s for %.0f s",
                  100 * share, bench::Median(decodes), tone.seconds);
    line(
        "Ogg package: player CPU, " + secs + " (" + server + ")",
        [](const PeerRun& r) { return r.cpu; },
        std::string("the whole process, our readout's ticks too ") + decoded);
    line(
        "Ogg package: audio path CPU, " + secs + " (" + server + ")",
        [](const PeerRun& r) { return r.audioCpu; },
        std::string("all threads but our UI thread ") + decoded);
}

// At rest: with no file, stopped and paused, what a player and the sound server spend on it.

// Below these neither side does anything a listener or a battery would notice; a figure under
// its floor counts as the floor, so that a ratio never divides by nothing.
constexpr double kRestCpuFloorMs = 0.1; // CPU per second
constexpr double kRestWakeFloor = 1.0;  // wake-ups (context switches) per second

struct RestRun {
    // Per second: the audio side (every thread but the UI thread) and the UI thread, the
    // server's processes; CPU in ms.
    double cpu = -1, wakes = -1, uiCpu = -1, uiWakes = -1, serverCpu = -1, serverWakes = -1;
};

// CPU (ns) and context switches of each thread of a process, by thread id.
struct TaskCounters {
    double cpuNs = 0, switches = 0;
};
void ReadTasks(pid_t pid, std::map<long, TaskCounters>* into) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        TaskCounters c;
        std::ifstream sched(tasks + "/" + e->d_name + "/schedstat");
        if (!(sched >> c.cpuNs))
            continue; // ended since the listing
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                c.switches += std::atof(line.c_str() + line.find(':') + 1);
        (*into)[std::atol(e->d_name)] = c;
    }
    closedir(dir);
}

// Watches process `pid` (or none: the server alone) for `seconds`. Each thread is read
// every 100 ms and counted from its first reading to its last, so that a thread that ends
// in the window (a pool's idle worker) takes nothing away from the others; one that starts
// in it counts from nothing.
RestRun WatchRest(pid_t pid, int seconds) {
    RestRun r;
    struct Watched {
        pid_t pid;
        bool server;
        std::map<long, TaskCounters> first, last;
    };
    std::vector<Watched> watched;
    if (pid > 0)
        watched.push_back({pid, false, {}, {}});
    for (pid_t s : ServerPids())
        watched.push_back({s, true, {}, {}});
    for (Watched& w : watched) {
        ReadTasks(w.pid, &w.first);
        if (w.first.empty())
            return r; // not there
        w.last = w.first;
    }
    const std::uint64_t end = MonotonicNs() + std::uint64_t(seconds) * 1000000000u;
    while (MonotonicNs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (Watched& w : watched)
            ReadTasks(w.pid, &w.last);
    }
    double cpu = 0, wakes = 0, uiCpu = 0, uiWakes = 0, serverCpu = 0, serverWakes = 0;
    for (const Watched& w : watched)
        for (const auto& [tid, last] : w.last) {
            auto it = w.first.find(tid);
            const TaskCounters first = it == w.first.end() ? TaskCounters{} : it->second;
            const double c = last.cpuNs - first.cpuNs, n = last.switches - first.switches;
            if (w.server)
                serverCpu += c, serverWakes += n;
            else if (tid == pid)
                uiCpu += c, uiWakes += n;
            else
                cpu += c, wakes += n;
        }
    r.cpu = cpu * 1e-6 / seconds, r.wakes = wakes / seconds;
    r.uiCpu = uiCpu * 1e-6 / seconds, r.uiWakes = uiWakes / seconds;
    r.serverCpu = serverCpu * 1e-6 / seconds, r.serverWakes = serverWakes / seconds;
    return r;
}

bool BusNameOwned(const std::string& name) {
    return Capture("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                   "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
                   name + " 2>/dev/null")
               .find("boolean true") != std::string::npos;
}

// Why a run gave no figures, in the log beside the players' own words.
void LogLine(const std::string& log, const std::string& line) {
    if (FILE* f = std::fopen(log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// A player brought to `state` (none: no file; stopped; paused) and watched there.
RestRun Rest(const std::string& bin, const std::string& log, const std::string& file, bool ours,
             const std::string& state, int seconds) {
    std::vector<std::string> args;
    if (ours)
        args = {bin + "/player_probe", "rest-" + state, file};
    else if (state == "none")
        args = {"audacious", "--qt"};
    else
        args = {"audacious", "--qt", file};
    // An audacious that finds the last one still on the bus hands it the file and ends:
    // the last one's name goes first.
    for (int i = 0; !ours && i < 50 && BusNameOwned("org.atheme.audacious"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CPlayer player(args, log);
    const std::uint64_t deadline = MonotonicNs() + 30ull * 1000000000u;
    auto until = [&](const std::function<bool(pid_t)>& ready) {
        while (MonotonicNs() < deadline) {
            pid_t pid = player.Pid();
            if (pid <= 0)
                return false;
            if (ready(pid))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const std::string who = ours ? "Tunvane" : "audacious";
    if (!until(WindowShown)) {
        LogLine(log, "rest " + state + ": " + who + " shows no window");
        return {};
    }
    if (state != "none") {
        if (!until(Playing)) {
            LogLine(log, "rest " + state + ": " + who + " does not play");
            return {};
        }
        // Ours stops or pauses itself a second after the music starts; audacious is told
        // by its own command line, as its user's desktop would.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!ours)
            player.Tell({"audacious", state == "stopped" ? "--stop" : "--pause"}, log);
    }
    // Fades, the server's hand-over, a player's own settling (a stream closed a moment
    // after the music halts) and a desktop server's suspend of its idle sink are over before
    // the window.
    std::this_thread::sleep_for(std::chrono::seconds(3 + EnvInt("BENCH_IDLE_SUSPEND", 0)));
    pid_t pid = player.Pid();
    RestRun r = pid > 0 ? WatchRest(pid, seconds) : RestRun{};
    if (player.Pid() <= 0)
        r = {}; // ended in the window
    if (r.cpu < 0)
        LogLine(log, "rest " + state + ": " + who + " ended or could not be read");
    return r;
}

void RestFigures(const std::string& bin, const std::string& log, const std::string& file, int pairs,
                 int seconds) {
    const std::string server = std::getenv("BENCH_SERVER") ? std::getenv("BENCH_SERVER") : "pulse";
    for (const std::string state : {"none", "stopped", "paused"}) {
        std::vector<RestRun> a, b, alone;
        for (int i = 0; i < pairs; ++i) {
            // The server with no player, for what it does on its own (its null sink).
            alone.push_back(WatchRest(-1, seconds));
            RestRun x, y;
            if (i % 2 == 0) {
                x = Rest(bin, log, file, true, state, seconds);
                y = Rest(bin, log, file, false, state, seconds);
            } else {
                y = Rest(bin, log, file, false, state, seconds);
                x = Rest(bin, log, file, true, state, seconds);
            }
            a.push_back(x), b.push_back(y);
        }
        const std::string name = state == "none" ? "no file" : state;
        auto line = [&](const std::string& what, const std::string& unit, double floor,
                        const std::function<double(const RestRun&, const RestRun&)>& value,
                        const std::string& note) {
            std::vector<double> mine, theirs;
            for (size_t i = 0; i < a.size(); ++i) {
                if (a[i].cpu < 0 || b[i].cpu < 0 || alone[i].serverCpu < 0)
                    continue;
                mine.push_back(std::max(value(a[i], alone[i]), floor));
                theirs.push_back(std::max(value(b[i], alone[i]), floor));
            }
            bench::PairLine("at rest, " + name + ": " + what + " (" + server + ")", mine, unit,
                            "audacious, the same", theirs, 1.0, bench::Goal::AtMost, note);
        };
        std::vector<double> ui, uiCpu, own;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].cpu >= 0)
                ui.push_back(a[i].uiWakes), uiCpu.push_back(a[i].uiCpu);
        for (const RestRun& r : alone)
            if (r.serverWakes >= 0)
                own.push_back(r.serverWakes);
        char uiNote[160], serverNote[160];
        std::snprintf(uiNote, sizeof uiNote,
                      "UI thread aside (readout timer): %.1f wake-ups/s, %.2f ms/s; floor %g",
                      ui.empty() ? 0.0 : bench::Median(ui),
                      uiCpu.empty() ? 0.0 : bench::Median(uiCpu), kRestWakeFloor);
        std::snprintf(serverNote, sizeof serverNote,
                      "less the server alone (%.1f wake-ups/s) in the same pair",
                      own.empty() ? 0.0 : bench::Median(own));
        line(
            "audio threads' CPU", "ms/s", kRestCpuFloorMs,
            [](const RestRun& r, const RestRun&) { return r.cpu; }, uiNote);
        line(
            "audio threads' wake-ups", "/s", kRestWakeFloor,
            [](const RestRun& r, const RestRun&) { return r.wakes; }, uiNote);
        line(
            "server CPU for it", "ms/s", kRestCpuFloorMs,
            [](const RestRun& r, const RestRun& s) { return r.serverCpu - s.serverCpu; },
            serverNote);
        line(
            "server wake-ups for it", "/s", kRestWakeFloor,
            [](const RestRun& r, const RestRun& s) { return r.serverWakes - s.serverWakes; },
            serverNote);
    }
}

std::string FirstLine(const std::string& command) {
    std::string out = Capture(command);
    return out.substr(0, out.find('\n'));
}

void Peers(const std::string& bin, const std::string& log, const std::string& file, int pairs,
           int playSeconds) {
    struct Peer {
        std::string name;
        std::vector<std::string> args;
        bool window;
        std::vector<PeerRun> runs;
    };
    std::vector<Peer> players = {
        {"Tunvane", {bin + "/player_probe", "play", file}, true, {}},
        {"openmpt123", {"openmpt123", "--batch", "-q", "--repeat", "-1", file}, false, {}},
        {"qmmp", {"qmmp", file}, true, {}},
        {"audacious", {"audacious", "--qt", file}, true, {}},
    };
    // A first run of each fills the page cache and lets each write its first settings.
    for (auto& p : players)
        Watch(p.args, p.window, 1, log);
    // One round: every player once, the order rotated from round to round; each peer's ratio
    // is taken against our run of the same round.
    for (int round = 0; round < pairs; ++round)
        for (size_t k = 0; k < players.size(); ++k) {
            Peer& p = players[(k + size_t(round)) % players.size()];
            p.runs.push_back(Watch(p.args, p.window, playSeconds, log));
        }
    const std::vector<PeerRun>& ours = players[0].runs;
    for (size_t k = 1; k < players.size(); ++k) {
        const Peer& p = players[k];
        std::vector<double> a[3], b[3];
        for (size_t r = 0; r < ours.size() && r < p.runs.size(); ++r) {
            const double mine[3] = {ours[r].startupMs, ours[r].cpu, ours[r].peakMib};
            const double theirs[3] = {p.runs[r].startupMs, p.runs[r].cpu, p.runs[r].peakMib};
            for (int f = 0; f < 3; ++f)
                if (mine[f] > 0 && theirs[f] > 0) {
                    a[f].push_back(mine[f]);
                    b[f].push_back(theirs[f]);
                }
        }
        if (p.window)
            bench::PairLine("start-up to window + music (Xvfb, pulse)", a[0], "ms", p.name, b[0],
                            1.0, bench::Goal::Below);
        bench::PairLine("player CPU, " + std::to_string(playSeconds) + " s (Xvfb, pulse)", a[1],
                        "s", p.name, b[1], 1.0, bench::Goal::Below);
        if (p.window)
            bench::PairLine("peak RSS, playing (Xvfb, pulse)", a[2], "MiB", p.name, b[2], 1.0,
                            bench::Goal::Below);
    }
    std::printf("peers (Debian): openmpt123 %s; qmmp %s with libxmp %s; audacious %s with "
                "audacious-plugins %s; each given the UMX itself\n",
                FirstLine("dpkg-query -W -f '${Version}' openmpt123").c_str(),
                FirstLine("dpkg-query -W -f '${Version}' qmmp").c_str(),
                FirstLine("dpkg-query -W -f '${Version}' libxmp4").c_str(),
                FirstLine("dpkg-query -W -f '${Version}' audacious").c_str(),
                FirstLine("dpkg-query -W -f '${Version}' audacious-plugins").c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const std::string bin = argv[1], src = argv[2], part = argv[3];
    const std::string log = bin + "/bench-whole-" + part + ".log";
    const int pairs = EnvInt("BENCH_PAIRS", 11);
    const int playSeconds = EnvInt("BENCH_PLAY_SECONDS", 10);
    std::remove(log.c_str());

    // The music file the players open (the example, or its stand-in written here).
    bench::Music music = bench::Example(src);
    const std::string file = bin + "/bench-music.umx";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(music.bytes.data()),
               std::streamsize(music.bytes.size()));
    if (part == "floor")
        Floor(bin, log, file, music.name, pairs, playSeconds);
    else if (part == "server")
        Server(bin, log, file, pairs, playSeconds);
    else if (part == "recording")
        RecordingCpu(bin, log, pairs, playSeconds);
    else if (part == "rest")
        RestFigures(bin, log, file, pairs, EnvInt("BENCH_REST_SECONDS", 5));
    else
        Peers(bin, log, file, pairs, playSeconds);
    return 0;
}
