// Memory that cannot be had: a load fails with BASS_ERROR_MEM and a jump fails with it while
// the music that played goes on; never a success over silence. libopenmpt drops sample data
// it cannot allocate without a word, so these are the cases where a silent success hides.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.h"

#include "platform/musiclib/engine.h"
#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TUNVANE_SANITIZED 1
#else
#define TUNVANE_SANITIZED 0
#endif

namespace tunvane::test {
namespace {

namespace testing = tunvane::musiclib::testing;

// The section fixture with every sample `frames` long (16-bit), so that each sample's data
// is one allocation of about 2 * frames bytes.
Bytes BigSampleModule(int frames, std::int16_t amplitude = 20000) {
    mw::Module m = mw::MakeSectionFixture();
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        mw::Sample s =
            mw::MakeSine("big", 100 + 10 * static_cast<int>(i), frames / 100, amplitude, true);
        s.sixteenBit = true;
        m.samples[i] = s;
    }
    return mw::Write(m, mw::Format::IT);
}

constexpr int kBigFrames = 300000;            // 600 KB of data per sample
constexpr std::size_t kFailFrom = 512 * 1024; // fails each sample's data, nothing smaller
constexpr std::size_t kSectionFrames = 16 * kRowFrames;

class Memory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames)); }
    void TearDown() override {
        testing::FailNothrowAllocationsFrom(SIZE_MAX);
        BASSMOD_TestSetStreamFrom(0);
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
    static BOOL Load(const Bytes& b) { return LoadBytes(b, BASS_MUSIC_LOOP); }
};

TEST_F(Memory, ALoadWithoutMemoryForItsSamplesFails) {
    Bytes module = BigSampleModule(kBigFrames);
    for (bool umx : {false, true}) {
        SCOPED_TRACE(umx ? "umx" : "it");
        Bytes bytes = umx ? mw::WrapUmx(module, mw::Format::IT, 69) : module;
        testing::FailNothrowAllocationsFrom(kFailFrom);
        EXPECT_FALSE(Load(bytes));
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_MEM);
        EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu) << "no music is loaded";
        // With the memory there, the same bytes load and sound.
        testing::FailNothrowAllocationsFrom(SIZE_MAX);
        ASSERT_TRUE(Load(bytes)) << BASSMOD_ErrorGetCode();
        ASSERT_TRUE(BASSMOD_MusicPlay());
        EXPECT_GT(MaxAbs(Pull(kRowFrames), 0, kRowFrames), 0.05);
        BASSMOD_MusicFree();
    }
}

// The spare of a jump cannot be built: the jump lands nowhere and says so (at once, or, when
// the spare was still being built, by never landing), and the music that played goes on.
TEST_F(Memory, AJumpWithoutMemoryFailsAndTheMusicGoesOn) {
    Bytes bytes = BigSampleModule(kBigFrames);
    ASSERT_TRUE(Load(bytes));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(4 * kRowFrames);
    ASSERT_TRUE(WaitForSpare());

    testing::FailNothrowAllocationsFrom(kFailFrom);
    // The ready spare is taken; the next one is built without memory for its samples.
    ASSERT_TRUE(BASSMOD_MusicSetPosition(0));
    Pull(kRowFrames);
    // As a section button does it: Stop, the jump, Play.
    ASSERT_TRUE(BASSMOD_MusicStop());
    if (!BASSMOD_MusicSetPosition(3)) {
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_MEM);
    }
    EXPECT_TRUE(BASSMOD_MusicPlay());
    BASSMOD_TestCounters c{};
    for (int i = 0; i < 1000; ++i) {
        BASSMOD_MusicGetPosition(); // lands or drops the pending jump
        BASSMOD_TestGetCounters(&c);
        if (c.jumpPending == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(c.jumpPending, 0u);
    std::vector<float> after = Pull(kRowFrames);
    EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 0u) << "still in the section that played";
    EXPECT_GT(MaxAbs(after, 0, kRowFrames), 0.05) << "the music that played goes on";

    testing::FailNothrowAllocationsFrom(SIZE_MAX);
    ASSERT_TRUE(SetPositionWithSpare(3));
    Pull(kRowFrames);
    EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 3u);
}

