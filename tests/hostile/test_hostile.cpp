// Hostile files opened through the real window with the real music library on SDL's dummy
// output: each one either plays (and its texts show as they are, its sections jump) or ends
// the program with "Failed to open UMX file." and the library's code; nothing crashes.
#include "player_fixture.h"

#include "modwriter/modwriter.h"
#include "platform/musiclib/engine.h"

#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <libopenmpt/libopenmpt.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

void ResetLibraryStandIn() {}

namespace {

namespace mw = tunvane::modwriter;

enum class Outcome {
    Plays,
    Fails,   // "Failed to open UMX file.\nError code is: N", then exit code 1
    Refused, // the file dialog does not take the name; nothing is opened
};

// BigSamples: samples of 600 KB each, opened while no allocation of 512 KiB or more can be had.
enum class Shape { Sections, NoOrders, Orders256, Channels64, NoMusic, Empty, BigSamples };
constexpr std::size_t kBigSampleFrames = 300000;
constexpr std::size_t kNoMemoryFrom = 512 * 1024;

// The path of the 300-character row is built to that length under the test's folder.
const char kPath300[] = "<300 characters>";

struct Row {
    const char* name;
    mw::Format format;
    Shape shape;
    std::string title;      // empty: the fixture's own
    std::string objectName; // empty: the writer's default
    std::string folder;     // under the test's folder; kPath300 for the long path
    std::string file;
    Outcome outcome;
    int code; // with Outcome::Fails
};

// clang-format off
const Row kRows[] = {
    // Texts from inside the file
    {"TitleWithMarkup", mw::Format::IT, Shape::Sections, "<b>Bold</b><img src=x>&amp;", "", "", "markup.umx", Outcome::Plays, 0},
    {"TitleWithControlCharacters", mw::Format::MOD, Shape::Sections, "a\x01\x07\x08\x1b[2J\r\n\x7f" "b", "", "", "control.umx", Outcome::Plays, 0},
    {"TitleWithInvalidUtf8Xm", mw::Format::XM, Shape::Sections, "\xff\xfe\xc3\x28\xe2\x82 bad", "", "", "badutf8.umx", Outcome::Plays, 0},
    {"TitleWithInvalidUtf8S3m", mw::Format::S3M, Shape::Sections, "\xc0\xaf\xed\xa0\x80\xf8 bad", "", "", "badutf8s3m.umx", Outcome::Plays, 0},
    {"TitleAndObjectNameOf300Characters", mw::Format::IT, Shape::Sections, std::string(300, 'T'), std::string(300, 'N'), "", "long-title.umx", Outcome::Plays, 0},
    // Texts in the path
    {"PathWithMarkup", mw::Format::IT, Shape::Sections, "", "", "<b>bold</b>", "<i>it</i> &lt;x&gt;.umx", Outcome::Plays, 0},
    {"PathWithControlCharacters", mw::Format::IT, Shape::Sections, "", "", "ctl\x01\x1b[31m", "tab\there\x7f.umx", Outcome::Plays, 0},
    {"PathOf300Characters", mw::Format::IT, Shape::Sections, "", "", kPath300, "", Outcome::Plays, 0},
    {"PathWithSpacesNonAsciiAndAmpersand", mw::Format::IT, Shape::Sections, "", "", "Música Ñandú & 音楽", "Ünreal Träck & Co.umx", Outcome::Plays, 0},
    // Spaces at either end belong to a name: the file opens by its own name.
    {"NameWithALeadingSpace", mw::Format::IT, Shape::Sections, "", "", "", " lead.umx", Outcome::Plays, 0},
    {"NameWithATrailingSpace", mw::Format::IT, Shape::Sections, "", "", " folder ", "trail.umx ", Outcome::Plays, 0},
    // Qt's file dialog turns an undecodable name into U+FFFD and then cannot find the file.
    {"PathWithInvalidUtf8", mw::Format::IT, Shape::Sections, "", "", "bad\xff\xfe", "x\xc3\x28.umx", Outcome::Refused, 0},
    // The shape of the music
    {"NoOrdersIt", mw::Format::IT, Shape::NoOrders, "", "", "", "no-orders-it.umx", Outcome::Fails, 6},
    // libopenmpt reads a MOD whose song length is 0 as one order: it plays, and the sections
    // past that order leave it where it is.
    {"NoOrdersMod", mw::Format::MOD, Shape::NoOrders, "", "", "", "no-orders-mod.umx", Outcome::Plays, 0},
    {"Orders256It", mw::Format::IT, Shape::Orders256, "", "", "", "orders256-it.umx", Outcome::Plays, 0},
    {"Orders256Xm", mw::Format::XM, Shape::Orders256, "", "", "", "orders256-xm.umx", Outcome::Plays, 0},
    {"Channels64", mw::Format::IT, Shape::Channels64, "", "", "", "channels64.umx", Outcome::Plays, 0},
    {"PackageWithoutMusic", mw::Format::IT, Shape::NoMusic, "", "", "", "no-music.umx", Outcome::Fails, 6},
    {"EmptyFile", mw::Format::IT, Shape::Empty, "", "", "", "empty.umx", Outcome::Fails, 6},
    // libopenmpt loads on without sample data it cannot allocate: a failure, not silence.
    {"SampleDataWithoutMemory", mw::Format::IT, Shape::BigSamples, "", "", "", "big.umx", Outcome::Fails, 1},
};
// clang-format on

// Every channel starts a note on the first row of every section: the widest mix the
// formats allow, and a tail with all 64 channels to mute.
mw::Module Wide(int channels) {
    mw::Module base = mw::MakeSectionFixture();
    mw::Module m;
    m.title = base.title;
    m.channels = channels;
    m.speed = base.speed;
    m.tempo = base.tempo;
    m.samples = base.samples;
    const int samples = int(m.samples.size());
    for (int section = 0; section < 6; ++section) {
        int p = m.AddPattern(16);
        for (int ch = 0; ch < channels; ++ch)
            m.patterns[p].At(0, ch) = {std::uint8_t(49 + (ch + section) % 24),
                                       std::uint8_t(1 + ch % samples), 24, mw::Effect::None, 0};
        m.patterns[p].At(15, 0).effect = mw::Effect::Break;
        m.orders.push_back(p);
    }
    return m;
}

std::vector<std::uint8_t> MakeBytes(const Row& r) {
    if (r.shape == Shape::Empty)
        return {};
    mw::Module m = r.shape == Shape::Channels64 ? Wide(64) : mw::MakeSectionFixture();
    if (r.shape == Shape::NoOrders)
        m.orders.clear();
    if (r.shape == Shape::BigSamples) {
        for (mw::Sample& sample : m.samples) {
            sample = mw::MakeSine("big", 100, int(kBigSampleFrames / 100), 20000, true);
            sample.sixteenBit = true;
        }
    }
    if (r.shape == Shape::Orders256) {
        m.orders.clear();
        for (int i = 0; i < 256; ++i)
            m.orders.push_back(i % int(m.patterns.size()));
    }
    if (!r.title.empty())
        m.title = r.title;
    mw::UmxOptions options;
    if (!r.objectName.empty())
        options.objectName = r.objectName;
    if (r.shape == Shape::NoMusic) {
        options.includeMusic = false;
        options.extraExportsBefore = 1;
    }
    return mw::WrapUmx(mw::Write(m, r.format), r.format, 68, options);
}

// What libopenmpt itself makes of the file: the name label must show exactly its title.
struct Reference {
    std::string title;
    int orders;
};

Reference ReferenceOf(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream quiet;
    openmpt::module m(bytes, quiet);
    return {m.get_metadata("title"), m.get_num_orders()};
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class HostileFiles : public PlayerTest, public ::testing::WithParamInterface<Row> {
protected:
    // Writes the row's file (raw bytes in its path: std::filesystem does not re-encode).
    std::string WriteRow(const Row& r) {
        std::string path = Dir();
        if (r.folder == kPath300) {
            std::size_t left = 300 - path.size();
            while (left > 200) {
                path += "/" + std::string(99, 'd');
                left -= 100;
            }
            path += "/" + std::string(left - 1 - 4, 'f') + ".umx";
        } else {
            if (!r.folder.empty())
                path += "/" + r.folder;
            path += "/" + r.file;
        }
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        m_bytes = MakeBytes(r);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(m_bytes.data()), std::streamsize(m_bytes.size()));
        EXPECT_TRUE(out.good()) << path;
        return path;
    }

    // The readout shows the music playing at this order; -1: at any order below `below`.
    bool ReadoutShowsOrder(int order, int below = 0) {
        return WaitFor(
            [&] {
                int pos = 0, row = 0, shown = -1;
                if (std::sscanf(Text(IDC_MUSIC_POS).c_str(), "Position: %d, Row: %d, Order: %d",
                                &pos, &row, &shown) != 3)
                    return false;
                return order >= 0 ? shown == order : shown >= 0 && shown < below;
            },
            3000);
    }

    std::vector<std::uint8_t> m_bytes;
};

TEST_P(HostileFiles, PlaysOrFailsWithItsCodeAndNothingCrashes) {
    const Row& r = GetParam();
    const std::string path = WriteRow(r);

    if (r.outcome == Outcome::Fails) {
        afxtest::SetExitProcessHook(nullptr);
        const std::string code = std::to_string(r.code);
        EXPECT_EXIT(
            {
                if (r.shape == Shape::BigSamples)
                    tunvane::musiclib::testing::FailNothrowAllocationsFrom(kNoMemoryFrom);
                Run([&] {
                        ExpectFile(path);
                        ExpectMessage("Failed to open UMX file.\nError code is: " + code);
                        // The child ends right after the box: its text goes to stderr, on one
                        // line, for the pattern below.
                        WhileModal([](const afxtest::ModalInfo& info) {
                            std::string text = info.text;
                            std::replace(text.begin(), text.end(), '\n', '|');
                            std::fprintf(stderr, "message: %s\n", text.c_str());
                        });
                        Click(IDC_OPEN);
                    });
            },
                    ::testing::ExitedWithCode(1),
                    "message: Failed to open UMX file\\.\\|Error code is: " + code + "\n");
        return;
    }

    Run([&] {
        if (r.outcome == Outcome::Refused) {
            ExpectFileRefused(path);
            Click(IDC_OPEN);
            EXPECT_EQ(Text(IDC_FILE_NAME), "Not Opened");
            EXPECT_EQ(Text(IDC_MUSIC_NAME), "Not Opened");
            EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) == "Not Opened"; }, 1000));
        } else {
            ExpectFile(path);
            Click(IDC_OPEN);
            ASSERT_TRUE(Enabled(IDC_STOP)) << "the music did not start: " << path;
            EXPECT_EQ(Text(IDC_FILE_NAME), path);
            const Reference ref = ReferenceOf(m_bytes);
            EXPECT_EQ(Text(IDC_MUSIC_NAME), ref.title);
            // Shown as text: no markup is interpreted, whatever the file says.
            for (int id : {IDC_FILE_NAME, IDC_MUSIC_NAME}) {
                auto* label = qobject_cast<QLabel*>(Widget(id));
                ASSERT_NE(label, nullptr);
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
            EXPECT_TRUE(Checked(IDC_AMBIENT));
            EXPECT_TRUE(ReadoutShowsOrder(0)) << Text(IDC_MUSIC_POS);
            // Painting the texts must not trip over them.
            EXPECT_FALSE(afxtest::Widget(m_pDlg)->grab().isNull());
            const int sections[][2] = {{IDC_OUTRO, 5},    {IDC_DEATH, 1},  {IDC_CONVERSATION, 4},
                                       {IDC_AMBIENT2, 2}, {IDC_COMBAT, 3}, {IDC_AMBIENT, 0}};
            for (const auto& s : sections) {
                Click(s[0]);
                const int order = s[1] < ref.orders ? s[1] : -1;
                EXPECT_TRUE(ReadoutShowsOrder(order, ref.orders))
                    << "section " << s[1] << ": " << Text(IDC_MUSIC_POS);
            }
            Click(IDC_PAUSE);
            Click(IDC_PLAY);
            Click(IDC_STOP);
            EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) == "Not Opened"; }, 1000));
        }
        Key(Qt::Key_Escape);
    });
    EXPECT_EQ(m_exitCodes, std::vector<UINT>{0});
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
