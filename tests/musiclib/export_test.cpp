// Sections and export: the loop rule on modules of known structure, the sections' table, and
// files written by export compared with libopenmpt's own rendering of the same section.
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.hpp>

#include "fixtures.h"
#include "platform/musiclib/sections.h"
#include "playback/bassmodx.h"

namespace tunvane::test {
namespace {

constexpr std::uint64_t kRow = kRowFrames; // speed 6, tempo 125 at 44100

// Orders of known structure, 16 rows each (MOD and S3M patterns are 64 rows long: a break or
// jump ends each at row 15):
//   0 breaks into 1                 -> leads into 1 and loops there (32 rows, loop 16 from 16)
//   1 jumps to itself               -> loops to itself (16 rows, loop from 0)
//   2 plays rows 0-3 three times (a pattern loop), then breaks into 3
//   3 jumps back to 2               -> 2 and 3 loop together (24 + 16 rows, loop from 0)
//   4 breaks into 5, 5 breaks past the last order: the music ends there
mw::Module StructureModule() {
    mw::Module m;
    m.title = "Tunvane Structure";
    m.channels = 4;
    m.speed = 6;
    m.tempo = 125;
    m.samples.push_back(mw::MakeSquare("square", 32, 16, 12000, true));
    for (int i = 0; i < 6; ++i) {
        int p = m.AddPattern(16);
        mw::Cell& c = m.patterns[p].At(0, 0);
        c.note = static_cast<std::uint8_t>(mw::kNoteC5 + 2 * i);
        c.instrument = 1;
        for (int row = 4; row < 16; row += 4) {
            m.patterns[p].At(row, 2).note = static_cast<std::uint8_t>(mw::kNoteC5 - 5 + row);
            m.patterns[p].At(row, 2).instrument = 1;
        }
        m.orders.push_back(p);
    }
    auto fx = [&m](int pattern, int row, mw::Effect e, int param) {
        mw::Cell& c = m.patterns[pattern].At(row, 1);
        c.effect = e;
        c.param = static_cast<std::uint8_t>(param);
    };
    fx(0, 15, mw::Effect::Break, 0);
    fx(1, 15, mw::Effect::Jump, 1);
    fx(2, 0, mw::Effect::PatternLoop, 0);
    fx(2, 3, mw::Effect::PatternLoop, 2);
    fx(2, 15, mw::Effect::Break, 0);
    fx(3, 15, mw::Effect::Jump, 2);
    fx(4, 15, mw::Effect::Break, 0);
    fx(5, 15, mw::Effect::Break, 0);
    return m;
}

struct PlanCase {
    int order;
    bool loops;
    std::uint64_t firstPassRows;
    std::uint64_t loopStartRows;
    int loopOrder;
    int next;
};

const PlanCase kPlanCases[] = {
    {0, true, 32, 16, 1, 1},  // leads into 1, loops there
    {1, true, 16, 0, 1, 1},   // loops to itself
    {2, true, 40, 0, 2, 3},   // a pattern loop inside, which is not the section looping
    {3, true, 40, 0, 3, 2},   // leads into 2, comes back to itself
    {4, false, 32, 0, -1, 5}, // leads into 5, which ends
    {5, false, 16, 0, -1, -1},
};

class PlanTest : public ::testing::TestWithParam<mw::Format> {};

TEST_P(PlanTest, FollowsEachSectionToItsReturnOrEnd) {
    Bytes bytes = mw::Write(StructureModule(), GetParam());
    for (const PlanCase& c : kPlanCases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order);
        musiclib::SectionPlan plan;
        ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), c.order, kFreq, &plan),
                  BASS_OK);
        EXPECT_EQ(plan.loops, c.loops);
        // Frame-exact: at speed 6 and tempo 125 a row is 5292 frames.
        EXPECT_EQ(plan.firstPass, c.firstPassRows * kRow);
        EXPECT_EQ(plan.loopStart, c.loopStartRows * kRow);
        EXPECT_EQ(plan.loopOrder, c.loopOrder);
        if (c.loops) {
            EXPECT_EQ(plan.loopRow, 0);
        }
        EXPECT_EQ(plan.next, c.next);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PlanTest,
                         ::testing::Values(mw::Format::MOD, mw::Format::S3M, mw::Format::XM,
                                           mw::Format::IT),
                         [](const auto& info) { return std::string(FormatLabel(info.param)); });