// Another program rewrites the file of a music read from its file (in place: cut short, the
// same bytes again, another module of silent samples, grown back) while spares are being
// built and the listener clicks. Nothing ends the process, nothing read from a changed file
// is heard (every row sounds: the other module and a cut one are silent), and the music that
// plays goes on, its jumps landing or failing with BASS_ERROR_FILEOPEN.
TEST_F(Memory, AFileRewrittenWhileSparesAreBuiltIsNeverHeard) {
    struct Case {
        const char* name;
        bool umx;
    };
    const Case cases[] = {{"it", false}, {"umx", true}};
    const std::string path = TempDir() + "/rewritten.it";
    std::mt19937 random(7);
    int landed = 0;
    int refused = 0;
    // Every file is read for each instance, whatever its size.
    BASSMOD_TestSetStreamFrom(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes module = BigSampleModule(4 * kBigFrames);
        const Bytes silent = BigSampleModule(4 * kBigFrames, 0);
        const Bytes bytes = c.umx ? mw::WrapUmx(module, mw::Format::IT, 69) : module;
        const Bytes other = c.umx ? mw::WrapUmx(silent, mw::Format::IT, 69) : silent;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(WriteFile(path, bytes));
            ASSERT_TRUE(BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP))
                << BASSMOD_ErrorGetCode();
            ASSERT_TRUE(BASSMOD_MusicPlay());
            if (round == 0) {
                // Read from the file, the music is the one libopenmpt plays bare.
                const std::vector<float> got = Pull(2 * kRowFrames);
                const std::vector<float> want = Reference(module, true, 2 * kRowFrames);
                EXPECT_EQ(FirstDifference(got, 0, want, 0, 4 * kRowFrames), -1);
            }
            std::atomic<bool> stop{false};
            const unsigned seed = static_cast<unsigned>(random());
            std::thread writer([&, seed] {
                std::mt19937 r(seed);
                // From a few milliseconds after the load on: the first spare is being built.
                std::this_thread::sleep_for(std::chrono::microseconds(r() % 20000));
                while (!stop.load()) {
                    const int fd = ::open(path.c_str(), O_WRONLY);
                    if (fd < 0) {
                        return;
                    }
                    const Bytes& with = r() % 2 == 0 ? bytes : other;
                    const auto cut = static_cast<off_t>(r() % with.size());
                    switch (r() % 3) {
                    case 0: // cut short
                        (void)!::ftruncate(fd, cut);
                        break;
                    case 1: // rewritten whole
                        (void)!::ftruncate(fd, 0);
                        (void)!::pwrite(fd, with.data(), with.size(), 0);
                        break;
                    default: // cut, then grown back
                        (void)!::ftruncate(fd, cut);
                        (void)!::pwrite(fd, with.data() + cut, with.size() - cut, cut);
                        break;
                    }
                    ::close(fd);
                    std::this_thread::sleep_for(std::chrono::microseconds(r() % 5000));
                }
            });
            for (int click = 0; click < 30; ++click) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
                const DWORD order = random() % 6;
                ASSERT_TRUE(BASSMOD_MusicStop());
                if (BASSMOD_MusicSetPosition(order)) {
                    ++landed;
                } else {
                    ASSERT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FILEOPEN);
                    ++refused;
                }
                ASSERT_TRUE(BASSMOD_MusicPlay());
                BASSMOD_TestCounters counters{};
                for (int i = 0; i < 1000; ++i) {
                    BASSMOD_MusicGetPosition(); // lands or drops the pending jump
                    BASSMOD_TestGetCounters(&counters);
                    if (counters.jumpPending == 0) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ASSERT_EQ(counters.jumpPending, 0u);
                Pull(kRowFrames); // the fade from where it was, and the new section's first row
                const std::vector<float> row = Pull(kRowFrames);
                ASSERT_GT(MaxAbs(row, 0, kRowFrames), 0.05) << "click " << click;
                ASSERT_LT(BASSMOD_MusicGetPosition() & 0xFFFF, 6u);
            }
            stop = true;
            writer.join();
            BASSMOD_MusicFree();
            Pull(kRowFrames); // its fade
        }
    }
    BASSMOD_TestSetStreamFrom(0);
    unlink(path.c_str());
    RecordProperty("jumps_asked_and_taken", landed);
    RecordProperty("jumps_refused_file_changed", refused);
    EXPECT_GT(refused, 0) << "no build found its file changed";
}

