// Rendering equals libopenmpt's own rendering of the same module with the same settings,
// sample for sample.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace tunvane::test {
namespace {

class Render : public OfflineLibrary<::testing::TestWithParam<mw::Format>> {
protected:
    Bytes Load(DWORD flags) {
        Bytes bytes = SectionModule(GetParam());
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The bytes
        // go back to the test so that Reference renders the very same module.
        EXPECT_TRUE(LoadBytes(bytes, flags));
        return bytes;
    }
};

TEST_P(Render, FromTheStart) {
    Bytes bytes = Load(BASS_MUSIC_LOOP);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t n = 3 * kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, true, n);
    // Two silent renderings would also be equal, so the reference must first be shown to hold
    // sound.
    EXPECT_GT(Rms(want, 0, n), 0.01);
    // Pull and Rms count frames, but FirstDifference counts single samples of interleaved stereo,
    // hence 2 * n; -1 means that no sample differs.
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);
}

TEST_P(Render, AcrossTheLoopWrap) {
    Bytes bytes = Load(BASS_MUSIC_LOOP);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    // The wrap comes at 11.52 s, which leaves about 2.5 s after it to compare.
    const std::size_t n = 14 * kFreq; // the music lasts 11.52 s
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, true, n);
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
}

TEST_P(Render, WithoutLoopPlaysOnceThenNotActive) {
    Bytes bytes = Load(0);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t n = 13 * kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, false, n);
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_STOPPED));
    // The music ends at 11.52 s, so the last of the 13 seconds must be pure zeros.
    EXPECT_EQ(MaxAbs(got, 12 * kFreq, n), 0.0);
}

// Pause or Stop, then Play: the music fades out after the stop (within the callback after it)
// and fades back in right where it left off. Outside the two fades it equals libopenmpt's
// own rendering, frame for frame: nothing is lost or repeated. In the fades each sample is
// the reference's, scaled by a gain between 0 and 1.
void ExpectHaltAndPlayLoseNothing(const Bytes& bytes, BOOL (*halt)(), DWORD activeAfter) {
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> a = Pull(kFreq + 123);
    ASSERT_TRUE(halt());
    EXPECT_EQ(BASSMOD_MusicIsActive(), activeAfter);
    // Counted from the halt to the end of the fade-out. The fade takes up the last part of it, so
    // the first stopFrames - fade frames still come at full level.
    const std::size_t stopFrames = BASSMOD_TestStopFrames();
    const std::size_t fade = BASSMOD_TestResetFadeFrames();
    std::vector<float> halted = Pull(kFreq / 2);
    EXPECT_EQ(MaxAbs(halted, stopFrames, kFreq / 2), 0.0) << "silent after the fade";
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> b = Pull(kFreq);

    std::vector<float> heard = a;
    // Only the frames up to the end of the fade-out are kept and the silence after them is
    // dropped, so that heard lines up with a reference that never halted.
    heard.insert(heard.end(), halted.begin(), halted.begin() + 2 * stopFrames);
    heard.insert(heard.end(), b.begin(), b.end());
    std::vector<float> want = Reference(bytes, true, heard.size() / 2);
    // If a held 1000 frames, stopFrames were 500 and fade 100, the fade-out would run from frame
    // 1400 to 1500 and the fade-in from 1500 to 1600; everything outside 1400 to 1600 must match
    // exactly.
    const std::size_t fadeOut = a.size() / 2 + stopFrames - fade; // first frame of the fade
    const std::size_t fadeIn = a.size() / 2 + stopFrames;
    EXPECT_EQ(FirstDifference(heard, 0, want, 0, 2 * fadeOut), -1);
    EXPECT_EQ(FirstDifference(heard, 2 * (fadeIn + fade), want, 2 * (fadeIn + fade),
                              heard.size() - 2 * (fadeIn + fade)),
              -1);
    for (std::size_t i = 2 * fadeOut; i < 2 * (fadeIn + fade); ++i) {
        // A gain of at most 1 never makes a sample louder than the reference's; the small margin
        // is for rounding.
        ASSERT_LE(std::abs(heard[i]), std::abs(want[i]) + 1e-6f) << "frame " << i / 2;
        // The product is negative only when the signs differ, which a gain of 0 or more cannot
        // cause.
        ASSERT_GE(heard[i] * want[i], -1e-9f) << "frame " << i / 2;
    }
    // Plain zeros would pass both checks in the loop, so the fades must also carry some energy. A
    // straight-line fade of a steady sound keeps about 0.58 of its level, well above the 0.3
    // asked.
    EXPECT_GT(Rms(heard, fadeOut, fadeIn + fade), 0.3 * Rms(want, fadeOut, fadeIn + fade))
        << "the fades are fades, not silence";
}

TEST_P(Render, PauseAndPlayLoseAndRepeatNothing) {
    ExpectHaltAndPlayLoseNothing(Load(BASS_MUSIC_LOOP), &BASSMOD_MusicPause, BASS_ACTIVE_PAUSED);
}

TEST_P(Render, StopAndPlayLoseAndRepeatNothing) {
    // Stop keeps the place just as Pause does; only the state reported afterwards differs.
    ExpectHaltAndPlayLoseNothing(Load(BASS_MUSIC_LOOP), &BASSMOD_MusicStop, BASS_ACTIVE_STOPPED);
}

