// The library's own entries (bassmodx.h) through the manual output: the volume scales what is
// rendered (0.5 is -6 dB, sample for sample once its short ramp is over); the time heard moves
// with the frames, stands still while paused and lands on libopenmpt's time of a jump's
// section; the length is libopenmpt's duration; and each entry's error without a library or
// a music.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <libopenmpt/libopenmpt.hpp>

#include "fixtures.h"
#include "playback/bassmodx.h"

namespace tunvane::test {
namespace {

// A row of the section fixture is 6 ticks at tempo 125: 0.12 s; a section 16 rows.
constexpr double kSectionSeconds = 16 * 0.12;
// The time is published per rendered block: it may lag the frames pulled by one block.
constexpr double kBlockSeconds = static_cast<double>(musiclib::kRenderBlockFrames) / kFreq;

struct ErrorCase {
    const char* name;
    bool init;  // the library is initialised (offline), with no music loaded
    int wanted; // the error every entry that needs what is missing sets
};

class EntryErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EntryErrors, EachEntryFailsWithTheLibrarysCode) {
    const ErrorCase& c = GetParam();
    LibraryGuard guard;
    if (c.init) {
        ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    }
    EXPECT_EQ(BASSMODX_MusicGetSeconds(), -1.0);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), c.wanted);
    EXPECT_EQ(BASSMODX_MusicGetLength(), -1.0);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), c.wanted);
    if (!c.init) {
        EXPECT_FALSE(BASSMODX_SetVolume(0.5f));
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_INIT);
        EXPECT_EQ(BASSMODX_GetVolume(), -1.0f);
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_INIT);
        EXPECT_EQ(BASSMODX_GetVolumeSerial(), 0u);
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_INIT);
    } else {
        // The volume belongs to the output, music or not.
        EXPECT_TRUE(BASSMODX_SetVolume(0.5f));
        EXPECT_EQ(BASSMODX_GetVolume(), 0.5f);
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(States, EntryErrors,
                         ::testing::Values(ErrorCase{"BeforeInit", false, BASS_ERROR_INIT},
                                           ErrorCase{"NoMusic", true, BASS_ERROR_NOPLAY}),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) {
                             return std::string(i.param.name);
                         });

struct VolumeCase {
    const char* name;
    float set;
    BOOL ok;
    float kept; // what GetVolume says afterwards (set from 1)
};

class Volume : public OfflineLibrary<::testing::TestWithParam<VolumeCase>> {};

TEST_P(Volume, ClampsAndMovesTheSerialOnChange) {
    const VolumeCase& c = GetParam();
    const DWORD serial = BASSMODX_GetVolumeSerial();
    EXPECT_EQ(BASSMODX_SetVolume(c.set), c.ok);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), c.ok ? BASS_OK : BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASSMODX_GetVolume(), c.kept);
    EXPECT_EQ(BASSMODX_GetVolumeSerial() != serial, c.kept != 1.0f) << "the serial moves on change";
}

INSTANTIATE_TEST_SUITE_P(
    Values, Volume,
    ::testing::Values(VolumeCase{"Half", 0.5f, TRUE, 0.5f}, VolumeCase{"Same", 1.0f, TRUE, 1.0f},
                      VolumeCase{"Zero", 0.0f, TRUE, 0.0f},
                      VolumeCase{"AboveTheTop", 2.0f, TRUE, 1.5f},
                      VolumeCase{"Negative", -1.0f, TRUE, 0.0f},
                      VolumeCase{"Infinite", std::numeric_limits<float>::infinity(), TRUE, 1.5f},
                      VolumeCase{"NaN", std::numeric_limits<float>::quiet_NaN(), FALSE, 1.0f}),
    [](const ::testing::TestParamInfo<VolumeCase>& i) { return std::string(i.param.name); });

using Entries = OfflineLibrary<>;

