// The deep buffer (what the PulseAudio output plays through) tested sample for sample without a
// server: the manual output's deep mode keeps a queue written ahead of a read index that only
// the pulls move, and a pull returns what a listener hears there. A jump, a stop, a pause and
// a play rewrite the queue at once, spliced: nothing silent, no step above the music's own,
// nothing repeated or skipped, and the position is that of what is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures.h"

namespace tunvane::test {
namespace {

constexpr DWORD kQueued = kFreq / 4; // as deep as the PulseAudio output's queue

class Deep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(BASSMOD_TestInitOfflineDeep(kFreq, kCallbackFrames, kQueued));
    }
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

void Append(std::vector<float>* to, const std::vector<float>& v) {
    to->insert(to->end(), v.begin(), v.end());
}

// The music goes, and its fade-out is heard: else it fades out under the next one.
void FreeAndHearItGo() {
    BASSMOD_MusicFree();
    (void)Pull(kFreq / 10);
}

TEST_F(Deep, WhatIsHeardIsWhatTheMusicPlaysFromTheFirstFrame) {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    EXPECT_EQ(c.bufferFrames, kQueued);
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::vector<float> heard = Pull(kFreq);
    const std::vector<float> ref = Reference(bytes, true, kFreq);
    EXPECT_EQ(FirstDifference(heard, 0, ref, 0, ref.size()), -1);
}

// A section button (Stop, SetPosition, Play) 30 times, in both modes: never a silent run over
// a millisecond and never a step above the music's own. With note reset only order 0 starts
// with a note at its first row.
TEST_F(Deep, JumpsLeaveNoSilenceAndNoStep) {
    struct Case {
        DWORD flags;
        DWORD positions[2];
    };
    const Case cases[] = {{BASS_MUSIC_LOOP, {0, 1}},
                          {BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET, {0, 0}}};
    for (const Case& k : cases) {
        const DWORD flags = k.flags;
        SCOPED_TRACE(flags);
        Bytes bytes = SustainModule(mw::Format::IT);
        ASSERT_TRUE(LoadBytes(bytes, flags));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::vector<float> heard = Pull(kFreq / 2);
        for (int i = 0; i < 30; ++i) {
            BASSMOD_MusicStop();
            ASSERT_TRUE(SetPositionWithSpare(k.positions[i % 2]));
            ASSERT_TRUE(BASSMOD_MusicPlay());
            Append(&heard, Pull(kFreq / 10 + 37 * static_cast<std::size_t>(i)));
        }
        const std::size_t frames = heard.size() / 2;
        std::size_t first = 0;
        while (first < frames && std::abs(heard[2 * first]) < 1e-3f) {
            ++first;
        }
        ASSERT_LT(first, frames) << "nothing heard";
        EXPECT_LE(LongestQuietRun(heard, first, 1e-4f), kFreq / 1000) << "a silent run";
        const double own = OwnMaxStep(bytes);
        EXPECT_LE(MaxStep(heard, first, frames), own * 1.05) << "a step at a splice";
        FreeAndHearItGo();
    }
}

// Stop or Pause, then Play: what the halt wrote over is held and played first, so the music
// goes on from the frame where its fade-out ended, nothing repeated, nothing skipped.
TEST_F(Deep, HaltThenPlayRepeatsAndSkipsNothing) {
    struct Case {
        const char* name;
        BOOL (*halt)();
    };
    const Case cases[] = {{"stop", &BASSMOD_MusicStop}, {"pause", &BASSMOD_MusicPause}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes bytes = SustainModule(mw::Format::IT);
        ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        const std::size_t before = kFreq / 2 + 123;
        const std::vector<float> played = Pull(before);
        ASSERT_TRUE(k.halt());
        const std::vector<float> halted = Pull(kFreq / 5);
        (void)BASSMOD_MusicGetPosition(); // the readout's tick
        ASSERT_TRUE(BASSMOD_MusicPlay());
        const std::vector<float> resumed = Pull(kFreq / 2);
        const std::vector<float> ref = Reference(bytes, true, 2 * kFreq);
        const std::size_t fade = BASSMOD_TestResetFadeFrames();

        EXPECT_EQ(FirstDifference(played, 0, ref, 0, played.size()), -1);
        // The fade-out, under which the music goes on, then silence.
        for (std::size_t i = 0; i < fade; ++i) {
            const float g = 1.0f - static_cast<float>(i + 1) / static_cast<float>(fade + 1);
            ASSERT_NEAR(halted[2 * i], ref[2 * (before + i)] * g, 1e-6f) << i;
        }
        EXPECT_EQ(MaxAbs(halted, fade, halted.size() / 2), 0.0);
        // The fade-in, then the music from the end of the fade-out on.
        for (std::size_t i = 0; i < fade; ++i) {
            const float g = static_cast<float>(i) / static_cast<float>(fade);
            ASSERT_NEAR(resumed[2 * i], ref[2 * (before + fade + i)] * g, 1e-6f) << i;
        }
        EXPECT_EQ(FirstDifference(resumed, 2 * fade, ref, 2 * (before + 2 * fade),
                                  resumed.size() - 2 * fade),
                  -1);
        FreeAndHearItGo();
    }
}

std::uint64_t Callbacks() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c.callbacks;
}

