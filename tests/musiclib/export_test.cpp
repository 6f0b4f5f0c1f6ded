// Sections and export: the loop rule on modules of known structure, the sections' table, and
// files written by export compared with libopenmpt's own rendering of the same section.
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.hpp>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "fixtures.h"
#include "platform/musiclib/exportjob.h"
#include "platform/musiclib/looprule.h"
#include "platform/musiclib/musiclib_testing.h"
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
//   4 breaks into 5, 5 breaks past the last order: the loop flag carries the music on at
//     order 0 (these formats' restart), so 4 and 5 loop where 0 does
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

// A note ringing across the loop's end: order 0 is a silent intro; order 1 plays a note at row
// 0 and, at row 12, a looped tone that nothing stops, then jumps back to itself. Its first
// pass begins without that tone; every later pass begins with it still ringing, so the first
// pass is not where a player may loop.
mw::Module RingingModule() {
    mw::Module m;
    m.title = "Tunvane Ringing";
    m.channels = 2;
    m.samples.push_back(mw::MakeSquare("square", 32, 16, 12000, true));
    m.samples.push_back(mw::MakeSaw("saw", 50, 16, 9000, true));
    for (int i = 0; i < 2; ++i) {
        m.orders.push_back(m.AddPattern(16));
    }
    m.patterns[0].At(15, 0).effect = mw::Effect::Break;
    mw::Pattern& p = m.patterns[1];
    p.At(0, 0).note = mw::kNoteC5;
    p.At(0, 0).instrument = 1;
    p.At(12, 1).note = mw::kNoteC5 - 7;
    p.At(12, 1).instrument = 2;
    p.At(15, 0).effect = mw::Effect::Jump;
    p.At(15, 0).param = 1;
    return m;
}

// Comes back only through the restart position: three orders of 16 rows (a break ends each),
// no jump anywhere, the restart at order 1. XM keeps it in its header, MOD in its restart
// byte; a note at each order's row 8 rings across the restart.
mw::Module RestartModule() {
    mw::Module m;
    m.title = "Tunvane Restart";
    m.channels = 2;
    m.restart = 1;
    m.samples.push_back(mw::MakeSquare("square", 32, 16, 12000, true));
    for (int i = 0; i < 3; ++i) {
        int p = m.AddPattern(16);
        m.patterns[p].At(8, 0).note = static_cast<std::uint8_t>(mw::kNoteC5 + 3 * i);
        m.patterns[p].At(8, 0).instrument = 1;
        m.patterns[p].At(15, 1).effect = mw::Effect::Break;
        m.orders.push_back(p);
    }
    return m;
}

// Frames libopenmpt plays, with the loop flag, from (order, 0) until it first enters
// (order2, row2) for the `nth` time since.
std::uint64_t LibopenmptFramesUntil(const Bytes& bytes, int order, int order2, int row2, int nth) {
    std::ostringstream log;
    openmpt::module m(bytes, log);
    musiclib::ApplyRenderSettings(m, true);
    m.set_position_order_row(order, 0);
    float frame[2];
    std::uint64_t frames = 0;
    int o = order, r = 0;
    for (int seen = 0; frames < 600 * kFreq; ++frames) {
        m.read_interleaved_stereo(kFreq, 1, frame);
        const int o2 = m.get_current_order(), r2 = m.get_current_row();
        if ((o2 != o || r2 != r) && o2 == order2 && r2 == row2 && ++seen == nth) {
            break;
        }
        o = o2;
        r = r2;
    }
    return frames;
}

TEST(PlanRestartTest, ALoopThatComesBackOnlyThroughTheRestartPositionLoopsThere) {
    for (mw::Format f : {mw::Format::XM, mw::Format::MOD}) {
        SCOPED_TRACE(FormatLabel(f));
        Bytes bytes = mw::Write(RestartModule(), f);
        musiclib::SectionPlan plan;
        ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), 0, kFreq, &plan), BASS_OK);
        ASSERT_TRUE(plan.Loops());
        EXPECT_EQ(plan.loopOrder, 1);
        EXPECT_EQ(plan.loopRow, 0);
        EXPECT_EQ(plan.next, 1);
        EXPECT_EQ(plan.loopStart, 16 * kRow);
        EXPECT_EQ(plan.firstPass, 48 * kRow);
        // As libopenmpt plays it: the first and the second return to order 1.
        EXPECT_EQ(plan.loopStart, LibopenmptFramesUntil(bytes, 0, 1, 0, 1));
        EXPECT_EQ(plan.firstPass, LibopenmptFramesUntil(bytes, 0, 1, 0, 2));
    }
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
    {0, true, 32, 16, 1, 1}, // leads into 1, loops there
    {1, true, 16, 0, 1, 1},  // loops to itself
    {2, true, 40, 0, 2, 3},  // a pattern loop inside, which is not the section looping
    {3, true, 40, 0, 3, 2},  // leads into 2, comes back to itself
    {4, true, 64, 48, 1, 5}, // 4, 5, then the restart at 0, which leads into 1
    {5, true, 48, 32, 1, 0},
};

class PlanTest : public ::testing::TestWithParam<mw::Format> {};

TEST_P(PlanTest, FollowsEachSectionToItsReturnOrEnd) {
    Bytes bytes = mw::Write(StructureModule(), GetParam());
    for (const PlanCase& c : kPlanCases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order);
        musiclib::SectionPlan plan;
        ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), c.order, kFreq, &plan),
                  BASS_OK);
        EXPECT_EQ(plan.Loops(), c.loops);
        // Passes after the first were followed too, each as long as the first.
        ASSERT_EQ(plan.returnsFound, musiclib::kReturnsFollowed);
        for (int p = 1; p <= musiclib::kReturnsFollowed; ++p) {
            EXPECT_EQ(plan.PassEnd(p), c.firstPassRows * kRow + (p - 1) * plan.LoopLength());
        }
        // Frame-exact: at speed 6 and tempo 125 a row is 5292 frames.
        EXPECT_EQ(plan.firstPass, c.firstPassRows * kRow);
        EXPECT_EQ(plan.loopStart, c.loopStartRows * kRow);
        EXPECT_EQ(plan.loopOrder, c.loopOrder);
        if (c.loops) {
            EXPECT_EQ(plan.loopRow, 0);
        }
        EXPECT_EQ(plan.next, c.next);
        // A plan followed only as far as its first passes is the same plan up to them.
        for (int wanted = 1; wanted < musiclib::kReturnsFollowed; ++wanted) {
            SCOPED_TRACE(testing::Message() << "returns wanted " << wanted);
            musiclib::SectionPlan part;
            ASSERT_EQ(
                musiclib::PlanSection(bytes.data(), bytes.size(), c.order, kFreq, &part, wanted),
                BASS_OK);
            EXPECT_EQ(part.returnsFound, wanted);
            EXPECT_EQ(part.end, plan.end);
            EXPECT_EQ(part.loopStart, plan.loopStart);
            EXPECT_EQ(part.loopOrder, plan.loopOrder);
            EXPECT_EQ(part.next, plan.next);
            for (int p = 1; p <= wanted; ++p) {
                EXPECT_EQ(part.PassEnd(p), plan.PassEnd(p));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PlanTest,
                         ::testing::Values(mw::Format::MOD, mw::Format::S3M, mw::Format::XM,
                                           mw::Format::IT),
                         [](const auto& info) { return std::string(FormatLabel(info.param)); });

TEST(PlanRunawayTest, AMusicThatNeverComesBackWithinTheCapIsNotFollowedFurtherNorExported) {
    // One pattern of 200 rows at speed 255 and tempo 32: about 20 s a row, so the music is
    // still on its first pass after an hour. The analysis stops at the cap.
    mw::Module m;
    m.title = "Tunvane Slow";
    m.channels = 1;
    m.speed = 255;
    m.tempo = 32;
    m.samples.push_back(mw::MakeSquare("square", 32, 16, 12000, true));
    m.AddPattern(200);
    m.orders = {0};
    Bytes bytes = mw::Write(m, mw::Format::IT);
    musiclib::SectionPlan plan;
    ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), 0, kFreq, &plan), BASS_OK);
    EXPECT_FALSE(plan.Loops());
    EXPECT_EQ(plan.end, musiclib::SectionEnd::kNotFollowed);
    EXPECT_EQ(plan.firstPass, musiclib::kMaxSectionSeconds * kFreq);
    EXPECT_EQ(plan.next, -1);
    // Its export is refused before a file is made: nothing bounds what it would write.
    std::string file = TempDir() + "/slow.it";
    ASSERT_TRUE(WriteFile(file, bytes));
    std::string target = TempDir() + "/slow.wav";
    BASSMODX_EXPORT how{};
    how.format = BASSMODX_FORMAT_WAV;
    DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 12000 && BASSMODX_ExportIsActive(h) == BASS_ACTIVE_PLAYING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(BASSMODX_ExportGetError(h), BASSMODX_ERROR_NOT_FOLLOWED);
    EXPECT_TRUE(BASSMODX_ExportFree(h));
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(file.c_str(), &info));
    EXPECT_FALSE(info.sections[0].followed);
    EXPECT_FALSE(info.sections[0].loops);
}

