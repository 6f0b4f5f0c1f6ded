// The output device on SDL: no usable output fails with BASS_ERROR_DRIVER; the dummy driver
// works, device 0 is described as the default output; playback reaches the callback, scaled by
// the volume; with nothing to play the device rests closed; the process can end with exit(1)
// or _exit(0) while the audio thread renders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "fixtures.h"
#include "playback/bassmodx.h"

namespace tunvane::test {
namespace {

class Device : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

TEST_F(Device, NoUsableOutputFailsWithDriverError) {
    setenv("SDL_AUDIODRIVER", "tunvane-no-such-driver", 1);
    EXPECT_FALSE(BASSMOD_Init(-1, 44100, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DRIVER);
    EXPECT_EQ(BASSMOD_GetDeviceDescription(0), nullptr);
    // and a later Init with a working driver succeeds
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_TRUE(BASSMOD_Init(-1, 44100, 0));
}

// The default device's name as SDL tells it: SDL's default info, else the first listed output,
// else the driver's name. Asked before the library starts: at rest it shuts SDL's audio down,
// on a thread of its own.
std::string DefaultOutputName() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return {};
    }
    std::string expected;
    char* name = nullptr;
    SDL_AudioSpec spec;
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name != nullptr) {
        expected = name;
        SDL_free(name);
    } else if (SDL_GetNumAudioDevices(0) > 0 && SDL_GetAudioDeviceName(0, 0) != nullptr) {
        expected = SDL_GetAudioDeviceName(0, 0);
    } else if (SDL_GetCurrentAudioDriver() != nullptr) {
        expected = SDL_GetCurrentAudioDriver();
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return expected;
}

// Described the same whether SDL's audio is up (just after Init) or shut down at rest.
TEST_F(Device, DummyDriverInitAndDescription) {
    const std::string expected = DefaultOutputName();
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(BASSMOD_Init(-1, 44100, 0)) << BASSMOD_ErrorGetCode();
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "just after Init" : "at rest");
        const char* first = BASSMOD_GetDeviceDescription(0);
        ASSERT_NE(first, nullptr);
        std::string firstText = first;
        const char* second = BASSMOD_GetDeviceDescription(0);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(firstText, second);
        EXPECT_EQ(firstText, expected);
        ASSERT_NE(BASSMOD_GetDeviceDescription(-1), nullptr);
        EXPECT_EQ(std::string(BASSMOD_GetDeviceDescription(-1)), expected);
        EXPECT_EQ(BASSMOD_GetDeviceDescription(1000), nullptr);
        for (int tick = 0; tick < 3; ++tick) {
            (void)BASSMOD_MusicIsActive(); // the readout's ticks: the output rests
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

TEST_F(Device, InitArguments) {
    EXPECT_FALSE(BASSMOD_Init(-2, 44100, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASSMOD_Init(1000, 44100, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASSMOD_Init(-1, 100, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FREQ);
    ASSERT_TRUE(BASSMOD_Init(0, 48000, 0));
    EXPECT_FALSE(BASSMOD_Init(-1, 44100, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ALREADY);
    BASSMOD_Free();
    EXPECT_TRUE(BASSMOD_Init(-1, 44100, 0));
}

BASSMOD_TestCounters Counters() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c;
}

template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The dummy driver's thread pulls frames; the first frame of the new position reaches the
// callback in the first callback after Play.
TEST_F(Device, PlaybackReachesTheCallbackAndJumpsAtOnce) {
    ASSERT_TRUE(BASSMOD_Init(-1, 44100, 0));
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    EXPECT_LE(Counters().bufferFrames, 1024u);
    ASSERT_TRUE(WaitFor([] { return Counters().framesRendered > 4096; }, std::chrono::seconds(5)));
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    for (int order = 0; order < 6; ++order) {
        BASSMOD_MusicStop();
        ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(order)));
        EXPECT_EQ(BASSMOD_MusicGetPosition(), static_cast<DWORD>(order));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, static_cast<DWORD>(order));
        ASSERT_TRUE(WaitFor(
            [] {
                BASSMOD_TestCounters c = Counters();
                return !c.jumpPending && c.currentStartFrame != UINT64_MAX;
            },
            std::chrono::seconds(5)));
        BASSMOD_TestCounters c = Counters();
        // A callback may be running while Play is called; the next one to begin plays it.
        EXPECT_EQ(c.currentStartCallback, c.playCallback + 1)
            << "callbacks between Play and the new position's first frame";
        RecordProperty("frames_play_to_new_position_order" + std::to_string(order),
                       std::to_string(c.currentStartFrame - c.playFrame));
        RecordProperty("us_play_to_callback_order" + std::to_string(order),
                       std::to_string((c.currentStartTimeNs - c.playTimeNs) / 1000));
    }
    ASSERT_TRUE(BASSMOD_MusicPause());
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PAUSED));
    // The pause fades out within the callback after it, then the music stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t frames = Counters().framesRendered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Counters().framesRendered, frames);
}

