// The transport as a table: state x call -> result, error code, IsActive, whether the music
// moves on afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "platform/musiclib/render_settings.h"

namespace tunvane::test {
namespace {

// Listed in the order Reach builds them: it takes the same steps for each state and returns once
// the wanted one is reached.
enum class Start { Uninitialised, NoMusic, Stopped, Playing, Paused, Ended };

// One row of the table. The name becomes part of the gtest name, so it must be unique and hold
// only letters, digits and underscores.
struct TransportCase {
    const char* name;
    Start start;
    std::function<BOOL()> call;
    BOOL result;
    int error;
    DWORD activeAfter;
    bool movesAfter; // does rendering advance the music afterwards?
};

// The ASSERTs return from this function alone, not from the test, so the caller has to check
// HasFatalFailure before going on.
void Reach(Start s, const Bytes& bytes) {
    if (s == Start::Uninitialised) {
        return;
    }
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    if (s == Start::NoMusic) {
        return;
    }
    // Only Ended loads without the loop flag, so that the song can run out; the other states must
    // not end by themselves during a test.
    DWORD flags = s == Start::Ended ? 0 : BASS_MUSIC_LOOP;
    ASSERT_TRUE(LoadBytes(bytes, flags));
    if (s == Start::Stopped) {
        return;
    }
    ASSERT_TRUE(BASSMOD_MusicPlay());
    if (s == Start::Ended) {
        // 13 seconds of frames have to outlast the whole song; the check below fails here, and not
        // in a confusing table row, if a longer module does not finish.
        Pull(13 * kFreq);
        ASSERT_EQ(BASSMOD_MusicIsActive(), 0u);
        return;
    }
    // Renders a quarter of a second so that the call under test meets music already under way, not
    // its very first frame.
    Pull(kFreq / 4);
    if (s == Start::Paused) {
        ASSERT_TRUE(BASSMOD_MusicPause());
    }
}

class Transport : public ::testing::TestWithParam<TransportCase> {
protected:
    // gtest runs this after a fatal failure too, so a row that breaks off cannot leave the library
    // initialised for the next one. It also runs for the uninitialised rows.
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

TEST_P(Transport, Table) {
    const TransportCase& c = GetParam();
    Bytes bytes = SectionModule(mw::Format::IT);
    Reach(c.start, bytes);
    if (HasFatalFailure()) {
        return;
    }
    BOOL r = c.call();
    // BOOL is an integer, so both sides are reduced to true or false; any non-zero result counts
    // as success.
    EXPECT_EQ(r != FALSE, c.result != FALSE);
    // Read straight after the call, before another library call can replace the code.
    EXPECT_EQ(BASSMOD_ErrorGetCode(), c.error);
    // Checked before anything more is rendered: the state has to change with the call itself, not
    // once the fade is over.
    EXPECT_EQ(BASSMOD_MusicIsActive(), c.activeAfter);
    // Without this the frames of the fade would count as movement and break the silence check
    // below.
    Pull(BASSMOD_TestStopFrames()); // a stop or pause fades out within this
    BASSMOD_TestCounters before{};
    BASSMOD_TestGetCounters(&before);
    std::vector<float> out = Pull(kFreq / 10);
    BASSMOD_TestCounters after{};
    BASSMOD_TestGetCounters(&after);
    // The difference counts, not the total, because Reach and the fade have already rendered
    // frames. Both readings enclose the same tenth of a second.
    EXPECT_EQ(after.framesRendered > before.framesRendered, c.movesAfter);
    if (!c.movesAfter) {
        EXPECT_EQ(MaxAbs(out, 0, kFreq / 10), 0.0);
    }
}

BOOL Play() {
    return BASSMOD_MusicPlay();
}
BOOL Stop() {
    return BASSMOD_MusicStop();
}
BOOL Pause() {
    return BASSMOD_MusicPause();
}
BOOL SetPos1() {
    return SetPositionWithSpare(1);
}
// The table expects this position to be refused with BASS_ERROR_ILLPARAM, and playing music to
// carry on undisturbed.
BOOL SetPos9() {
    return SetPositionWithSpare(9);
}
BOOL Scaler10() {
    return BASSMOD_MusicSetPositionScaler(10);
}
// Returns a constant TRUE to fit the table's signature, so these rows are really judged by error
// code, activity and rendering.
BOOL FreeMusic() {
    BASSMOD_MusicFree();
    return TRUE;
}

constexpr DWORD kNone = BASS_ACTIVE_STOPPED;
constexpr DWORD kPlay = BASS_ACTIVE_PLAYING;
constexpr DWORD kPause = BASS_ACTIVE_PAUSED;

// Ended behaves like Stopped: Play starts it and Pause fails with BASS_ERROR_NOPLAY. Pausing twice
// is a different failure, BASS_ERROR_ALREADY. A position change keeps the state it finds, so
// paused music stays paused.
const TransportCase kCases[] = {
    {"Uninit_Play", Start::Uninitialised, Play, FALSE, BASS_ERROR_INIT, kNone, false},
    {"Uninit_Stop", Start::Uninitialised, Stop, FALSE, BASS_ERROR_INIT, kNone, false},
    {"NoMusic_Play", Start::NoMusic, Play, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"NoMusic_Stop", Start::NoMusic, Stop, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"NoMusic_Pause", Start::NoMusic, Pause, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"NoMusic_SetPosition", Start::NoMusic, SetPos1, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"NoMusic_Scaler", Start::NoMusic, Scaler10, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"NoMusic_Free", Start::NoMusic, FreeMusic, TRUE, BASS_OK, kNone, false},
    {"Stopped_Play", Start::Stopped, Play, TRUE, BASS_OK, kPlay, true},
    {"Stopped_Stop", Start::Stopped, Stop, TRUE, BASS_OK, kNone, false},
    {"Stopped_Pause", Start::Stopped, Pause, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"Stopped_SetPosition", Start::Stopped, SetPos1, TRUE, BASS_OK, kNone, false},
    {"Stopped_SetPositionLacking", Start::Stopped, SetPos9, FALSE, BASS_ERROR_ILLPARAM, kNone,
     false},
    {"Stopped_Free", Start::Stopped, FreeMusic, TRUE, BASS_OK, kNone, false},
    {"Playing_Play", Start::Playing, Play, TRUE, BASS_OK, kPlay, true},
    {"Playing_Stop", Start::Playing, Stop, TRUE, BASS_OK, kNone, false},
    {"Playing_Pause", Start::Playing, Pause, TRUE, BASS_OK, kPause, false},
    {"Playing_SetPosition", Start::Playing, SetPos1, TRUE, BASS_OK, kPlay, true},
    {"Playing_SetPositionLacking", Start::Playing, SetPos9, FALSE, BASS_ERROR_ILLPARAM, kPlay,
     true},
    {"Playing_Free", Start::Playing, FreeMusic, TRUE, BASS_OK, kNone, false},
    {"Paused_Play", Start::Paused, Play, TRUE, BASS_OK, kPlay, true},
    {"Paused_Stop", Start::Paused, Stop, TRUE, BASS_OK, kNone, false},
    {"Paused_Pause", Start::Paused, Pause, FALSE, BASS_ERROR_ALREADY, kPause, false},
    {"Paused_SetPosition", Start::Paused, SetPos1, TRUE, BASS_OK, kPause, false},
    {"Ended_Play", Start::Ended, Play, TRUE, BASS_OK, kPlay, true},
    {"Ended_Pause", Start::Ended, Pause, FALSE, BASS_ERROR_NOPLAY, kNone, false},
    {"Ended_Stop", Start::Ended, Stop, TRUE, BASS_OK, kNone, false},
    {"Ended_SetPosition", Start::Ended, SetPos1, TRUE, BASS_OK, kNone, false},
};

// Names each instance after its row, giving Cases/Transport.Table/Paused_Stop instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Cases, Transport, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop keeps the position; Play continues from it (the word does not go back to 0).
TEST(TransportPosition, StopKeepsThePosition) {
    LibraryGuard guard;
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    Bytes bytes = SectionModule(mw::Format::XM);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    // The position is published per render block: go two blocks into row 5.
    Pull(5 * kRowFrames + 2 * musiclib::kRenderBlockFrames);
    // Order 0 in the low word and row 5 in the high word make 0x00050000.
    DWORD before = BASSMOD_MusicGetPosition();
    EXPECT_EQ(before, 5u << 16);
    // Nothing is pulled from here on, so the position could only change through Stop or Play
    // themselves, and exact equality can be asked for.
    ASSERT_TRUE(BASSMOD_MusicStop());
    EXPECT_EQ(BASSMOD_MusicGetPosition(), before);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    EXPECT_EQ(BASSMOD_MusicGetPosition(), before);
}

TEST(TransportFree, FreeWithNothingLoadedDoesNothing) {
    // Both frees run before any init: they must be harmless, and the code afterwards reports the
    // missing init.
    BASSMOD_MusicFree();
    BASSMOD_Free();
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_INIT);
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    BASSMOD_MusicFree();
    BASSMOD_MusicStop();
    EXPECT_EQ(BASSMOD_MusicIsActive(), 0u);
    // All bits set means no position; 0 would be a real one, order 0 at row 0.
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu);
    BASSMOD_Free();
    // The Stop above fails for want of music, as in the NoMusic_Stop row; its error must not
    // outlast a successful free.
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
}

} // namespace
} // namespace tunvane::test