// The seam judge leaves off as soon as no more audio could change its choice: it must then
// choose what it would have chosen from all of it. Three passes of kPass frames (at a rate of
// 1000, a window of 2000 frames) over a tone that repeats with each pass; a few frames are
// changed where a case says, each pass judged by its start against what follows its end.
struct JudgeCase {
    const char* what;
    int passes;
    // Added to one frame, kPass * n + 5 for n = 0..3 (the last follows pass 3), where the tone
    // is 0: so that each pass's difference is exact.
    float by[4];
    int chosen;
    bool settled;
    std::uint64_t fedAtMost; // where it may leave off
};

constexpr std::uint64_t kPass = 5000;
constexpr std::uint64_t kWindow = static_cast<std::uint64_t>(musiclib::kSeamWindowSeconds * 1000);
constexpr std::uint64_t kRun = 37; // frames fed at a time
// Where it may leave off: at the frame that decides, in the run that holds it.
constexpr std::uint64_t kEarly = 5 + kRun;
constexpr std::uint64_t kWhole = kWindow + kRun;

const JudgeCase kJudgeCases[] = {
    {"the first pass is seamless", 3, {0, 0, 0, 0}, 1, true, kPass + kWhole},
    {"the first pass begins otherwise", 3, {0.5f, 0, 0, 0}, 2, true, 2 * kPass + kWhole},
    {"only the last is seamless", 3, {0.5f, 0.25f, 0, 0}, 3, true, 3 * kPass + kWhole},
    // 0.25, 0.125, 0.125: the earlier of the two least, the last not compared to its end.
    {"none is: the least, earliest", 3, {0.5f, 0.25f, 0.375f, 0.5f}, 2, false, 3 * kPass + kEarly},
    // 0.25, 0.25, 0.125
    {"none is: a later one is least", 3, {0.5f, 0.25f, 0.5f, 0.625f}, 3, false, 3 * kPass + kWhole},
    {"one pass, not seamless", 1, {0.5f, 0, 0, 0}, 1, false, kPass + kEarly},
    {"one pass, seamless", 1, {0, 0, 0, 0}, 1, true, kPass + kWhole},
};

TEST(SeamJudgeTest, LeavesOffOnlyOnceTheChoiceIsMade) {
    for (const JudgeCase& c : kJudgeCases) {
        SCOPED_TRACE(c.what);
        musiclib::SectionPlan plan;
        plan.end = musiclib::SectionEnd::kLoops;
        plan.firstPass = kPass;
        plan.returnsFound = 3;
        for (int p = 0; p < 3; ++p) {
            plan.returns[p] = kPass * static_cast<std::uint64_t>(p + 1);
        }
        musiclib::SeamJudge judge(plan, 1000, c.passes);
        std::vector<float> audio(2 * (4 * kPass + kWindow));
        for (std::size_t i = 0; i < audio.size() / 2; ++i) {
            const float v = 0.25f * std::sin(0.05f * (static_cast<float>(i % kPass) - 5.0f));
            audio[2 * i] = v;
            audio[2 * i + 1] = -v;
        }
        for (std::uint64_t p = 0; p < 4; ++p) {
            audio[2 * (kPass * p + 5)] += c.by[p];
        }
        // Fed in uneven runs, as the render gives them.
        while (judge.Fed() < judge.Wants()) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kRun, judge.Wants() - judge.Fed()));
            judge.Feed(audio.data() + 2 * judge.Fed(), n);
        }
        EXPECT_LE(judge.Fed(), c.fedAtMost);
        const musiclib::SeamSpan span = judge.Choose();
        ASSERT_TRUE(span.found);
        EXPECT_EQ(span.pass, c.chosen);
        EXPECT_EQ(span.settled, c.settled);
        EXPECT_EQ(span.start, kPass * static_cast<std::uint64_t>(c.chosen - 1));
        EXPECT_EQ(span.length, kPass);
    }
}

// Passes shorter than the window, of unequal lengths (3000, 1000, 1000 frames at a rate of
// 1000): the first pass's comparison runs over the two after it, so heads and comparisons
// overlap. Fed in short runs and in runs longer than a pass, each pass's difference is the one
// taken from the whole audio, and the choice follows.
TEST(SeamJudgeTest, ShortPassesOfUnequalLengths) {
    musiclib::SectionPlan plan;
    plan.end = musiclib::SectionEnd::kLoops;
    plan.firstPass = 3000;
    plan.returnsFound = 3;
    plan.returns[0] = 3000;
    plan.returns[1] = 4000;
    plan.returns[2] = 5000;
    struct Case {
        const char* what;
        std::uint64_t spoilAt; // a frame made louder (0: none)
        int chosen;
    };
    const Case cases[] = {
        {"the second pass is seamless", 0, 2},
        {"the second's head is spoilt: the third", 3500, 3},
    };
    for (const Case& c : cases) {
        for (std::size_t run : {std::size_t{37}, std::size_t{8192}}) {
            SCOPED_TRACE(std::string(c.what) + ", runs of " + std::to_string(run));
            // A tone of 1000 frames' period after a first 1000 frames of another.
            std::vector<float> audio(2 * 9000);
            for (std::size_t i = 0; i < audio.size() / 2; ++i) {
                const float v = i < 1000
                                    ? 0.1f * std::sin(0.013f * static_cast<float>(i))
                                    : 0.3f * std::sin(0.0062831853f * static_cast<float>(i % 1000));
                audio[2 * i] = v;
                audio[2 * i + 1] = 0.5f * v;
            }
            if (c.spoilAt != 0) {
                audio[2 * c.spoilAt] += 0.25f;
            }
            musiclib::SeamJudge judge(plan, 1000, 3);
            while (judge.Fed() < judge.Wants()) {
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(run, judge.Wants() - judge.Fed()));
                judge.Feed(audio.data() + 2 * judge.Fed(), n);
            }
            const musiclib::SeamSpan span = judge.Choose();
            ASSERT_TRUE(span.found);
            EXPECT_EQ(span.pass, c.chosen);
            const std::uint64_t start = plan.PassStart(c.chosen), end = plan.PassEnd(c.chosen);
            float expected = 0.0f;
            for (std::uint64_t k = 0; k < end - start; ++k) {
                for (std::size_t ch = 0; ch < 2; ++ch) {
                    expected = std::max(expected, std::fabs(audio[2 * (end + k) + ch] -
                                                            audio[2 * (start + k) + ch]));
                }
            }
            EXPECT_EQ(span.difference, expected);
            EXPECT_EQ(span.start, start);
        }
    }
}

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
    // Order 3 jumps to the marker, which passes it on to order 3 itself: a loop.
    EXPECT_EQ(info.sections[3].next, 3u);
    EXPECT_TRUE(info.sections[3].loops);
    EXPECT_EQ(info.sections[3].loopOrder, 3u);
}