// A section jump (Stop, SetPosition(n), Play) with note reset: from the end of the short fade on,
// the output is a freshly loaded module seeked to order n.
TEST_P(Render, SetPositionToEachSectionWithNoteReset) {
    Bytes bytes = Load(BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq / 2);
    const std::size_t fade = BASSMOD_TestResetFadeFrames();
    // The comparisons skip this many frames, so it is held under 10 ms to keep them from skipping
    // anything that matters.
    ASSERT_GT(fade, 0u);
    ASSERT_LT(fade, kFreq / 100); // within 10 ms
    // Each section once, forwards and backwards, and never the one that follows the last, so music
    // that merely played on could not pass.
    for (int order : {3, 0, 5, 1, 4, 2}) {
        SCOPED_TRACE(order);
        BASSMOD_MusicStop();
        ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(order)));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        const std::size_t n = kFreq;
        std::vector<float> got = Pull(n);
        std::vector<float> want = Reference(bytes, true, n, true, order, 0);
        // The first row must be audible in the reference, or a late start of the section could go
        // unseen.
        EXPECT_GT(Rms(want, 0, kRowFrames), 0.001);
        // The offset and the count are both in samples: the first fade frames may differ from the
        // reference, and the remaining n - fade must not.
        EXPECT_EQ(FirstDifference(got, 2 * fade, want, 2 * fade, 2 * (n - fade)), -1);
    }
}

TEST_P(Render, SetPositionWhilePlayingWithNoteReset) {
    Bytes bytes = Load(BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kFreq / 3);
    const std::size_t fade = BASSMOD_TestResetFadeFrames();
    // No Stop or Play around it: the next frame pulled is already frame 0 of order 4, or the two
    // renderings would not line up.
    ASSERT_TRUE(SetPositionWithSpare(4));
    const std::size_t n = kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, true, n, true, 4, 0);
    EXPECT_EQ(FirstDifference(got, 2 * fade, want, 2 * fade, 2 * (n - fade)), -1);
}

TEST_P(Render, SetPositionToARow) {
    Bytes bytes = Load(BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    // Set before the first Play, so the music starts at row 6 of order 2 and never plays order 0.
    ASSERT_TRUE(SetPositionWithSpare(2u | (6u << 16)));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t n = kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, true, n, true, 2, 6);
    const std::size_t fade = BASSMOD_TestResetFadeFrames();
    EXPECT_EQ(FirstDifference(got, 2 * fade, want, 2 * fade, 2 * (n - fade)), -1);
}

INSTANTIATE_TEST_SUITE_P(Formats, Render,
                         ::testing::Values(mw::Format::MOD, mw::Format::S3M, mw::Format::XM,
                                           mw::Format::IT),
                         [](const auto& info) { return std::string(FormatLabel(info.param)); });

// UMX packages of each version render as the module they hold.
struct UmxCase {
    mw::Format format;
    std::uint16_t version;
    // The number of other exports placed in the package ahead of the music, which the loader has
    // to get past.
    int extra;
};

class RenderUmx : public OfflineLibrary<::testing::TestWithParam<UmxCase>> {};

TEST_P(RenderUmx, EqualsTheModuleInside) {
    const UmxCase& c = GetParam();
    Bytes module = SectionModule(c.format);
    mw::UmxOptions opt;
    opt.extraExportsBefore = c.extra;
    Bytes umx = mw::WrapUmx(module, c.format, c.version, opt);
    // The name carries all three parameters, so cases running at the same time do not write over
    // each other's file.
    std::string path = TempDir() + "/render-" + FormatLabel(c.format) + "-" +
                       std::to_string(c.version) + "-" + std::to_string(c.extra) + ".umx";
    ASSERT_TRUE(WriteFile(path, umx));
    // FALSE makes the second argument a file path rather than a memory block.
    ASSERT_TRUE(BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP))
        << BASSMOD_ErrorGetCode();
    // The title is that of the module inside, not the package's file name.
    EXPECT_STREQ(BASSMOD_MusicGetName(), "Tunvane Sections");
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t n = kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(module, true, n);
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);
    unlink(path.c_str());
}

// Seven packages for each of four formats, 28 in all. The lowest and highest versions come again
// with extra exports; each combination must stay unique, since the test names are built from it.
std::vector<UmxCase> UmxCases() {
    std::vector<UmxCase> cases;
    for (mw::Format f : {mw::Format::MOD, mw::Format::S3M, mw::Format::XM, mw::Format::IT}) {
        for (std::uint16_t v : {61, 62, 63, 68, 69}) {
            cases.push_back({f, v, 0});
        }
        cases.push_back({f, 69, 2});
        cases.push_back({f, 61, 1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Packages, RenderUmx, ::testing::ValuesIn(UmxCases()),
                         [](const auto& info) {
                             return std::string(FormatLabel(info.param.format)) + "_v" +
                                    std::to_string(info.param.version) + "_extra" +
                                    std::to_string(info.param.extra);
                         });

} // namespace
} // namespace tunvane::test
