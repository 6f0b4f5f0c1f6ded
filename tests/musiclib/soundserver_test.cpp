// The PulseAudio output on a real server of the test's own: it plays under the names the
// desktop's sound settings show; when the server dies, Pause, Play, Stop and a section click
// are remembered, quickly, and once a server is back on the same socket the music is heard as
// last asked, with no call after the return. Without a server Init falls back to SDL, and a server
// that never answers holds Init up a couple of seconds at most.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "playback/bassmodx.h"

extern char** environ;

namespace tunvane::test {
namespace {

using Clock = std::chrono::steady_clock;

template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

bool Accepts(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A PulseAudio server with a null sink on a socket in a folder of its own.
class Server {
public:
    explicit Server(std::string dir) : dir_(std::move(dir)) {}
    ~Server() { Kill(); }

    bool Start() {
        std::string home = "HOME=" + dir_;
        std::string sink = "module-null-sink sink_name=tunvane_null rate=44100 channels=2";
        std::string native = "module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1";
        std::vector<std::string> args = {
            "env", home, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=no", "--disable-shm=yes", "--log-target=file:" + dir_ + "/server.log",
            "-L", sink, "-L",
            // An idle null sink renders seconds of silence ahead;
            // suspended until a client comes, it starts at the
            // latency its clients ask for.
            "module-suspend-on-idle timeout=1", "-L", native};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "env", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return false;
        }
        return WaitFor([&] { return Accepts(Socket()) || Exited(); }, std::chrono::seconds(15)) &&
               !Exited();
    }
    // As a crash ends it: no goodbye to its clients.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    std::string Socket() const { return dir_ + "/native"; }

private:
    bool Exited() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
        }
        return pid_ == 0;
    }
    std::string dir_;
    pid_t pid_ = 0;
};

bool HavePulseAudio() {
    return std::system("command -v pulseaudio >/dev/null 2>&1") == 0;
}

std::uint64_t FramesRendered() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c.framesRendered;
}