TEST(SectionsTest, TheExampleListsTheLengthsItsWriterGaveIt) {
    // tools/example: six patterns of these rows, speeds and tempos, played in order (an IT
    // pattern has at least 32 rows); after the last the loop flag starts it over at order 0,
    // so each section runs from its own order through the restart back to itself: the whole
    // music is its loop.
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
        for (int j = 0; j < 6; ++j) {
            expected += parts[j].rows * parts[j].speed * 2.5 / parts[j].tempo;
        }
        const double row = parts[5].speed * 2.5 / parts[5].tempo;
        SCOPED_TRACE(testing::Message() << "section " << i);
        EXPECT_TRUE(info.sections[i].present);
        EXPECT_TRUE(info.sections[i].loops);
        EXPECT_NEAR(info.sections[i].firstPass, expected, row);
        EXPECT_NEAR(info.sections[i].loopLength, expected, row);
        EXPECT_EQ(info.sections[i].loopOrder, static_cast<DWORD>(i));
        EXPECT_EQ(info.sections[i].next, i < 5 ? static_cast<DWORD>(i + 1) : 0u);
        EXPECT_TRUE(info.sections[i].seamless);
    }
}

TEST(SectionsTest, TheFirstPassIsFrameExactWhereATickIsNoWholeNumberOfFrames) {
    // The example's tempos 80 and 60 make ticks of 1378.125 and 1837.5 frames, which
    // libopenmpt rounds tick by tick. Its own module, read a frame at a time, says where the
    // music wraps to its start.
    const Bytes bytes = ReadBytes(TUNVANE_EXAMPLE_UMX);
    ASSERT_FALSE(bytes.empty());
    for (int order : {4, 5}) {
        std::ostringstream log;
        openmpt::module m(bytes, log);
        musiclib::ApplyRenderSettings(m, true);
        m.set_position_order_row(order, 0);
        float frame[2];
        std::uint64_t frames = 0;
        // Through the restart, on until the order is back.
        for (bool left = false; frames < 120 * kFreq; ++frames) {
            m.read_interleaved_stereo(kFreq, 1, frame);
            left = left || m.get_current_order() != order;
            if (left && m.get_current_order() == order) {
                break;
            }
        }
        musiclib::SectionPlan plan;
        ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), order, kFreq, &plan), BASS_OK);
        EXPECT_TRUE(plan.Loops());
        EXPECT_EQ(plan.firstPass, frames) << "order " << order;
        EXPECT_EQ(plan.loopStart, 0u);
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

// ---- export

struct Sound {
    SF_INFO info{};
    std::vector<float> frames; // interleaved stereo
    std::string title, album, track;
    bool hasLoop = false;
    std::uint64_t loopStart = 0, loopEnd = 0;
};

Sound ReadSound(const std::string& path) {
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (f == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    s.frames.resize(static_cast<std::size_t>(s.info.frames) * 2);
    s.frames.resize(static_cast<std::size_t>(sf_readf_float(f, s.frames.data(), s.info.frames)) *
                    2);
    auto str = [f](int which) {
        const char* v = sf_get_string(f, which);
        return std::string(v != nullptr ? v : "");
    };
    s.title = str(SF_STR_TITLE);
    s.album = str(SF_STR_ALBUM);
    s.track = str(SF_STR_TRACKNUMBER);
    SF_INSTRUMENT inst{};
    if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0) {
        s.hasLoop = true;
        s.loopStart = inst.loops[0].start;
        s.loopEnd = inst.loops[0].end;
    }
    sf_close(f);
    return s;
}

// The loop tags of a FLAC, Ogg or MP3 file ("" when absent).
std::pair<std::string, std::string> LoopTags(const std::string& path, DWORD format) {
    auto xiph = [](TagLib::Ogg::XiphComment* c) -> std::pair<std::string, std::string> {
        if (c == nullptr) {
            return {};
        }
        auto field = [c](const char* name) {
            const auto& map = c->fieldListMap();
            auto it = map.find(name);
            return it == map.end() || it->second.isEmpty() ? std::string()
                                                           : it->second.front().to8Bit(true);
        };
        return {field("LOOPSTART"), field("LOOPLENGTH")};
    };
    if (format == BASSMODX_FORMAT_FLAC) {
        TagLib::FLAC::File f(path.c_str());
        return xiph(f.xiphComment());
    }
    if (format == BASSMODX_FORMAT_OGG) {
        TagLib::Ogg::Vorbis::File f(path.c_str());
        return xiph(f.tag());
    }
    TagLib::MPEG::File f(path.c_str());
    TagLib::ID3v2::Tag* t = f.ID3v2Tag();
    if (t == nullptr) {
        return {};
    }
    auto txxx = [t](const char* name) {
        auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(t, name);
        return frame == nullptr || frame->fieldList().size() < 2
                   ? std::string()
                   : frame->fieldList()[1].to8Bit(true);
    };
    return {txxx("LOOPSTART"), txxx("LOOPLENGTH")};
}

// What the folder holds (names), dot files included.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string FreshDir(const std::string& name) {
    std::string dir = TempDir() + "/" + name;
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
}