// 50 % on the sound settings' scale is what a server makes of it: an eighth of the amplitude.
TEST_F(Entries, HalfTheVolumeRendersAsTheServerWould) {
    Bytes bytes = SectionModule(mw::Format::XM);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    const std::size_t frames = kFreq;
    std::vector<float> ref = Reference(bytes, true, 2 * frames);
    ASSERT_TRUE(BASSMODX_SetVolume(0.5f));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> half = Pull(frames);
    // A short ramp from the old volume, then exactly an eighth of libopenmpt's samples.
    const std::size_t ramp = kCallbackFrames;
    for (std::size_t i = 2 * ramp; i < 2 * frames; ++i) {
        ASSERT_EQ(half[i], 0.125f * ref[i]) << "float " << i;
    }
    const double db = 20.0 * std::log10(Rms(half, ramp, frames) / Rms(ref, ramp, frames));
    RecordProperty("db_at_half", std::to_string(db));
    EXPECT_NEAR(db, -18.06, 0.01);
    EXPECT_LE(MaxStep(half, 0, frames), MaxStep(ref, 0, frames)) << "the change clicks";

    ASSERT_TRUE(BASSMODX_SetVolume(1.0f));
    std::vector<float> full = Pull(frames);
    for (std::size_t i = 2 * ramp; i < 2 * frames; ++i) {
        ASSERT_EQ(full[i], ref[2 * frames + i]) << "float " << i;
    }
}

// libopenmpt's own time at order/row, on a module of its own.
double LibopenmptSeconds(const Bytes& bytes, int order, int row) {
    std::ostringstream log;
    openmpt::module m(bytes, log);
    musiclib::ApplyRenderSettings(m, true);
    return m.set_position_order_row(order, row);
}

TEST_F(Entries, SecondsMoveWhilePlayingStandPausedAndLandOnAJumpsSection) {
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    EXPECT_EQ(BASSMODX_MusicGetSeconds(), 0.0);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq);
    EXPECT_NEAR(BASSMODX_MusicGetSeconds(), 1.0, kBlockSeconds);

    ASSERT_TRUE(BASSMOD_MusicPause());
    Pull(kFreq / 10); // the pause's fade
    const double paused = BASSMODX_MusicGetSeconds();
    Pull(kFreq / 2);
    EXPECT_EQ(BASSMODX_MusicGetSeconds(), paused) << "the time moves while paused";
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq / 2);
    EXPECT_NEAR(BASSMODX_MusicGetSeconds(), paused + 0.5, kBlockSeconds);

    // A section button: the time is libopenmpt's at the section at once, then runs from it.
    const double section = LibopenmptSeconds(bytes, 3, 0);
    EXPECT_NEAR(section, 3 * kSectionSeconds, 1e-9);
    BASSMOD_MusicStop();
    ASSERT_TRUE(SetPositionWithSpare(3));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    EXPECT_EQ(BASSMODX_MusicGetSeconds(), section);
    Pull(kFreq / 4);
    EXPECT_NEAR(BASSMODX_MusicGetSeconds(), section + 0.25, kBlockSeconds);
}

TEST_F(Entries, SecondsAtARowThatIsNotASectionsStart) {
    Bytes bytes = SectionModule(mw::Format::S3M);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(SetPositionWithSpare(2u | (8u << 16)));
    EXPECT_NEAR(BASSMODX_MusicGetSeconds(), LibopenmptSeconds(bytes, 2, 8), 1e-9);
    EXPECT_NEAR(BASSMODX_MusicGetSeconds(), 2 * kSectionSeconds + 8 * 0.12, 1e-9);
}

class Length : public OfflineLibrary<::testing::TestWithParam<mw::Format>> {};

TEST_P(Length, IsLibopenmptsDurationToTheLoopPoint) {
    Bytes bytes = SectionModule(GetParam());
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    std::ostringstream log;
    openmpt::module m(bytes, log);
    EXPECT_EQ(BASSMODX_MusicGetLength(), m.get_duration_seconds());
    EXPECT_NEAR(BASSMODX_MusicGetLength(), 6 * kSectionSeconds, 1e-6);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
    // A jump and play leave it as it is.
    ASSERT_TRUE(SetPositionWithSpare(4));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq / 10);
    EXPECT_EQ(BASSMODX_MusicGetLength(), m.get_duration_seconds());
    BASSMOD_MusicFree();
    EXPECT_EQ(BASSMODX_MusicGetLength(), -1.0);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_NOPLAY);
}

INSTANTIATE_TEST_SUITE_P(Formats, Length,
                         ::testing::Values(mw::Format::MOD, mw::Format::S3M, mw::Format::XM,
                                           mw::Format::IT),
                         [](const ::testing::TestParamInfo<mw::Format>& i) {
                             return std::string(FormatLabel(i.param));
                         });

} // namespace
} // namespace tunvane::test
