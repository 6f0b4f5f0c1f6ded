// Memory that cannot be had: a load fails with BASS_ERROR_MEM and a jump fails with it while
// the music that played goes on; never a success over silence. libopenmpt drops sample data
// it cannot allocate without a word, so these are the cases where a silent success hides.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
Bytes BigSampleModule(int frames) {
    mw::Module m = mw::MakeSectionFixture();
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        mw::Sample s =
            mw::MakeSine("big", 100 + 10 * static_cast<int>(i), frames / 100, 20000, true);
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