// A folder of the test's own for a server's socket and the client's settings, which the
// library's client uses from now on (PULSE_SERVER, no autospawn, no session bus).
std::string PrepareClient(const std::string& name) {
    const std::string dir = TempDir() + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::ofstream(dir + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    return dir;
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

// An idle null sink renders blocks of seconds ahead of the clock, and once a client has asked
// for a short latency it takes up to such a block to play out. True once the sink plays at
// the latency asked (configured, in microseconds), so that what is heard follows the calls.
bool SinkSettled(long configuredUsec) {
    const std::string want = "configured " + std::to_string(configuredUsec) + " usec";
    return WaitFor(
        [&] {
            std::string sinks = Output("pactl list sinks 2>/dev/null");
            std::size_t at = sinks.find("\tLatency: ");
            return at != std::string::npos &&
                   std::atol(sinks.c_str() + at + 10) < configuredUsec + 40000 &&
                   sinks.find(want) != std::string::npos;
        },
        std::chrono::seconds(5));
}

// A socket that takes connections and never says a word, as a stopped server does.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(SoundServer, PlaysThroughPulseUnderItsNames) {
    if (!HavePulseAudio()) {
        GTEST_SKIP() << "no pulseaudio on this machine";
    }
    const std::string dir = PrepareClient("pulse-names");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "pulse");
    const char* first = BASSMOD_GetDeviceDescription(0);
    ASSERT_NE(first, nullptr);
    const std::string description = first;
    EXPECT_FALSE(description.empty());
    ASSERT_NE(BASSMOD_GetDeviceDescription(0), nullptr);
    EXPECT_EQ(description, BASSMOD_GetDeviceDescription(0));
    EXPECT_EQ(description, BASSMOD_GetDeviceDescription(-1));
    EXPECT_EQ(BASSMOD_GetDeviceDescription(1000), nullptr);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DEVICE);

    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    const std::string title = BASSMOD_MusicGetName();
    ASSERT_TRUE(BASSMOD_MusicPlay());
    ASSERT_TRUE(WaitFor([] { return FramesRendered() > 8192; }, std::chrono::seconds(5)));
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    EXPECT_GE(c.bufferFrames, kFreq / 5) << "a deep buffer";

    std::string inputs;
    ASSERT_TRUE(WaitFor(
        [&] {
            inputs = Output("pactl list sink-inputs 2>&1");
            return inputs.find("media.name = \"" + title + "\"") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << inputs;
    for (const char* property :
         {"application.name = \"Tunvane\"", "application.icon_name = \"io.github.tunvane.Tunvane\"",
          "media.role = \"music\""}) {
        EXPECT_NE(inputs.find(property), std::string::npos) << property << "\n" << inputs;
    }
    // The position comes from what the server plays: it moves while playing, stays paused.
    // The sink runs at tlength less two requests (240 - 2 x 50 ms) and holds that much mixed
    // ahead of the listener: a Pause is heard at once only because the sink rewinds it.
    EXPECT_TRUE(SinkSettled(140000));
    const DWORD a = BASSMOD_MusicGetPosition();
    EXPECT_TRUE(WaitFor([&] { return BASSMOD_MusicGetPosition() != a; }, std::chrono::seconds(2)))
        << "the position stands still while playing";
    ASSERT_TRUE(BASSMOD_MusicPause());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const DWORD paused = BASSMOD_MusicGetPosition();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(BASSMOD_MusicGetPosition(), paused);
    BASSMOD_MusicFree();
    BASSMOD_Free();
}

// With nothing to play (no music, stopped, paused) the stream is corked, as the server reports,
// and the library's threads sleep; a Play uncorks it.
TEST(SoundServer, RestsCorkedWithNothingToPlay) {
    if (!HavePulseAudio()) {
        GTEST_SKIP() << "no pulseaudio on this machine";
    }
    const std::string dir = PrepareClient("pulse-rest");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    // ThreadSanitizer starts a thread of its own, waking ten times a second, at the first
    // thread the process makes: made here, so that it is among those not watched.
    std::thread([] {}).join();
    const std::vector<std::string> notOurs = ThreadIds();
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "pulse");
    auto corked = [](bool want) {
        std::string inputs;
        const bool ok = WaitFor(
            [&] {
                inputs = Output("pactl list sink-inputs 2>&1");
                return inputs.find(want ? "Corked: yes" : "Corked: no") != std::string::npos;
            },
            std::chrono::seconds(3));
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << inputs;
    };
    auto sleeps = [&notOurs] {
        // The readout's ticks, as the program makes them, while the library's threads are
        // watched.
        const auto before = ThreadWakeUps();
        for (int i = 0; i < 30; ++i) {
            (void)BASSMOD_MusicIsActive();
            (void)BASSMOD_MusicGetPosition();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const long woke = WakeUpsSince(before, notOurs);
        return woke <= 3 ? ::testing::AssertionSuccess()
                         : ::testing::AssertionFailure() << woke << " wake-ups in 3 s";
    };
    EXPECT_TRUE(corked(true)) << "no music";
    EXPECT_TRUE(sleeps()) << "no music";

    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    struct Case {
        const char* name;
        BOOL (*halt)();
    };
    for (const Case& k :
         {Case{"stopped", &BASSMOD_MusicStop}, Case{"paused", &BASSMOD_MusicPause}}) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        EXPECT_TRUE(corked(false));
        const std::uint64_t frames = FramesRendered();
        EXPECT_TRUE(
            WaitFor([&] { return FramesRendered() > frames + 8192; }, std::chrono::seconds(3)))
            << "a Play after a rest pulls no frames";
        ASSERT_TRUE(k.halt());
        (void)BASSMOD_MusicGetPosition(); // the readout's tick
        EXPECT_TRUE(corked(true));
        EXPECT_TRUE(sleeps());
    }
    BASSMOD_MusicFree();
    BASSMOD_Free();
}

// Tunvane's entry in `pactl list sink-inputs`, from its "Sink Input #" line on; empty when the
// server lists none.
std::string OurSinkInput() {
    const std::string all = Output("pactl list sink-inputs 2>/dev/null");
    const std::size_t app = all.find("application.name = \"Tunvane\"");
    if (app == std::string::npos) {
        return "";
    }
    const std::size_t at = all.rfind("Sink Input #", app);
    return at == std::string::npos ? "" : all.substr(at, all.find("\n\n", app) - at);
}

// The volume the server shows for the stream, as pactl prints its percentage ("50%").
bool ServerShowsVolume(const std::string& percent) {
    return WaitFor(
        [&] {
            const std::string in = OurSinkInput();
            const std::size_t line = in.find("\tVolume: ");
            return line != std::string::npos &&
                   in.substr(line, in.find('\n', line) - line).find(" " + percent + " /") !=
                       std::string::npos;
        },
        std::chrono::seconds(5));
}

// The volume is the stream's own at the server, as the desktop's sound settings show it:
// a set is seen there, a change made there is read back and moves the serial, and a set while
// the server is gone is there once it is back. The time heard lags what was rendered ahead.
TEST(SoundServer, TheVolumeIsTheStreamsOwnBothWays) {
    if (!HavePulseAudio()) {
        GTEST_SKIP() << "no pulseaudio on this machine";
    }
    const std::string dir = PrepareClient("pulse-volume");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    LibraryGuard guard;
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "pulse");
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    ASSERT_TRUE(WaitFor([] { return FramesRendered() > kFreq / 2; }, std::chrono::seconds(5)));
    const double heard = BASSMODX_MusicGetSeconds();
    EXPECT_GT(heard, 0.0);
    EXPECT_LT(heard, static_cast<double>(FramesRendered()) / kFreq - 0.05)
        << "the time of what was rendered ahead, not of what is heard";
    EXPECT_TRUE(
        WaitFor([&] { return BASSMODX_MusicGetSeconds() > heard + 0.2; }, std::chrono::seconds(2)));

    DWORD serial = BASSMODX_GetVolumeSerial();
    ASSERT_TRUE(BASSMODX_SetVolume(0.5f)) << BASSMOD_ErrorGetCode();
    EXPECT_NE(BASSMODX_GetVolumeSerial(), serial);
    EXPECT_TRUE(ServerShowsVolume("50%")) << OurSinkInput();
    EXPECT_EQ(BASSMODX_GetVolume(), 0.5f) << "the server's report changed what was set";

    // The desktop's slider: pactl on our stream's index.
    const std::string in = OurSinkInput();
    ASSERT_FALSE(in.empty());
    const std::string index = std::to_string(std::atol(in.c_str() + std::strlen("Sink Input #")));
    serial = BASSMODX_GetVolumeSerial();
    ASSERT_EQ(std::system(("pactl set-sink-input-volume " + index + " 25%").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return std::abs(BASSMODX_GetVolume() - 0.25f) < 1e-3f; },
                        std::chrono::seconds(5)))
        << BASSMODX_GetVolume();
    EXPECT_NE(BASSMODX_GetVolumeSerial(), serial) << "a change in the desktop is not noticed";

    // Set while the server is gone: kept, and the stream made on its return carries it.
    server.Kill();
    ASSERT_TRUE(WaitFor([] { return !BASSMODX_SetVolume(0.7f); }, std::chrono::seconds(5)))
        << "the volume was set on a server that is gone";
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DRIVER);
    EXPECT_EQ(BASSMODX_GetVolume(), 0.7f);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start again";
    ASSERT_TRUE(WaitFor([] { return BASSMOD_MusicPlay() == TRUE; }, std::chrono::seconds(5)));
    EXPECT_TRUE(ServerShowsVolume("70%")) << OurSinkInput();
    EXPECT_EQ(BASSMODX_GetVolume(), 0.7f);
}