// SDL has no volume of its own for the stream: the mix's gain does it. SDL's disk driver
// writes what the callback gave: at 50 % an eighth of libopenmpt's samples (the amplitude
// PulseAudio gives 50 %) once the short ramp is over.
TEST_F(Device, TheVolumeScalesWhatTheCallbackGives) {
    const std::string file = TempDir() + "/sdl-volume.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    ASSERT_TRUE(BASSMOD_Init(-1, kFreq, 0)) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "sdl");
    Bytes bytes = SectionModule(mw::Format::XM);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMODX_SetVolume(0.5f));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    ASSERT_TRUE(
        WaitFor([] { return Counters().framesRendered > kFreq / 2; }, std::chrono::seconds(10)));
    BASSMOD_MusicFree();
    BASSMOD_Free(); // the file is complete once the device is closed
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    const std::vector<float> v = ReadFloats(file);
    const std::size_t n = kFreq / 4;
    const std::vector<float> ref = Reference(bytes, true, 2 * n);
    std::size_t r0 = 0;
    while (r0 < 2 * n && ref[r0] == 0.0f) {
        ++r0;
    }
    std::size_t f0 = 0; // the paused device wrote silence before the music
    while (f0 < v.size() && v[f0] == 0.0f) {
        ++f0;
    }
    ASSERT_LT(r0, n);
    ASSERT_LT(f0 + 2 * n, v.size()) << "the disk driver wrote too little";
    const std::size_t ramp = 2 * 256;
    for (std::size_t i = ramp; i < 2 * n; ++i) {
        ASSERT_EQ(v[f0 + i], 0.125f * ref[r0 + i]) << "float " << i;
    }
}

// A Play that finds the device resting (just after Init, or after the music was freed) opens
// it again: its first callback already plays the music, none is a silent buffer that puts the
// first sound a buffer later. The resting device calls back never, so the callbacks counted
// before Play are those before the device opened.
TEST_F(Device, TheFirstCallbackAfterARestPlaysTheMusic) {
    ASSERT_TRUE(BASSMOD_Init(-1, 44100, 0));
    Bytes bytes = SectionModule(mw::Format::IT);
    for (const char* when : {"just after Init", "after the music was freed"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
        const std::uint64_t before = Counters().callbacks;
        ASSERT_TRUE(BASSMOD_MusicPlay());
        ASSERT_TRUE(WaitFor([] { return Counters().currentStartFrame != UINT64_MAX; },
                            std::chrono::seconds(5)));
        EXPECT_EQ(Counters().currentStartCallback, before + 1)
            << "callbacks of the opened device before the music's first frame";
        BASSMOD_MusicFree();
        // The readout's ticks: the fade ends and the device rests closed.
        ASSERT_TRUE(WaitFor(
            [] {
                (void)BASSMOD_MusicIsActive();
                const std::uint64_t c = Counters().callbacks;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)BASSMOD_MusicIsActive();
                return Counters().callbacks == c;
            },
            std::chrono::seconds(5)));
    }
    BASSMOD_Free();
}