// The real thing: a child with a limited address space loads a 64 MiB module. Whatever the
// limit, the load either fails with BASS_ERROR_MEM, or succeeds and every section sounds.
// Exit codes of the child: 0 failed with MEM, 1 loaded and sounded, 2 silent success,
// 3 another error code, 4 a jump succeeded over silence, 5 a jump failed with a code but MEM.
int LimitedChild(const Bytes& bytes, std::size_t headroomMiB) {
    long pages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   (static_cast<rlim_t>(headroomMiB) << 20);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) {
        return 9;
    }
    if (!LoadBytes(bytes, BASS_MUSIC_LOOP)) {
        return BASSMOD_ErrorGetCode() == BASS_ERROR_MEM ? 0 : 3;
    }
    BASSMOD_MusicPlay();
    std::vector<float> out(2 * kRowFrames);
    BASSMOD_TestRender(out.data(), kRowFrames);
    if (MaxAbs(out, 0, kRowFrames) < 0.05) {
        return 2;
    }
    for (DWORD order = 1; order < 6; ++order) {
        BASSMOD_MusicStop();
        // Until the spare is there or could not be built: a limit that leaves no room for a
        // second instance fails every build, and waiting out the bound then only costs time.
        for (int i = 0; i < 1000 && !BASSMOD_TestSpareReady() && !BASSMOD_TestSpareFailed(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        BOOL jumped = BASSMOD_MusicSetPosition(order);
        int code = BASSMOD_ErrorGetCode();
        BASSMOD_MusicPlay();
        BASSMOD_TestRender(out.data(), kRowFrames);
        if (!jumped && code != BASS_ERROR_MEM) {
            return 5;
        }
        if (MaxAbs(out, 0, kRowFrames) < 0.05) {
            return jumped ? 4 : 2;
        }
    }
    return 1;
}

TEST_F(Memory, UnderALimitedAddressSpaceNothingSucceedsOverSilence) {
    if (TUNVANE_SANITIZED) {
        GTEST_SKIP() << "a sanitizer's allocator ends the process when the address space ends";
    }
    // Two samples of 16 Mi frames, 16-bit: 64 MiB of sample data.
    mw::Module m = mw::MakeSectionFixture();
    m.samples.resize(2);
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        m.samples[i] =
            mw::MakeSine("big", 100 + static_cast<int>(i), (16 << 20) / 100, 20000, true);
        m.samples[i].sixteenBit = true;
    }
    for (mw::Pattern& p : m.patterns) {
        for (mw::Cell& c : p.cells) {
            if (c.instrument != 0) {
                c.instrument = static_cast<std::uint8_t>(1 + (c.instrument - 1) % 2);
            }
        }
    }
    const Bytes bytes = mw::Write(m, mw::Format::IT);
    int outcomes[10] = {};
    for (std::size_t headroom : {16, 48, 80, 100, 120, 140, 160, 200, 260, 400}) {
        SCOPED_TRACE(headroom);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            _exit(LimitedChild(bytes, headroom));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 1) << "child outcome " << code;
        if (code >= 0 && code < 10) {
            ++outcomes[code];
        }
    }
    RecordProperty("limits_failed_with_mem", outcomes[0]);
    RecordProperty("limits_loaded_and_sounded", outcomes[1]);
    EXPECT_GT(outcomes[0], 0) << "no limit was tight enough to fail the load";
    EXPECT_GT(outcomes[1], 0) << "no limit was loose enough to play";
}

} // namespace
} // namespace tunvane::test