// Waits (at most 120 s) until the export stops; returns its error and frees it.
int Finish(DWORD handle) {
    for (int i = 0; i < 12000 && BASSMODX_ExportIsActive(handle) == BASS_ACTIVE_PLAYING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int err = BASSMODX_ExportGetError(handle);
    EXPECT_TRUE(BASSMODX_ExportFree(handle));
    return err;
}

BASSMODX_EXPORT How(DWORD order, DWORD format, DWORD loops, float fade) {
    BASSMODX_EXPORT how{};
    how.order = order;
    how.loops = loops;
    how.fade = fade;
    how.format = format;
    how.title = "Ambient";
    how.album = "Tunvane Structure";
    how.track = 1;
    return how;
}

// One LSB of the format's integer samples, and what libsndfile's scaling adds (it writes
// x * (2^(n-1) - 1) and reads back over 2^(n-1)).
double Tolerance(DWORD format) {
    return format == BASSMODX_FORMAT_WAV ? 2.0 / 32768.0 : 2.0 / 8388608.0;
}

// The span a file's loop tags mark, in frames ({0, 0} when it has none).
std::pair<std::uint64_t, std::uint64_t> TaggedSpan(const std::string& path, DWORD format) {
    if (format == BASSMODX_FORMAT_WAV) {
        Sound s = ReadSound(path);
        return s.hasLoop ? std::make_pair(s.loopStart, s.loopEnd - s.loopStart)
                         : std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    }
    auto tags = LoopTags(path, format);
    if (tags.first.empty() || tags.second.empty()) {
        return {0, 0};
    }
    return {std::stoull(tags.first), std::stoull(tags.second)};
}

// The loop check. A player that loops at the span [start, start + length) of the file plays,
// after the span's end, the span from its start again: over the two seconds after the end
// that must be what libopenmpt plays on past it (with the loop flag, from the section's
// order), within 16-bit quantisation, and the step at the seam no larger than the music's
// own step there.
void ExpectSeamless(const Bytes& bytes, int order, const Sound& s, std::uint64_t start,
                    std::uint64_t length) {
    constexpr std::uint64_t kAfter = 2 * kFreq;
    constexpr double kQuantum = 2.0 / 32768.0;
    ASSERT_GT(length, 0u);
    ASSERT_LE(2 * (start + length), s.frames.size());
    const std::uint64_t end = start + length;
    std::vector<float> ref = Reference(bytes, true, end + kAfter, true, order, 0);
    ASSERT_EQ(ref.size(), 2 * (end + kAfter));
    double worst = 0.0;
    std::uint64_t worstAt = 0;
    for (std::uint64_t t = 0; t < kAfter; ++t) {
        const std::uint64_t looped = start + t % length;
        for (int c = 0; c < 2; ++c) {
            const double d =
                std::fabs(static_cast<double>(s.frames[2 * looped + c]) - ref[2 * (end + t) + c]);
            if (d > worst) {
                worst = d;
                worstAt = t;
            }
        }
    }
    EXPECT_LE(worst, kQuantum) << worstAt << " frames after the loop's end";
    for (int c = 0; c < 2; ++c) {
        const double seam =
            std::fabs(static_cast<double>(s.frames[2 * start + c]) - s.frames[2 * (end - 1) + c]);
        const double own =
            std::fabs(static_cast<double>(ref[2 * end + c]) - ref[2 * (end - 1) + c]);
        EXPECT_LE(seam, own + kQuantum) << "channel " << c;
    }
}

struct ExportCase {
    mw::Format module;
    DWORD format;
};

class ExportFileTest : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportFileTest, EqualsTheLibrarysRenderingUpToTheFadeAndTagsTheLoop) {
    const ExportCase c = GetParam();
    Bytes bytes = mw::Write(StructureModule(), c.module);
    const std::string label = std::string(FormatLabel(c.module)) + (c.format ? ".flac" : ".wav");
    std::string file = FixturePath("structure-" + label + ".mod", bytes);
    std::string dir = FreshDir("export-" + label);
    std::string target = dir + "/Structure - 1 Ambient" + (c.format ? ".flac" : ".wav");

    // Section 0 leads into order 1 and loops there: 32 rows, then loops of 16 from row 16.
    const std::uint64_t firstPass = 32 * kRow, loopStart = 16 * kRow, loop = 16 * kRow;
    const DWORD loops = 2;
    const float fadeSeconds = 1.0f;
    const std::uint64_t fade = 44100;
    BASSMODX_EXPORT how = How(0, c.format, loops, fadeSeconds);
    DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
    ASSERT_NE(h, 0u) << BASSMOD_ErrorGetCode();
    ASSERT_EQ(Finish(h), BASS_OK);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{target.substr(dir.size() + 1)});

    Sound s = ReadSound(target);
    EXPECT_EQ(s.info.samplerate, 44100);
    EXPECT_EQ(s.info.channels, 2);
    const std::uint64_t music = firstPass + loops * loop;
    ASSERT_EQ(static_cast<std::uint64_t>(s.info.frames), music + fade);

    std::vector<float> ref = Reference(bytes, true, music + fade, true, 0, 0);
    const double tol = Tolerance(c.format);
    std::size_t worst = 0;
    double worstDiff = 0.0;
    for (std::size_t i = 0; i < 2 * (music + fade); ++i) {
        double want = ref[i];
        if (i / 2 >= music) {
            want *= musiclib::FadeGain(i / 2 - music, fade);
        }
        double d = std::fabs(static_cast<double>(s.frames[i]) - want);
        if (d > worstDiff) {
            worstDiff = d;
            worst = i / 2;
        }
    }
    EXPECT_LE(worstDiff, tol) << "worst at frame " << worst;
    EXPECT_GT(Rms(s.frames, 0, music), 0.01); // not silence compared with silence

    EXPECT_EQ(s.title, "Ambient");
    EXPECT_EQ(s.album, "Tunvane Structure");
    if (c.format != BASSMODX_FORMAT_WAV) {
        EXPECT_EQ(s.track, "1");
    }
    // A pass of the loop, where the music has settled, and what the table says.
    auto span = TaggedSpan(target, c.format);
    EXPECT_EQ(span.second, loop);
    EXPECT_EQ((span.first - loopStart) % loop, 0u);
    ExpectSeamless(bytes, 0, s, span.first, span.second);
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(file.c_str(), &info));
    EXPECT_EQ(static_cast<std::uint64_t>(std::llround(info.sections[0].tagStart * kFreq)),
              span.first);
    EXPECT_TRUE(info.sections[0].seamless);
}

struct SeamCase {
    const char* name;
    mw::Module (*module)();
    mw::Format format;
    int order;
    DWORD loops;
    int taggedPass; // 0: no tags
};

// The tags' span on the fixtures that show the fault: passes that differ from the first.
const SeamCase kSeamCases[] = {
    {"ringing XM", RingingModule, mw::Format::XM, 0, 2, 2},
    {"ringing MOD", RingingModule, mw::Format::MOD, 0, 2, 2},
    {"ringing S3M", RingingModule, mw::Format::S3M, 0, 2, 2},
    {"ringing IT", RingingModule, mw::Format::IT, 0, 2, 2},
    // With no pass after the first, there is no settled pass in the file to tag.
    {"ringing IT, no loops", RingingModule, mw::Format::IT, 0, 0, 0},
    {"restart XM", RestartModule, mw::Format::XM, 0, 2, 2},
    {"restart MOD", RestartModule, mw::Format::MOD, 0, 2, 2},
    {"restart XM from its last order", RestartModule, mw::Format::XM, 2, 2, 2},
    {"structure S3M, through the restart", StructureModule, mw::Format::S3M, 5, 2, -1},
    {"structure XM, two orders looping", StructureModule, mw::Format::XM, 3, 1, -1},
};

TEST(ExportSeamTest, ALoopingPlayerHearsAtTheTagsWhatThePlayerPlaysOn) {
    std::string dir = FreshDir("export-seams");
    for (const SeamCase& c : kSeamCases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = mw::Write(c.module(), c.format);
        std::string file = FixturePath(std::string("seam.") + FormatLabel(c.format), bytes);
        std::string target = dir + "/seam.wav";
        std::remove(target.c_str());
        BASSMODX_EXPORT how = How(static_cast<DWORD>(c.order), BASSMODX_FORMAT_WAV, c.loops, 1.0f);
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        ASSERT_NE(h, 0u) << BASSMOD_ErrorGetCode();
        ASSERT_EQ(Finish(h), BASS_OK);
        Sound s = ReadSound(target);
        musiclib::SectionPlan plan;
        ASSERT_EQ(musiclib::PlanSection(bytes.data(), bytes.size(), c.order, kFreq, &plan),
                  BASS_OK);
        ASSERT_TRUE(plan.Loops());
        // The file: the first pass and `loops` more, then the fade.
        EXPECT_EQ(static_cast<std::uint64_t>(s.info.frames),
                  plan.PassEnd(1 + static_cast<int>(c.loops)) + kFreq);
        if (c.taggedPass == 0) {
            EXPECT_FALSE(s.hasLoop);
            continue;
        }
        ASSERT_TRUE(s.hasLoop);
        if (c.taggedPass > 0) {
            EXPECT_EQ(s.loopStart, plan.PassStart(c.taggedPass));
        }
        ExpectSeamless(bytes, c.order, s, s.loopStart, s.loopEnd - s.loopStart);
    }
}