// With nothing to play the output rests: the mix does not run, nothing is read, what is heard is
// silence; a Play is heard in the first pull after it.
TEST_F(Deep, RestsWithNothingToPlay) {
    struct Case {
        const char* name;
        void (*make)(const Bytes&); // from playing, into the state
    };
    const Case cases[] = {
        {"no music", [](const Bytes&) { BASSMOD_MusicFree(); }},
        {"stopped", [](const Bytes&) { BASSMOD_MusicStop(); }},
        {"paused", [](const Bytes&) { BASSMOD_MusicPause(); }},
        {"ended",
         [](const Bytes& b) {
             BASSMOD_MusicFree();
             ASSERT_TRUE(LoadBytes(b, 0));
             ASSERT_TRUE(SetPositionWithSpare(5)); // the last order: it ends soon
             ASSERT_TRUE(BASSMOD_MusicPlay());
             (void)Pull(9 * kFreq);
         }},
    };
    Bytes bytes = SustainModule(mw::Format::IT);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        (void)Pull(kFreq / 4);
        k.make(bytes);
        (void)Pull(kQueued); // the fade-out heard
        (void)BASSMOD_MusicIsActive();
        (void)BASSMOD_MusicGetPosition(); // the readout's tick
        const std::uint64_t before = Callbacks();
        const std::vector<float> resting = Pull(kFreq);
        EXPECT_EQ(Callbacks(), before) << "the mix ran";
        EXPECT_EQ(MaxAbs(resting, 0, kFreq), 0.0);
        if (BASSMOD_MusicGetName()[0] == '\0') {
            ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
        }
        // A Play after the end starts over from a spare: it is heard once one is ready.
        ASSERT_TRUE(WaitForSpare());
        ASSERT_TRUE(BASSMOD_MusicPlay());
        const std::vector<float> woke = Pull(kCallbackFrames);
        EXPECT_GT(MaxAbs(woke, 0, kCallbackFrames), 0.01) << "the Play is not heard at once";
        FreeAndHearItGo();
    }
}

// The position word describes what is heard, not what was written a quarter of a second
// ahead: after each pull it is what the manual output without a queue shows after the same
// frames, to a tenth of a row (the mix renders in other pieces, and the fraction of a row is
// read between the blocks it published).
TEST(DeepPosition, FollowsTheReadIndex) {
    Bytes bytes = SectionModule(mw::Format::IT);
    std::vector<DWORD> words[2];
    for (int deep = 0; deep < 2; ++deep) {
        ASSERT_TRUE(BASSMOD_TestInitOfflineDeep(kFreq, kCallbackFrames, deep ? kQueued : 0));
        ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        ASSERT_TRUE(BASSMOD_MusicSetPositionScaler(10));
        for (int i = 0; i < 40; ++i) {
            (void)Pull(kFreq / 20);
            words[deep].push_back(BASSMOD_MusicGetPosition());
        }
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
    ASSERT_EQ(words[0].size(), words[1].size());
    for (std::size_t i = 0; i < words[0].size(); ++i) {
        EXPECT_EQ(words[0][i] & 0xFFFF, words[1][i] & 0xFFFF) << i;
        EXPECT_LE(
            std::abs(static_cast<int>(words[0][i] >> 16) - static_cast<int>(words[1][i] >> 16)), 1)
            << i;
    }
    EXPECT_NE(words[1].front(), words[1].back()) << "the position stands still";
}

} // namespace
} // namespace tunvane::test
