// Note reset both ways, on the sustain fixture: order 0 starts a long note on channel 0;
// order 1 plays a note on channel 1 at row 4 and on channel 0 at row 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures.h"

namespace tunvane::test {
namespace {

constexpr std::size_t kOtherRow = mw::kSustainOtherChannelRow * kRowFrames;
constexpr std::size_t kSameRow = mw::kSustainSameChannelRow * kRowFrames;

class NoteReset : public OfflineLibrary<::testing::TestWithParam<mw::Format>> {
protected:
    // Loads, plays order 0 for half a second (the note sounds), then jumps to order 1 the
    // way the program does (Stop, SetPosition, Play) and returns what follows.
    std::vector<float> Jump(DWORD flags, Bytes* bytes) {
        *bytes = SustainModule(GetParam());
        EXPECT_TRUE(
            BASSMOD_MusicLoad(TRUE, bytes->data(), 0, static_cast<DWORD>(bytes->size()), flags));
        EXPECT_TRUE(BASSMOD_MusicPlay());
        std::vector<float> before = Pull(kFreq / 2);
        EXPECT_GT(Rms(before, kFreq / 4, kFreq / 2), 0.05) << "the sustained note sounds";
        BASSMOD_MusicStop();
        EXPECT_TRUE(SetPositionWithSpare(1));
        EXPECT_TRUE(BASSMOD_MusicPlay());
        return Pull(kSameRow + kFreq / 2);
    }
};

TEST_P(NoteReset, WithPosResetSilentRightAfterTheJump) {
    Bytes bytes;
    std::vector<float> after = Jump(BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET, &bytes);
    const std::size_t fade = BASSMOD_TestResetFadeFrames();
    EXPECT_LT(MaxAbs(after, fade, kOtherRow), 1e-6);
    // and from the end of the fade on it is the fresh module at order 1
    std::vector<float> want = Reference(bytes, true, after.size() / 2, true, 1, 0);
    EXPECT_EQ(FirstDifference(after, 2 * fade, want, 2 * fade, after.size() - 2 * fade), -1);
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    EXPECT_EQ(c.oldInstances, 0u);
}

TEST_P(NoteReset, WithoutPosResetTheNoteRingsUntilItsChannelPlays) {
    Bytes bytes;
    std::vector<float> after = Jump(BASS_MUSIC_LOOP, &bytes);
    std::vector<float> fresh = Reference(bytes, true, after.size() / 2, true, 1, 0);
    // Rows 0-3: the fresh instance is silent, the old note rings on.
    EXPECT_LT(MaxAbs(fresh, 0, kOtherRow), 1e-6);
    EXPECT_GT(Rms(after, 0, kOtherRow), 0.02); // releasing, not cut
    // Rows 4-7: a note on another channel does not stop it.
    std::vector<float> diff(after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        diff[i] = after[i] - fresh[i];
    }
    EXPECT_GT(Rms(diff, kOtherRow + kRowFrames / 2, kSameRow), 0.02);
    // From row 8, where channel 0 plays: the tail is muted, the output is the fresh instance.
    const std::size_t settle = 2048;
    EXPECT_LT(MaxAbs(diff, kSameRow + settle, after.size() / 2), 1e-6);
}

TEST_P(NoteReset, TailEndsWithinAFewSeconds) {
    Bytes bytes = SustainModule(GetParam());
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq / 2);
    // Order 2 again repeats pattern 1; jump to row 10 of it: channel 0 plays nothing there.
    ASSERT_TRUE(SetPositionWithSpare(2u | (10u << 16)));
    std::vector<float> after = Pull(BASSMOD_TestTailFrames() + kFreq / 2);
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    EXPECT_EQ(c.oldInstances, 0u);
    std::vector<float> fresh = Reference(bytes, true, after.size() / 2, true, 2, 10);
    const std::size_t end = BASSMOD_TestTailFrames() + 256;
    EXPECT_GT(Rms(after, 0, kFreq), 0.02);
    EXPECT_EQ(FirstDifference(after, 2 * end, fresh, 2 * end, after.size() - 2 * end), -1);
}

// A sustained, looped note left ringing by a jump releases over the ring time instead of
// holding and then being cut: what the tail adds to the new position falls by 40 dB and more,
// and its end makes no step larger than the music's own.
TEST_P(NoteReset, TailReleasesOverItsRingTime) {
    Bytes bytes = SustainModule(GetParam());
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> normal = Pull(kFreq / 2);
    ASSERT_TRUE(SetPositionWithSpare(2u | (10u << 16)));
    const std::size_t ring = BASSMOD_TestTailFrames();
    std::vector<float> after = Pull(ring + kFreq / 2);
    std::vector<float> fresh = Reference(bytes, true, after.size() / 2, true, 2, 10);
    std::vector<float> tail(after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        tail[i] = after[i] - fresh[i];
    }
    const std::size_t window = kFreq / 10;
    const double start = Rms(tail, 0, window);
    const double end = Rms(tail, ring - 2 * window, ring - window);
    ASSERT_GT(start, 0.01) << "the note rings";
    const double fallDb = 20.0 * std::log10(start / std::max(end, 1e-12));
    RecordProperty("db_fall", std::to_string(fallDb));
    EXPECT_GE(fallDb, 40.0) << "the tail held its level";
    const double own = StepQuantile(normal, kFreq / 10, kFreq / 2, 0.999);
    EXPECT_LE(MaxStep(tail, ring - window, after.size() / 2), own) << "a step where the tail ends";
}

INSTANTIATE_TEST_SUITE_P(Formats, NoteReset,
                         ::testing::Values(mw::Format::MOD, mw::Format::S3M, mw::Format::XM,
                                           mw::Format::IT),
                         [](const auto& info) { return std::string(FormatLabel(info.param)); });

} // namespace
} // namespace tunvane::test