// What a user may choose beside the section, one export each of the structure's self-looping
// section: the float file is the render, 24 bits are it within their quantisation, 16 bits
// dithered are within one LSB RMS of 16 bits rounded and the same at each export, and 48 kHz
// lasts what 44.1 kHz lasts. The module's message (here its sample names) is the comment.
TEST(ExportChoicesTest, RateBitsDitherAndTheMessage) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::XM);
    std::string file = FixturePath("choices.xm", bytes);
    std::string dir = FreshDir("export-choices");
    struct Choice {
        const char* name;
        DWORD bits;
        BOOL dither;
        DWORD freq;
    };
    const Choice choices[] = {
        {"float", BASSMODX_BITS_FLOAT, FALSE, 0},
        {"24", 24, FALSE, 0},
        {"16", 0, FALSE, 0},
        {"16 dithered", 16, TRUE, 0},
        {"16 dithered again", 16, TRUE, 0},
        {"48k", 0, FALSE, 48000},
    };
    std::vector<Sound> sounds;
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.name);
        std::string target = dir + "/" + c.name + ".wav";
        BASSMODX_EXPORT how = How(1, BASSMODX_FORMAT_WAV, 1, 0.5f);
        how.bits = c.bits;
        how.dither = c.dither;
        how.freq = c.freq;
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        ASSERT_NE(h, 0u) << BASSMOD_ErrorGetCode();
        ASSERT_EQ(Finish(h), BASS_OK);
        sounds.push_back(ReadSound(target));
        const int subtype = sounds.back().info.format & SF_FORMAT_SUBMASK;
        EXPECT_EQ(subtype, c.bits == BASSMODX_BITS_FLOAT ? SF_FORMAT_FLOAT
                           : c.bits == 24                ? SF_FORMAT_PCM_24
                                                         : SF_FORMAT_PCM_16);
        SNDFILE* f = sf_open(target.c_str(), SFM_READ, &sounds.back().info);
        ASSERT_NE(f, nullptr);
        const char* comment = sf_get_string(f, SF_STR_COMMENT);
        EXPECT_NE(std::string(comment ? comment : "").find("square"), std::string::npos);
        sf_close(f);
    }
    const Sound &fl = sounds[0], &b24 = sounds[1], &b16 = sounds[2], &d16 = sounds[3],
                &again = sounds[4], &r48 = sounds[5];
    std::vector<float> ref = Reference(bytes, true, fl.frames.size() / 2, true, 1, 0);
    ASSERT_EQ(ref.size(), fl.frames.size());
    double worstFloat = 0, worst24 = 0, sum = 0, worst16 = 0;
    bool differs = false;
    for (std::size_t i = 0; i < ref.size() / 4; ++i) {
        // Up to the fade, where the render is the music's own.
        worstFloat = std::max(worstFloat, std::fabs(double(fl.frames[i]) - ref[i]));
    }
    ASSERT_EQ(b24.frames.size(), fl.frames.size());
    ASSERT_EQ(d16.frames.size(), b16.frames.size());
    ASSERT_EQ(b16.frames.size(), fl.frames.size());
    std::size_t notNearest = 0;
    for (std::size_t i = 0; i < fl.frames.size(); ++i) {
        // 16 bits undithered: the render rounded to the nearest step.
        const double nearest =
            std::clamp(std::nearbyint(double(fl.frames[i]) * 32768.0), -32768.0, 32767.0);
        notNearest += double(b16.frames[i]) * 32768.0 != nearest;
        worst24 = std::max(worst24, std::fabs(double(b24.frames[i]) - fl.frames[i]));
        const double d = double(d16.frames[i]) - b16.frames[i];
        sum += d * d;
        worst16 = std::max(worst16, std::fabs(d));
        differs = differs || d != 0;
    }
    constexpr double kLsb16 = 1.0 / 32768.0;
    EXPECT_LE(worstFloat, 1e-6);
    EXPECT_LE(worst24, 2.0 / 8388608.0);
    EXPECT_EQ(notNearest, 0u);
    EXPECT_TRUE(differs) << "no dither";
    EXPECT_LE(std::sqrt(sum / double(d16.frames.size())), kLsb16);
    EXPECT_LE(worst16, 3 * kLsb16);
    EXPECT_EQ(again.frames, d16.frames);
    EXPECT_EQ(r48.info.samplerate, 48000);
    EXPECT_NEAR(double(r48.info.frames) / 48000.0, double(b16.info.frames) / kFreq, 2e-3);
}

TEST(ExportSeamTest, EverySectionOfTheExampleLoopsSeamlessly) {
    const Bytes bytes = ReadBytes(TUNVANE_EXAMPLE_UMX);
    ASSERT_FALSE(bytes.empty());
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(TUNVANE_EXAMPLE_UMX, &info));
    std::string dir = FreshDir("export-example-seams");
    for (DWORD order = 0; order < 6; ++order) {
        SCOPED_TRACE(testing::Message() << "section " << order);
        ASSERT_TRUE(info.sections[order].loops);
        std::string target = dir + "/example.wav";
        BASSMODX_EXPORT how = How(order, BASSMODX_FORMAT_WAV, 1, 0.0f);
        DWORD h = BASSMODX_ExportStart(TUNVANE_EXAMPLE_UMX, target.c_str(), &how);
        ASSERT_NE(h, 0u) << BASSMOD_ErrorGetCode();
        ASSERT_EQ(Finish(h), BASS_OK);
        Sound s = ReadSound(target);
        ASSERT_TRUE(s.hasLoop);
        EXPECT_NEAR(static_cast<double>(s.loopStart) / kFreq, info.sections[order].tagStart, 1e-3);
        ExpectSeamless(bytes, static_cast<int>(order), s, s.loopStart, s.loopEnd - s.loopStart);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportFileTest,
                         ::testing::Values(ExportCase{mw::Format::MOD, BASSMODX_FORMAT_WAV},
                                           ExportCase{mw::Format::S3M, BASSMODX_FORMAT_WAV},
                                           ExportCase{mw::Format::XM, BASSMODX_FORMAT_WAV},
                                           ExportCase{mw::Format::IT, BASSMODX_FORMAT_WAV},
                                           ExportCase{mw::Format::MOD, BASSMODX_FORMAT_FLAC},
                                           ExportCase{mw::Format::S3M, BASSMODX_FORMAT_FLAC},
                                           ExportCase{mw::Format::XM, BASSMODX_FORMAT_FLAC},
                                           ExportCase{mw::Format::IT, BASSMODX_FORMAT_FLAC}),
                         [](const auto& info) {
                             return std::string(FormatLabel(info.param.module)) +
                                    (info.param.format == BASSMODX_FORMAT_WAV ? "_wav" : "_flac");
                         });

class ExportBesidePlayback : public OfflineLibrary<> {};

TEST_F(ExportBesidePlayback, FourFormatsAtOnceWhileTheLibraryPlaysOnUntouched) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::XM);
    std::string file = FixturePath("structure-beside.xm", bytes);
    std::string dir = FreshDir("export-beside");
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const char* exts[] = {"wav", "flac", "ogg", "mp3"};
    std::vector<DWORD> handles;
    for (DWORD format = BASSMODX_FORMAT_WAV; format <= BASSMODX_FORMAT_MP3; ++format) {
        BASSMODX_EXPORT how = How(3, format, 3, 2.0f);
        std::string target = dir + "/Structure - 4 Combat." + exts[format];
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        ASSERT_NE(h, 0u) << exts[format] << " " << BASSMOD_ErrorGetCode();
        handles.push_back(h);
    }
    // What plays is what the library plays without them, frame for frame.
    const std::size_t n = 4 * kFreq;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(bytes, true, n);
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    for (DWORD h : handles) {
        EXPECT_EQ(Finish(h), BASS_OK);
    }
    EXPECT_EQ(Listing(dir).size(), 4u);
    // Order 3 leads into 2 and comes back after 40 rows: 40 + 3 x 40 rows, then the fade.
    Sound wav = ReadSound(dir + "/Structure - 4 Combat.wav");
    EXPECT_EQ(static_cast<std::uint64_t>(wav.info.frames), 4 * 40 * kRow + 2 * 44100);
}

