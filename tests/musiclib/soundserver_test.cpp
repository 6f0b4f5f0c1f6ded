// The output on a real PulseAudio server of the test's own that dies and comes back: while it
// is gone, Play fails with BASS_ERROR_DRIVER, quickly, and the position stays; once a server
// is back on the same socket, the next jump and Play play on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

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
        std::vector<std::string> args = {"env",
                                         home,
                                         "pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--disable-shm=yes",
                                         "--log-target=file:" + dir_ + "/server.log",
                                         "-L",
                                         sink,
                                         "-L",
                                         native};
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

TEST(SoundServer, PlayFailsWhileItIsGoneAndTheNextJumpPlaysOnceItIsBack) {
    if (!HavePulseAudio()) {
        GTEST_SKIP() << "no pulseaudio on this machine";
    }
    const std::string dir = TempDir() + "/pulse";
    std::system(
        ("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && chmod 700 '" + dir + "'").c_str());
    std::ofstream(dir + "/client.conf") << "autospawn = no\n";
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

    Server server(dir);
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start";
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    ASSERT_TRUE(WaitFor([] { return FramesRendered() > 8192; }, std::chrono::seconds(5)));

    server.Kill();
    // SDL notices the loss at its next write; until then Play still finds the output open.
    double slowestFailMs = 0.0;
    bool failed = WaitFor(
        [&] {
            BASSMOD_MusicPause();
            auto t0 = Clock::now();
            BOOL played = BASSMOD_MusicPlay();
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (played) {
                return false;
            }
            slowestFailMs = std::max(slowestFailMs, ms);
            return true;
        },
        std::chrono::seconds(5));
    ASSERT_TRUE(failed) << "Play reported success with the sound server gone";
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DRIVER);
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PAUSED));
    const DWORD kept = BASSMOD_MusicGetPosition();
    // Every later Play tries again, and fails again while nothing listens.
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        EXPECT_FALSE(BASSMOD_MusicPlay());
        slowestFailMs = std::max(
            slowestFailMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DRIVER);
        EXPECT_EQ(BASSMOD_MusicGetPosition(), kept) << "the position is kept";
    }
    RecordProperty("ms_slowest_failed_play", std::to_string(slowestFailMs));
    // Bounded so that a hang shows; how fast it is is the benchmarks' business.
    EXPECT_LT(slowestFailMs, 2000.0) << "Play waited on a dead server";

    // A server comes back on the same socket: a section button is heard.
    ASSERT_TRUE(server.Start()) << "PulseAudio did not start again";
    BASSMOD_MusicStop();
    ASSERT_TRUE(SetPositionWithSpare(3));
    auto t0 = Clock::now();
    ASSERT_TRUE(WaitFor([] { return BASSMOD_MusicPlay() == TRUE; }, std::chrono::seconds(1)))
        << "no sound within a second of the server's return: " << BASSMOD_ErrorGetCode();
    RecordProperty(
        "ms_to_play_after_return",
        std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()));
    std::uint64_t frames = FramesRendered();
    EXPECT_TRUE(WaitFor([&] { return FramesRendered() > frames + 8192; }, std::chrono::seconds(5)))
        << "the restored output pulls no frames";
    EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 3u);

    BASSMOD_MusicFree();
    BASSMOD_Free();
}

} // namespace
} // namespace tunvane::test