// Init's choice of output, and its time limit, for the servers that may answer or not.
struct InitCase {
    const char* name;
    bool silentServer;      // a socket that never answers, else none at all
    const char* sdlDriver;  // SDL's driver for the fallback
    const char* wantOutput; // nullptr: Init fails with BASS_ERROR_DRIVER
};

class InitWithoutServer : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitWithoutServer, FallsBackOrFailsWithinAFewSeconds) {
    const InitCase& c = GetParam();
    const std::string dir = PrepareClient(std::string("pulse-") + c.name);
    setenv("SDL_AUDIODRIVER", c.sdlDriver, 1);
    SilentServer silent(dir + "/native");
    if (c.silentServer) {
        ASSERT_TRUE(silent.Ok());
    } else {
        ::unlink((dir + "/native").c_str());
    }
    auto t0 = Clock::now();
    BOOL ok = BASSMOD_Init(-1, kFreq, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    RecordProperty("ms_init", std::to_string(ms));
    EXPECT_LT(ms, 4000.0) << "Init waited on a server that does not answer";
    if (c.wantOutput == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DRIVER);
        return;
    }
    ASSERT_TRUE(ok) << BASSMOD_ErrorGetCode();
    EXPECT_STREQ(BASSMOD_TestOutputName(), c.wantOutput);
    Bytes bytes = SectionModule(mw::Format::XM);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    EXPECT_TRUE(WaitFor([] { return FramesRendered() > 8192; }, std::chrono::seconds(5)))
        << "the fallback plays";
    BASSMOD_MusicFree();
    BASSMOD_Free();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, InitWithoutServer,
    ::testing::Values(InitCase{"NoServerSdlPlays", false, "dummy", "sdl"},
                      InitCase{"SilentServerSdlPlays", true, "dummy", "sdl"},
                      InitCase{"SilentServerNoFallback", true, "tunvane-no-such-driver", nullptr}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

// The loudest sample the null sink's monitor records over about a second.
float LoudestAtMonitor() {
    std::string raw = Output("timeout 1.2 parec -d tunvane_null.monitor --raw --format=float32le "
                             "--channels=2 --rate=44100 2>/dev/null");
    float most = 0.0f;
    for (std::size_t i = 0; i + sizeof(float) <= raw.size(); i += sizeof(float)) {
        float v = 0.0f;
        std::memcpy(&v, raw.data() + i, sizeof v);
        most = std::max(most, std::abs(v));
    }
    return most;
}

TEST(SoundServer, WhatIsAskedWhileItIsGoneIsHeardOnceItIsBack) {
    if (!HavePulseAudio()) {
        GTEST_SKIP() << "no pulseaudio on this machine";
    }
    const std::string dir = PrepareClient("pulse");
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "pulse");
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    ASSERT_TRUE(WaitFor([] { return FramesRendered() > 8192; }, std::chrono::seconds(5)));

    server.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client sees it go
    // Pause, Play, Stop, Play and a section click: each returns at once and is remembered.
    double slowestMs = 0.0;
    const auto timed = [&](auto call) {
        auto t0 = Clock::now();
        BOOL ok = call();
        slowestMs = std::max(slowestMs,
                             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        return ok;
    };
    EXPECT_TRUE(timed(BASSMOD_MusicPause));
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PAUSED));
    EXPECT_TRUE(timed(BASSMOD_MusicPlay));
    EXPECT_TRUE(timed(BASSMOD_MusicStop));
    EXPECT_TRUE(timed(BASSMOD_MusicPlay));
    BASSMOD_MusicStop();
    ASSERT_TRUE(SetPositionWithSpare(3));
    EXPECT_TRUE(timed(BASSMOD_MusicPlay));
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING))
        << "the readout says what the music will do";
    RecordProperty("ms_slowest_call_while_gone", std::to_string(slowestMs));
    // Bounded so that a hang shows; how fast it is is the benchmarks' business.
    EXPECT_LT(slowestMs, 2000.0) << "a call waited on a dead server";

    // A server comes back on the same socket: the music is heard with no further click; the
    // readout's ticks are the only calls.
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start again";
    auto t0 = Clock::now();
    bool heard = WaitFor(
        [] {
            BASSMOD_MusicIsActive();
            BASSMOD_MusicGetPosition();
            return LoudestAtMonitor() > 0.01f;
        },
        std::chrono::seconds(4));
    RecordProperty(
        "ms_to_heard_after_return",
        std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()));
    EXPECT_TRUE(heard) << "nothing heard after the server's return";
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 3u);

    BASSMOD_MusicFree();
    BASSMOD_Free();
}

} // namespace
} // namespace tunvane::test