// The RMS level in dB of a file as sox decodes it, from `from` seconds for `seconds`.
double SoxLevel(const std::string& path, double from, double seconds) {
    std::string raw = path + ".f32";
    std::string cmd = "timeout 60 sox '" + path + "' -t f32 -c 2 -r 44100 '" + raw + "' trim " +
                      std::to_string(from) + " " + std::to_string(seconds) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "sox could not decode " << path;
        return -999.0;
    }
    std::vector<float> v = ReadFloats(raw);
    std::remove(raw.c_str());
    return 20.0 * std::log10(Rms(v, 0, v.size() / 2) + 1e-12);
}

TEST(ExportTest, OggAndMp3DecodeToTheSameLoudness) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sox is not installed (tools/install-deps.sh test)";
    }
    Bytes bytes = mw::Write(StructureModule(), mw::Format::IT);
    std::string file = FixturePath("structure-lossy.it", bytes);
    std::string dir = FreshDir("export-lossy");
    // Section 1 loops to itself every 16 rows; 8 loops, no fade.
    const std::uint64_t frames = 9 * 16 * kRow;
    std::vector<float> ref = Reference(bytes, true, frames, true, 1, 0);
    // Away from the edges, where the encoders' delay and padding sit.
    const double from = 0.5, seconds = static_cast<double>(frames) / 44100.0 - 1.0;
    const double want = 20.0 * std::log10(Rms(ref, static_cast<std::size_t>(from * 44100),
                                              static_cast<std::size_t>((from + seconds) * 44100)));
    for (DWORD format : {BASSMODX_FORMAT_OGG, BASSMODX_FORMAT_MP3}) {
        const char* ext = format == BASSMODX_FORMAT_OGG ? "ogg" : "mp3";
        SCOPED_TRACE(ext);
        std::string target = dir + "/Structure - 2 Death." + ext;
        BASSMODX_EXPORT how = How(1, format, 8, 0.0f);
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        ASSERT_NE(h, 0u) << BASSMOD_ErrorGetCode();
        ASSERT_EQ(Finish(h), BASS_OK);
        EXPECT_NEAR(SoxLevel(target, from, seconds), want, 0.5);
        // Pass 2: the note of row 12 rings into every pass but the first.
        auto tags = LoopTags(target, format);
        EXPECT_EQ(tags.first, std::to_string(16 * kRow));
        EXPECT_EQ(tags.second, std::to_string(16 * kRow));
        TagLib::FileRef ref(target.c_str());
        ASSERT_FALSE(ref.isNull());
        EXPECT_EQ(ref.tag()->title().to8Bit(true), "Ambient");
        EXPECT_EQ(ref.tag()->album().to8Bit(true), "Tunvane Structure");
        EXPECT_EQ(ref.tag()->track(), 1u);
    }
}

// ---- a package's recording: copied as it is, or decoded

struct RecordingExportCase {
    const char* name;
    int recording;    // libsndfile's format, or kMp2
    DWORD format;     // BASSMODX_FORMAT_AS_IS: the copy
    double tolerance; // of the decoded export against libsndfile's decoding
};

const RecordingExportCase kRecordingExports[] = {
    {"OggAsItIs", SF_FORMAT_OGG | SF_FORMAT_VORBIS, BASSMODX_FORMAT_AS_IS, 0.0},
    {"WavAsItIs", SF_FORMAT_WAV | SF_FORMAT_PCM_16, BASSMODX_FORMAT_AS_IS, 0.0},
    {"Mp2AsItIs", kMp2, BASSMODX_FORMAT_AS_IS, 0.0},
    {"OggToFlac", SF_FORMAT_OGG | SF_FORMAT_VORBIS, BASSMODX_FORMAT_FLAC, 2.0 / 32768.0},
    {"WavToFlac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, BASSMODX_FORMAT_FLAC, 2.0 / 32768.0},
    {"Mp2ToWav", kMp2, BASSMODX_FORMAT_WAV, 2.0 / 32768.0},
};

class RecordingExportTest : public ::testing::TestWithParam<RecordingExportCase> {};

TEST_P(RecordingExportTest, CopiesTheBytesOrDecodesToTheSameSamples) {
    const RecordingExportCase& c = GetParam();
    const Bytes music = Recording(c.recording);
    ASSERT_FALSE(music.empty());
    const std::string file = FixturePath(std::string("recording-") + c.name + ".umx",
                                         mw::WrapUmx(music, mw::Format::IT, 69, {}));
    const std::string dir = FreshDir(std::string("recording-export-") + c.name);
    const std::string target = dir + "/out";
    // At the recording's own rate, the first pass alone and no fade: the recording whole.
    BASSMODX_EXPORT how = How(0, c.format, 0, 0.0f);
    how.freq = kRecordingRate;
    ASSERT_TRUE(BASSMODX_ExportCheckTarget(target.c_str(), c.format));
    const DWORD handle = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
    ASSERT_NE(handle, 0u) << BASSMOD_ErrorGetCode();
    ASSERT_EQ(Finish(handle), BASS_OK);
    if (c.format == BASSMODX_FORMAT_AS_IS) {
        EXPECT_TRUE(ReadBytes(target) == music) << "not the recording's bytes";
        return;
    }
    const std::vector<float> ref = DecodedRecording(music);
    const Sound s = ReadSound(target);
    ASSERT_EQ(s.info.samplerate, kRecordingRate);
    ASSERT_EQ(s.frames.size(), 2 * ref.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        worst = std::max({worst, std::fabs(static_cast<double>(s.frames[2 * i]) - ref[i]),
                          std::fabs(static_cast<double>(s.frames[2 * i + 1]) - ref[i])});
    }
    EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingExportTest, ::testing::ValuesIn(kRecordingExports),
                         [](const auto& info) { return std::string(info.param.name); });

struct StartErrorCase {
    const char* name;
    std::string file;
    DWORD order;
    DWORD format;
    int error;
};

TEST(ExportTest, WhatCannotBeStartedSaysWhyAndLeavesNothing) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::XM);
    std::string file = FixturePath("structure-errors.xm", bytes);
    std::string notMusic = FixturePath("not-music.xm", Bytes(3000, 0x20));
    mw::Module four = StructureModule();
    four.orders.resize(4);
    std::string short4 = FixturePath("four-orders.xm", mw::Write(four, mw::Format::XM));
    std::string oggPackage =
        FixturePath("ogg-errors.umx", mw::WrapUmx(Recording(SF_FORMAT_OGG | SF_FORMAT_VORBIS),
                                                  mw::Format::IT, 69, {}));
    std::string dir = FreshDir("export-start-errors");
    const StartErrorCase cases[] = {
        {"missing file", dir + "/none.xm", 0, BASSMODX_FORMAT_WAV, BASS_ERROR_FILEOPEN},
        {"not music", notMusic, 0, BASSMODX_FORMAT_WAV, BASS_ERROR_FORMAT},
        {"missing section", short4, 4, BASSMODX_FORMAT_WAV, BASS_ERROR_POSITION},
        {"no such format", file, 0, 9, BASS_ERROR_ILLPARAM},
        // Only a recording has bytes of its own to copy.
        {"tracker music as it is", file, 0, BASSMODX_FORMAT_AS_IS, BASS_ERROR_FORMAT},
        {"a recording past its one section", oggPackage, 1, BASSMODX_FORMAT_AS_IS,
         BASS_ERROR_POSITION},
        {"a recording decoded past its one section", oggPackage, 1, BASSMODX_FORMAT_FLAC,
         BASS_ERROR_POSITION},
    };
    for (const StartErrorCase& c : cases) {
        BASSMODX_EXPORT how = How(c.order, c.format, 1, 1.0f);
        std::string target = dir + "/out.wav";
        EXPECT_EQ(BASSMODX_ExportStart(c.file.c_str(), target.c_str(), &how), 0u) << c.name;
        EXPECT_EQ(BASSMOD_ErrorGetCode(), c.error) << c.name;
    }
    BASSMODX_EXPORT nanFade = How(0, BASSMODX_FORMAT_WAV, 1, std::nanf(""));
    EXPECT_EQ(BASSMODX_ExportStart(file.c_str(), (dir + "/x.wav").c_str(), &nanFade), 0u);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{});

    // No such export.
    EXPECT_EQ(BASSMODX_ExportIsActive(12345), 0u);
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASSMODX_ExportFree(12345));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(ExportTest, AFolderThatCannotBeWrittenFailsWithCreateAndLeavesNothing) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::MOD);
    std::string file = FixturePath("structure-unwritable.mod", bytes);
    std::string dir = FreshDir("export-unwritable");
    std::string blocker = dir + "/a file";
    ASSERT_TRUE(WriteFile(blocker, Bytes(10, 1)));
    ASSERT_EQ(mkdir((dir + "/a folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/a fifo").c_str(), 0644), 0);
    struct Row {
        std::string target;
        DWORD format;
        int system; // the cause beside BASS_ERROR_CREATE
    };
    const Row rows[] = {
        {dir + "/no such folder/out.wav", BASSMODX_FORMAT_WAV, ENOENT},
        {blocker + "/out.wav", BASSMODX_FORMAT_WAV, ENOTDIR}, // a file where a folder should be
        {dir + "/a folder", BASSMODX_FORMAT_FLAC, EISDIR},
        {dir + "/a fifo", BASSMODX_FORMAT_WAV, ESPIPE}, // WAV rewrites its header
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        BASSMODX_EXPORT how = How(1, row.format, 1, 0.5f);
        // Judged before, as the export judges it.
        EXPECT_FALSE(BASSMODX_ExportCheckTarget(row.target.c_str(), row.format));
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_CREATE);
        EXPECT_EQ(BASSMODX_ErrorGetSystemCode(), row.system);
        DWORD h = BASSMODX_ExportStart(file.c_str(), row.target.c_str(), &how);
        ASSERT_NE(h, 0u);
        for (int i = 0; i < 12000 && BASSMODX_ExportIsActive(h) == BASS_ACTIVE_PLAYING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(BASSMODX_ExportGetSystemError(h), row.system);
        EXPECT_EQ(Finish(h), BASS_ERROR_CREATE);
    }
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"a fifo", "a file", "a folder"}));
    // What can be written is judged so, and a music that cannot be read says why.
    EXPECT_TRUE(BASSMODX_ExportCheckTarget((dir + "/new.flac").c_str(), BASSMODX_FORMAT_FLAC));
    EXPECT_EQ(BASSMODX_ErrorGetSystemCode(), 0);
    BASSMODX_SECTIONINFO info;
    EXPECT_FALSE(BASSMODX_GetSections((dir + "/none.mod").c_str(), &info));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    EXPECT_EQ(BASSMODX_ErrorGetSystemCode(), ENOENT);
    EXPECT_FALSE(BASSMODX_GetSections((dir + "/a folder").c_str(), &info));
    EXPECT_EQ(BASSMODX_ErrorGetSystemCode(), EISDIR);
    EXPECT_FALSE(BASSMODX_GetSections((dir + "/a fifo").c_str(), &info));
    EXPECT_EQ(BASSMODX_ErrorGetSystemCode(), ESPIPE);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"a fifo", "a file", "a folder"}));
}

