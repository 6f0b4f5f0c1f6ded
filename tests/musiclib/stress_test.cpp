// Stress: the test thread calls SetPosition/Play/Pause/Stop/GetPosition/IsActive while the
// callback renders, on a thread of its own (offline) and on SDL's dummy driver. Built also
// as musiclib_stress_tsan with ThreadSanitizer (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace tunvane::test {
namespace {

// Calls the transport at random; now and then the music is freed and loaded again while the
// callback renders it.
void Hammer(std::chrono::milliseconds duration, unsigned seed, const Bytes& bytes, DWORD flags) {
    // A fixed seed repeats the sequence of draws; how the calls interleave with the callback, and
    // how many fit before the deadline, still varies.
    std::mt19937 rng(seed);
    auto end = std::chrono::steady_clock::now() + duration;
    int calls = 0;
    while (std::chrono::steady_clock::now() < end) {
        switch (rng() % 10) {
        case 0:
        case 1:
            BASSMOD_MusicSetPosition(rng() % 7);
            break; // 6 is refused
        case 2:
            BASSMOD_MusicPlay();
            break;
        case 3:
            BASSMOD_MusicPause();
            break;
        case 4:
            BASSMOD_MusicStop();
            break;
        case 5:
            // Low word is the order, high word the row: order 2 with row 10 makes 0x000A0002.
            BASSMOD_MusicSetPosition((rng() % 6) | ((rng() % 64) << 16));
            break;
        case 7:
            // The second draw makes a reload rare: 1/10 times 1/8, about one call in 80.
            if (rng() % 8 == 0) {
                BASSMOD_MusicFree();
                // Reloading before the next draw keeps music loaded for every other case. EXPECT,
                // not ASSERT, so a failure does not cut the run short.
                EXPECT_TRUE(LoadBytes(bytes, flags)) << BASSMOD_ErrorGetCode();
                BASSMOD_MusicPlay();
            }
            break;
        case 6: {
            DWORD active = BASSMOD_MusicIsActive();
            EXPECT_TRUE(active == 0 || active == 1 || active == 3) << active;
            break;
        }
        default: {
            // With no music the position is 0xFFFFFFFF, which fails both checks below, so this
            // case relies on the reload in case 7.
            DWORD pos = BASSMOD_MusicGetPosition();
            EXPECT_LT(pos & 0xFFFF, 6u) << std::hex << pos;
            EXPECT_LT(pos >> 16, 640u) << std::hex << pos;
        }
        }
        ++calls;
        if (calls % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

std::chrono::milliseconds Duration() {
    // atoi gives 0 for text that is not a number, and Hammer then returns without making a call.
    const char* s = std::getenv("TUNVANE_STRESS_MS");
    return std::chrono::milliseconds(s != nullptr ? std::atoi(s) : 1500);
}

TEST(Stress, OfflineCallbackThread) {
    for (DWORD flags :
         {DWORD{BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET}, DWORD{BASS_MUSIC_LOOP}, DWORD{0}}) {
        ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, 256));
        Bytes bytes = SectionModule(mw::Format::IT);
        ASSERT_TRUE(LoadBytes(bytes, flags));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        // Captured by reference, so it has to outlive the thread, which the join below ensures.
        std::atomic<bool> stop{false};
        std::thread audio([&] {
            // Two floats a frame, for the same 256 frames that the render call asks for.
            std::vector<float> buf(2 * 256);
            while (!stop.load()) {
                BASSMOD_TestRender(buf.data(), 256);
                std::this_thread::yield();
            }
        });
        // Adding the flags to the seed gives each pass its own sequence. Three passes share the
        // duration: 500 ms each of the default 1500.
        Hammer(Duration() / 3, 42 + flags, bytes, flags);
        // The renderer has to end before the library is freed. Keep ASSERTs out of the stretch
        // from the thread's start to the join: they return early, and destroying a joinable
        // std::thread ends the process.
        stop.store(true);
        audio.join();
        BASSMOD_TestCounters c{};
        BASSMOD_TestGetCounters(&c);
        EXPECT_GT(c.framesRendered, 0u);
        BASSMOD_MusicStop();
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
}

TEST(Stress, DummyDevice) {
    // Set before the init, since SDL reads the variable when it opens its audio; the 1 replaces a
    // value already in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(BASSMOD_Init(-1, 44100, 0));
    Bytes bytes = SectionModule(mw::Format::XM);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Hammer(Duration() / 2, 7, bytes, BASS_MUSIC_LOOP);
    Hammer(Duration() / 2, 8, bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    // Load and free while the device runs.
    for (int i = 0; i < 5; ++i) {
        // The first pass loads over the music Hammer left loaded; later passes load after a free.
        ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        BASSMOD_MusicSetPosition(2);
        BASSMOD_MusicFree();
    }
    BASSMOD_Free();
}

} // namespace
} // namespace tunvane::test