std::string FixturePath(const std::string& name, const Bytes& bytes) {
    std::string path = TempDir() + "/" + name;
    EXPECT_TRUE(WriteFile(path, bytes));
    return path;
}

TEST(SectionsTest, TableOfAPackageWithMarkersAndMissingOrders) {
    // Four orders, the third a "+++" marker: sections 2, 4 and 5 are not there.
    mw::Module m = StructureModule();
    m.orders = {0, 1, mw::kOrderSkip, 3};
    Bytes umx = mw::WrapUmx(mw::Write(m, mw::Format::IT), mw::Format::IT, 69);
    std::string path = FixturePath("markers.umx", umx);
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(path.c_str(), &info));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
    EXPECT_STREQ(info.name, "Tunvane Structure");
    EXPECT_EQ(std::string(info.format).rfind("UMX: Impulse Tracker", 0), 0u) << info.format;
    EXPECT_EQ(info.orders, 4u);
    const bool present[6] = {true, true, false, true, false, false};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(info.sections[i].present != FALSE, present[i]) << "section " << i;
    }
    EXPECT_TRUE(info.sections[1].loops);
    EXPECT_NEAR(info.sections[1].firstPass, 16 * kRow / 44100.0, 1e-9);
    EXPECT_NEAR(info.sections[1].loopLength, 16 * kRow / 44100.0, 1e-9);
    EXPECT_EQ(info.sections[0].next, 1u);
    EXPECT_EQ(info.sections[4].next, BASSMODX_NO_ORDER);
}

TEST(SectionsTest, TheExampleListsTheLengthsItsWriterGaveIt) {
    // tools/example: six patterns of these rows, speeds and tempos, played in order (an IT
    // pattern has at least 32 rows); the music ends after the last, so each section runs from
    // its own order to the end.
    struct Part {
        int rows, speed, tempo;
    };
    const Part parts[6] = {{32, 6, 80},  {32, 8, 70},  {32, 6, 90},
                           {64, 3, 150}, {32, 6, 110}, {32, 6, 60}};
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(TUNVANE_EXAMPLE_UMX, &info)) << BASSMOD_ErrorGetCode();
    EXPECT_EQ(info.orders, 6u);
    EXPECT_STREQ(info.name, "Tunvane Example");
    for (int i = 0; i < 6; ++i) {
        double expected = 0.0;
        for (int j = i; j < 6; ++j) {
            expected += parts[j].rows * parts[j].speed * 2.5 / parts[j].tempo;
        }
        const double row = parts[5].speed * 2.5 / parts[5].tempo;
        SCOPED_TRACE(testing::Message() << "section " << i);
        EXPECT_TRUE(info.sections[i].present);
        EXPECT_FALSE(info.sections[i].loops);
        EXPECT_NEAR(info.sections[i].firstPass, expected, row);
        EXPECT_EQ(info.sections[i].next, i < 5 ? static_cast<DWORD>(i + 1) : BASSMODX_NO_ORDER);
    }
}

struct LoadErrorCase {
    const char* name;
    std::string path;
    int error;
};

TEST(SectionsTest, FilesThatCannotBeLoadedGiveTheLoadsErrors) {
    std::string notMusic = FixturePath("not-music.umx", Bytes(4000, 0x41));
    const LoadErrorCase cases[] = {
        {"missing", TempDir() + "/no-such-file.umx", BASS_ERROR_FILEOPEN},
        {"folder", TempDir(), BASS_ERROR_FILEOPEN},
        {"not music", notMusic, BASS_ERROR_FORMAT},
    };
    for (const LoadErrorCase& c : cases) {
        BASSMODX_SECTIONINFO info;
        EXPECT_FALSE(BASSMODX_GetSections(c.path.c_str(), &info)) << c.name;
        EXPECT_EQ(BASSMOD_ErrorGetCode(), c.error) << c.name;
    }
    BASSMODX_SECTIONINFO info;
    EXPECT_FALSE(BASSMODX_GetSections(nullptr, &info));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

} // namespace
} // namespace tunvane::test