// Where the file system makes no unnamed files: the hidden stand-in of an export that was
// killed is removed by the next export into that folder; one of a process that runs, and
// names that only look alike, are not.
TEST(ExportTest, AKilledExportsStandInIsRemovedByTheNextExportIntoItsFolder) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked child may start no threads under ThreadSanitizer";
#else
    Bytes bytes = mw::Write(StructureModule(), mw::Format::S3M);
    std::string file = FixturePath("structure-killed.s3m", bytes);
    std::string dir = FreshDir("export-killed");
    BASSMODX_TestExportUnnamedFiles(FALSE);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        BASSMODX_EXPORT how = How(1, BASSMODX_FORMAT_FLAC, 1000, 1.0f);
        DWORD h = BASSMODX_ExportStart(file.c_str(), (dir + "/long.flac").c_str(), &how);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)h;
        }
    }
    // Until the child's stand-in has something in it, then the hard way.
    const std::string part = ".long.flac.tunvane-" + std::to_string(pid) + "-0.part";
    struct stat st {};
    for (int i = 0; i < 1000; ++i) {
        if (stat((dir + "/" + part).c_str(), &st) == 0 && st.st_size > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    ASSERT_EQ(Listing(dir), std::vector<std::string>{part});
    const std::string alive = ".x.flac.tunvane-" + std::to_string(getpid()) + "-7.part";
    const std::vector<std::string> others = {".x.flac.tunvane-1-0.part", // pid 1 runs
                                             ".notes.part", "a.tunvane-999999999-0.part"};
    for (const std::string& name : others) {
        ASSERT_TRUE(WriteFile(dir + "/" + name, Bytes(3, 1)));
    }
    ASSERT_TRUE(WriteFile(dir + "/" + alive, Bytes(3, 1)));
    BASSMODX_EXPORT how = How(1, BASSMODX_FORMAT_WAV, 0, 0.0f);
    DWORD h = BASSMODX_ExportStart(file.c_str(), (dir + "/next.wav").c_str(), &how);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Finish(h), BASS_OK);
    BASSMODX_TestExportUnnamedFiles(TRUE);
    std::vector<std::string> expected = others;
    expected.push_back(alive);
    expected.push_back("next.wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir), expected);
#endif
}

// The target is what it names: a device and a FIFO are written to as streams (a FIFO's
// reader gets the whole file, FLAC that decodes), a symlink is followed and kept, a file
// replaced keeps its mode; nothing shows while a file is written.
TEST(ExportTest, TheTargetIsWhatItsNameStandsFor) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::XM);
    std::string file = FixturePath("structure-targets.xm", bytes);
    std::string dir = FreshDir("export-targets");
    const auto exportTo = [&](const std::string& target, DWORD format) {
        BASSMODX_EXPORT how = How(1, format, 1, 0.5f);
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        return h == 0 ? BASSMOD_ErrorGetCode() : Finish(h);
    };
    ASSERT_EQ(exportTo(dir + "/ref.flac", BASSMODX_FORMAT_FLAC), BASS_OK);
    const std::string ref = dir + "/ref.flac";
    struct stat refSt {};
    ASSERT_EQ(stat(ref.c_str(), &refSt), 0);

    // A device: the null device's numbers, in the test's folder (where one may be made).
    const std::string null = dir + "/null";
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(exportTo(null, BASSMODX_FORMAT_WAV), BASS_OK);
        struct stat st {};
        ASSERT_EQ(stat(null.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
        unlink(null.c_str());
    } else {
        RecordProperty("device", "no mknod here");
    }

    // A FIFO: what its reader gets is a FLAC stream of the same audio.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Bytes got;
    std::thread reader([&] {
        FILE* f = std::fopen(fifo.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            got.insert(got.end(), buf, buf + n);
        }
        std::fclose(f);
    });
    EXPECT_EQ(exportTo(fifo, BASSMODX_FORMAT_FLAC), BASS_OK);
    reader.join();
    ASSERT_TRUE(WriteFile(dir + "/from-fifo.flac", got));
    SF_INFO a{}, b{};
    SNDFILE* fa = sf_open((dir + "/from-fifo.flac").c_str(), SFM_READ, &a);
    SNDFILE* fb = sf_open(ref.c_str(), SFM_READ, &b);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    std::vector<float> sa(1 << 16), sb(1 << 16);
    sf_count_t na, total = 0;
    float worst = 0;
    while ((na = sf_readf_float(fa, sa.data(), 1 << 15)) > 0) {
        ASSERT_EQ(sf_readf_float(fb, sb.data(), na), na);
        for (sf_count_t i = 0; i < 2 * na; ++i) {
            worst = std::max(worst, std::fabs(sa[i] - sb[i]));
        }
        total += na;
    }
    EXPECT_EQ(total, b.frames) << "the stream ends where the file does";
    EXPECT_EQ(worst, 0.0f);
    sf_close(fa);
    sf_close(fb);
    struct stat fifoSt {};
    ASSERT_EQ(stat(fifo.c_str(), &fifoSt), 0);
    EXPECT_TRUE(S_ISFIFO(fifoSt.st_mode));

    // A symlink, dangling then not: the file it names is written, the link kept.
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/named.flac", (dir + "/link.flac").c_str()), 0);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(exportTo(dir + "/link.flac", BASSMODX_FORMAT_FLAC), BASS_OK);
        struct stat st {};
        ASSERT_EQ(lstat((dir + "/link.flac").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat((dir + "/real/named.flac").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, refSt.st_size);
    }
    // A file of mode 600 keeps it; a new one gets the usual mode.
    ASSERT_TRUE(WriteFile(dir + "/private.flac", Bytes(3, 1)));
    ASSERT_EQ(chmod((dir + "/private.flac").c_str(), 0600), 0);
    EXPECT_EQ(exportTo(dir + "/private.flac", BASSMODX_FORMAT_FLAC), BASS_OK);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/private.flac").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, refSt.st_size);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(refSt.st_mode & 07777, 0666u & ~mask);

    // While a file is written nothing shows, under any name.
    const std::vector<std::string> before = Listing(dir);
    BASSMODX_EXPORT how = How(1, BASSMODX_FORMAT_FLAC, 1000, 1.0f);
    DWORD h = BASSMODX_ExportStart(file.c_str(), (dir + "/long.flac").c_str(), &how);
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 6000 && BASSMODX_ExportGetProgress(h) <= 0.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(BASSMODX_ExportGetProgress(h), 0.0f);
    EXPECT_EQ(Listing(dir), before);
    EXPECT_TRUE(BASSMODX_ExportCancel(h));
    EXPECT_EQ(Finish(h), BASSMODX_ERROR_CANCELLED);
    EXPECT_EQ(Listing(dir), before);
}

// Exports into dir on a disk that fills: WAV and FLAC each fail with BASS_ERROR_CREATE and
// leave nothing. Returns what went wrong, "" when all is as it should be.
std::string ExportsOntoAFullDisk(const std::string& file, const std::string& dir,
                                 const std::function<void(bool)>& full) {
    for (DWORD format : {BASSMODX_FORMAT_WAV, BASSMODX_FORMAT_FLAC}) {
        BASSMODX_EXPORT how = How(1, format, 20, 1.0f);
        std::string target = dir + "/full" + std::to_string(format);
        full(true);
        DWORD h = BASSMODX_ExportStart(file.c_str(), target.c_str(), &how);
        for (int i = 0; h != 0 && i < 12000 && BASSMODX_ExportIsActive(h) == BASS_ACTIVE_PLAYING;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int system = h != 0 ? BASSMODX_ExportGetSystemError(h) : 0;
        int err = h != 0 ? Finish(h) : -2;
        full(false);
        if (err != BASS_ERROR_CREATE) {
            return "format " + std::to_string(format) + " gave " + std::to_string(err);
        }
        // A full disk, or the size limit that stands in for one: the cause says which.
        if (system != ENOSPC && system != EFBIG) {
            return "format " + std::to_string(format) + ": the cause is errno " +
                   std::to_string(system);
        }
    }
    if (!Listing(dir).empty()) {
        return "left " + Listing(dir).front();
    }
    return "";
}

TEST(ExportTest, AFullDiskFailsWithCreateAndLeavesNothing) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::IT);
    std::string file = FixturePath("structure-full.it", bytes);
    std::string dir = FreshDir("export-full");

    // A small tmpfs, mounted in a mount namespace of a child's own where that may be done
    // (as root): a disk that is really full. The child reports by its exit code. Under
    // ThreadSanitizer a forked child may start no threads: the limit below stands in.
#if defined(__SANITIZE_THREAD__)
    pid_t pid = -2;
#else
    pid_t pid = fork();
#endif
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tunvane-full", dir.c_str(), "tmpfs", 0, "size=96k") != 0) {
            _exit(77);
        }
        std::string why = ExportsOntoAFullDisk(file, dir, [](bool) {});
        if (!why.empty()) {
            std::fprintf(stderr, "on a full tmpfs: %s\n", why.c_str());
        }
        _exit(why.empty() ? 0 : 1);
    }
    int status = 77 << 8;
    ASSERT_TRUE(pid == -2 || waitpid(pid, &status, 0) == pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 77) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "on a full tmpfs";
        RecordProperty("full_disk", "tmpfs");
        return;
    }

    // Elsewhere, a file-size limit for this process (SIGXFSZ ignored, so that a write past
    // it fails with EFBIG as on a full disk) far below what the export writes.
    RecordProperty("full_disk", "RLIMIT_FSIZE");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_EQ(ExportsOntoAFullDisk(file, dir,
                                   [&was](bool full) {
                                       rlimit limit = was;
                                       if (full) {
                                           limit.rlim_cur = 64 * 1024;
                                       }
                                       setrlimit(RLIMIT_FSIZE, &limit);
                                   }),
              "");
    sigaction(SIGXFSZ, &old, nullptr);
}