// A paused SDL2 device still wakes its thread at every buffer to write silence, and SDL's ALSA
// driver looks for devices ten times a second while SDL's audio is started: with nothing to
// play (no music, stopped, paused, a music played to its end, a music freed) the library's
// threads wake at most once a second while the readout ticks as the program's does. Play
// starts the device again and the music moves on. On the dummy driver, and on the ALSA driver
// with ALSA's null device where ALSA is there.
void RestsWithNothingToPlay(const char* driver) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    setenv("AUDIODEV", "null", 1); // the ALSA driver's device; the dummy driver has one only
    // ThreadSanitizer starts a thread of its own, waking ten times a second, at the first
    // thread the process makes: made here, so that it is among those not watched.
    std::thread([] {}).join();
    const std::vector<std::string> notOurs = ThreadIds();
    const BOOL initialised = BASSMOD_Init(-1, kFreq, 0);
    if (!initialised && std::string(driver) != "dummy") {
        GTEST_SKIP() << "no " << driver << " output here";
    }
    ASSERT_TRUE(initialised) << BASSMOD_ErrorGetCode();
    ASSERT_STREQ(BASSMOD_TestOutputName(), "sdl");
    auto tick = [] {
        (void)BASSMOD_MusicIsActive();
        (void)BASSMOD_MusicGetPosition();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    auto sleeps = [&] {
        for (int i = 0; i < 3; ++i) {
            tick(); // the fade, and the device's close
        }
        const auto before = ThreadWakeUps();
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < 30; ++i) {
            tick();
        }
        const long woke = WakeUpsSince(before, notOurs);
        // Once a second over the time the ticks took: on a busy machine the 30 ticks of
        // 100 ms take longer than 3 s.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        return woke <= static_cast<long>(std::ceil(seconds))
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << woke << " wake-ups in " << seconds << " s";
    };
    // From just before Play: the first pull of the device opened again is noted, not judged
    // (the benchmarks judge times).
    auto plays = [driver](const char* name, std::uint64_t frames,
                          std::chrono::steady_clock::time_point asked) {
        if (WaitFor([&] { return Counters().framesRendered > frames; }, std::chrono::seconds(5))) {
            ::testing::Test::RecordProperty(
                std::string("us_play_to_first_pull_") + driver + "_" + name,
                std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - asked)
                                   .count()));
        }
        return WaitFor([&] { return Counters().framesRendered > frames + 8192; },
                       std::chrono::seconds(5));
    };
    auto play = [&](const char* name) {
        const std::uint64_t frames = Counters().framesRendered;
        const auto asked = std::chrono::steady_clock::now();
        return BASSMOD_MusicPlay() && plays(name, frames, asked);
    };
    EXPECT_TRUE(sleeps()) << "no music";

    Bytes bytes = SectionModule(mw::Format::IT);
    struct Case {
        const char* name;
        void (*halt)();
    };
    const Case cases[] = {
        {"stopped", [] { BASSMOD_MusicStop(); }},
        {"paused", [] { BASSMOD_MusicPause(); }},
        {"ended",
         [] {
             ASSERT_TRUE(SetPositionWithSpare(5)); // the last section, 1.92 s
             EXPECT_TRUE(WaitFor(
                 [] { return BASSMOD_MusicIsActive() == static_cast<DWORD>(BASS_ACTIVE_STOPPED); },
                 std::chrono::seconds(10)));
         }},
        {"freed", [] { BASSMOD_MusicFree(); }},
    };
    ASSERT_TRUE(LoadBytes(bytes, 0)); // not looped: it ends
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(play(k.name)) << "a Play after a rest pulls no frames";
        k.halt();
        EXPECT_TRUE(sleeps());
    }
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    EXPECT_TRUE(play("loaded again")) << "a Play after the music was freed and loaded again";
    BASSMOD_MusicFree();
    BASSMOD_Free();
    unsetenv("AUDIODEV");
}

TEST_F(Device, RestsWithNothingToPlay) {
    for (const char* driver : {"dummy", "alsa"}) {
        SCOPED_TRACE(driver);
        RestsWithNothingToPlay(driver);
    }
}

void ChildPlaysThenEnds(bool viaExit) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (!BASSMOD_Init(-1, 44100, 0)) {
        _exit(10);
    }
    Bytes bytes = SectionModule(mw::Format::XM);
    if (!LoadBytes(bytes, BASS_MUSIC_LOOP)) {
        _exit(11);
    }
    BASSMOD_MusicPlay();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SetPositionWithSpare(3);
    if (viaExit) {
        std::exit(1); // static destructors run while the audio thread is alive
    }
    _exit(0);
}

int RunChild(bool viaExit) {
    pid_t pid = fork();
    if (pid == 0) {
        ChildPlaysThenEnds(viaExit);
        _exit(12);
    }
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(ProcessEnd, ExitOneWhilePlaying) {
    for (int i = 0; i < 5; ++i) {
        int status = RunChild(true);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
}

TEST(ProcessEnd, UnderscoreExitZeroWhilePlaying) {
    for (int i = 0; i < 5; ++i) {
        int status = RunChild(false);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
} // namespace tunvane::test
