// Position words as a table: order low, row x scaler (+ the elapsed part of the row) high.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace tunvane::test {
namespace {

struct PositionCase {
    const char* name;
    // The order sits in the low 16 bits and the row in the high 16, so 2u | (5u << 16) asks for
    // row 5 of order 2.
    DWORD set; // SetPosition argument, or 0xFFFFFFFF for none
    BOOL setResult;
    // 0 leaves the scaler as loading set it; the cases without one expect plain row numbers, just
    // as scaler 1 gives.
    DWORD scaler;
    std::size_t render;    // frames played after the set
    DWORD order;           // expected order
    DWORD rowLow, rowHigh; // expected high word, inclusive range
};

// FollowsTheFramesPlayedAcrossRows takes this fixture through TEST_F and has no parameter, so
// SetUp must not call GetParam, which aborts without one. Both tests start with the module loaded
// and not yet playing.
class Position : public OfflineLibrary<::testing::TestWithParam<PositionCase>> {
protected:
    void SetUp() override {
        OfflineLibrary::SetUp();
        // A fatal failure inside the base SetUp returns only from that function, so without this
        // check the load would go on with a library that is not up.
        ASSERT_FALSE(HasFatalFailure());
        bytes_ = SectionModule(mw::Format::S3M);
        ASSERT_TRUE(LoadBytes(bytes_, BASS_MUSIC_LOOP));
    }
    Bytes bytes_;
};

TEST_P(Position, Table) {
    const PositionCase& c = GetParam();
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0u);
    if (c.set != 0xFFFFFFFFu) {
        EXPECT_EQ(SetPositionWithSpare(c.set) != FALSE, c.setResult != FALSE);
        if (!c.setResult) {
            EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        }
    }
    // The scaler comes after the set, so the table's rows are set as plain rows and only the
    // reading is scaled: row 5, then scaler 10, reads 50.
    if (c.scaler != 0) {
        ASSERT_TRUE(BASSMOD_MusicSetPositionScaler(c.scaler));
    }
    if (c.render != 0) {
        ASSERT_TRUE(BASSMOD_MusicPlay());
        Pull(c.render);
    }
    DWORD word = BASSMOD_MusicGetPosition();
    EXPECT_EQ(word & 0xFFFF, c.order) << std::hex << word;
    EXPECT_GE(word >> 16, c.rowLow) << std::hex << word;
    EXPECT_LE(word >> 16, c.rowHigh) << std::hex << word;
}

constexpr std::size_t kHalfRow = kRowFrames / 2;
// The module has orders 0 to 5 and accepts rows 0 to 63, so order 6 and row 64 are the first ones
// refused, and a refusal leaves the word at 0. The high word is the row times the scaler plus the
// scaled part of the row gone by: three and a half rows at scaler 10 give at most 35, while at
// scaler 1 half a row rounds down to nothing. The first section breaks after 16 rows, so 16.5 rows
// played is order 1, row 0.
const PositionCase kCases[] = {
    {"Loaded", 0xFFFFFFFFu, TRUE, 0, 0, 0, 0, 0},
    {"Order3", 3, TRUE, 0, 0, 3, 0, 0},
    {"Order3Scaler10", 3, TRUE, 10, 0, 3, 0, 0},
    {"Order2Row5", 2u | (5u << 16), TRUE, 0, 0, 2, 5, 5},
    {"Order2Row5Scaler10", 2u | (5u << 16), TRUE, 10, 0, 2, 50, 50},
    {"Order5Row63", 5u | (63u << 16), TRUE, 0, 0, 5, 63, 63},
    {"HalfARowScaler10", 2u | (5u << 16), TRUE, 10, kHalfRow, 2, 53, 55},
    {"HalfARowScaler1", 2u | (5u << 16), TRUE, 1, kHalfRow, 2, 5, 5},
    {"ThreeAndAHalfRows", 0xFFFFFFFFu, TRUE, 10, 3 * kRowFrames + kHalfRow, 0, 33, 35},
    {"Scaler256", 1u | (3u << 16), TRUE, 256, 0, 1, 768, 768},
    {"NextSectionAfterBreak", 0xFFFFFFFFu, TRUE, 1, 16 * kRowFrames + kHalfRow, 1, 0, 0},
    {"LackingOrder6", 6, FALSE, 0, 0, 0, 0, 0},
    {"LackingOrderFFFF", 0xFFFF, FALSE, 0, 0, 0, 0, 0},
    {"LackingRow64", 1u | (64u << 16), FALSE, 0, 0, 0, 0, 0},
    {"LackingRowFFFF", 0xFFFF0000u, FALSE, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Words, Position, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Read after each chunk, the word is where the music is, to within a 256th of a row, also
// when a row began inside the chunk's last block.
TEST_F(Position, FollowsTheFramesPlayedAcrossRows) {
    ASSERT_TRUE(BASSMOD_MusicSetPositionScaler(256));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::size_t played = 0;
    // All forty chunks must end inside the first section, as the low word is expected to stay 0.
    for (int chunk = 1; chunk <= 40; ++chunk) {
        Pull(kCallbackFrames);
        played += kCallbackFrames;
        DWORD word = BASSMOD_MusicGetPosition();
        double expected = static_cast<double>(played) * 256.0 / static_cast<double>(kRowFrames);
        EXPECT_EQ(word & 0xFFFF, 0u);
        // One row played is worth 256; the tolerance of 1 leaves room for the word holding whole
        // numbers only.
        EXPECT_NEAR(static_cast<double>(word >> 16), expected, 1.0)
            << "after " << played << " frames";
    }
}

// 0 is a real position, the start of the music, so having no music needs a value of its own:
// before Init, after Init with nothing loaded, and again after MusicFree.
TEST(PositionNoMusic, AllOnes) {
    LibraryGuard guard;
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu);
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu);
    Bytes bytes = SectionModule(mw::Format::MOD);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0u);
    BASSMOD_MusicFree();
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu);
    BASSMOD_Free();
}

TEST(PositionScaler, IllegalScalersRefused) {
    LibraryGuard guard;
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    Bytes bytes = SectionModule(mw::Format::MOD);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    // A row other than 0 is needed here: row 0 would read 0 under any scaler and could not show
    // that a refused one was kept out.
    ASSERT_TRUE(SetPositionWithSpare(1u | (2u << 16)));
    EXPECT_FALSE(BASSMOD_MusicSetPositionScaler(0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(BASSMOD_MusicSetPositionScaler(257));
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 1u | (2u << 16));
}

// A refused position changes nothing: the music keeps playing what it played.
TEST(PositionRefused, ChangesNothing) {
    LibraryGuard guard;
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    Bytes bytes = SectionModule(mw::Format::IT);
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> a = Pull(kFreq / 2);
    EXPECT_FALSE(SetPositionWithSpare(7));
    // Order 0 exists and only the row is out of range, whereas the call before fails on the order.
    EXPECT_FALSE(SetPositionWithSpare(0u | (99u << 16)));
    std::vector<float> b = Pull(kFreq / 2);
    a.insert(a.end(), b.begin(), b.end());
    std::vector<float> want = Reference(bytes, true, kFreq);
    // Both halves are joined and compared with one unbroken rendering, so a skip, a repeat or a
    // fade at the refused calls would show as a difference.
    EXPECT_EQ(FirstDifference(a, 0, want, 0, a.size()), -1);
}

} // namespace
} // namespace tunvane::test