TEST(ExportTest, CancelAndFreeHalfWayLeaveNothing) {
    Bytes bytes = mw::Write(StructureModule(), mw::Format::S3M);
    std::string file = FixturePath("structure-cancel.s3m", bytes);
    std::string dir = FreshDir("export-cancel");
    // A long one: a thousand loops of two seconds.
    BASSMODX_EXPORT how = How(1, BASSMODX_FORMAT_FLAC, 1000, 1.0f);
    DWORD a = BASSMODX_ExportStart(file.c_str(), (dir + "/a.flac").c_str(), &how);
    DWORD b = BASSMODX_ExportStart(file.c_str(), (dir + "/b.flac").c_str(), &how);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    for (int i = 0; i < 6000 && BASSMODX_ExportGetProgress(a) <= 0.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(BASSMODX_ExportIsActive(a), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASSMODX_ExportGetError(a), -1);
    const float p = BASSMODX_ExportGetProgress(a);
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 0.5f);
    EXPECT_TRUE(BASSMODX_ExportCancel(a));
    EXPECT_EQ(Finish(a), BASSMODX_ERROR_CANCELLED);
    EXPECT_TRUE(BASSMODX_ExportFree(b)); // running: cancelled, and its thread waited for
    EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

} // namespace
} // namespace tunvane::test