namespace tunvane::test {
namespace {

// What the server plays, recorded at the null sink's monitor while the music jumps, stops,
// pauses and plays: no silent run where music plays, and no step at a splice larger than the
// music's own.
TEST(SoundServer, SplicesOnARealServerLeaveNoGapAndNoStep) {
    if (!HavePulseAudio() || std::system("command -v parec >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no pulseaudio or parec on this machine";
    }
    const std::string dir = PrepareClient("pulse-splice");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    const std::string raw = dir + "/monitor.raw";
    pid_t rec = 0;
    std::string cmd = "exec parec --raw --format=float32le --channels=2 --rate=44100 "
                      "--latency-msec=10 -d tunvane_null.monitor > '" +
                      raw + "'";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&rec, "sh", nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(SinkSettled(10000));
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "pulse");
    Bytes bytes = SustainModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));

    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (int i = 0; i < 4; ++i) {
        // A section button: Stop, SetPosition, Play.
        BASSMOD_MusicStop();
        ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(i % 2)));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ASSERT_TRUE(BASSMOD_MusicPause());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    BASSMOD_MusicStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(rec, SIGTERM);
    ::waitpid(rec, nullptr, 0);
    BASSMOD_MusicFree();
    BASSMOD_Free();

    const std::vector<float> v = ReadFloats(raw);
    const std::size_t frames = v.size() / 2;
    ASSERT_GT(frames, kFreq * 2) << "the monitor recorded nothing";
    std::size_t first = 0;
    while (first < frames && std::abs(v[2 * first]) < 1e-3f) {
        ++first;
    }
    ASSERT_LT(first, frames) << "silence at the monitor";
    // From the start through the jumps (0.7 s + 4 x 0.4 s) the music never stops.
    const std::size_t jumpsEnd = first + kFreq * 22 / 10;
    std::size_t quiet = 0;
    std::size_t longest = 0;
    for (std::size_t i = first; i < std::min(jumpsEnd, frames); ++i) {
        quiet = std::abs(v[2 * i]) < 1e-4f && std::abs(v[2 * i + 1]) < 1e-4f ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    RecordProperty("frames_longest_quiet_run", std::to_string(longest));
    EXPECT_LT(longest, kFreq / 200) << "a silent run where the music jumps";
    const double own = OwnMaxStep(bytes);
    const double worst = MaxStep(v, first, frames);
    RecordProperty("step_worst", std::to_string(worst));
    RecordProperty("step_own_max", std::to_string(own));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer the main loop runs many times slower than the server reads, and a
    // rewrite can land past where it was meant to start.
    EXPECT_LE(worst, own * 1.05) << "a step at a splice";
#endif
}

} // namespace
} // namespace tunvane::test
