// The player's dialog with the real music library on SDL's dummy driver, playing generated
// music packages.
#include "player_fixture.h"

#include "afximpl.h"
#include "modwriter/modwriter.h"
#include "modwriter/tone.h"
#include "playback/bassmod.h"
#include "playback/bassmodx.h"
#include "playback/export.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QTest>
#include <QWidget>
#include <chrono>

#include <sndfile.h>

#include <algorithm>
#include <filesystem>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <unistd.h>

namespace mw = tunvane::modwriter;

// Drives the player's window with clicks and with dialog answers queued before the click that
// needs them, then judges playback by the position text the window shows. SectionPackage builds
// the module file most tests open, and Parse turns the shown text into a Readout. As the music
// runs on its own clock, the tests poll with a time limit instead of expecting an exact row.
// Loading failures end the process, so they are checked through exit code and stderr.
void ResetLibraryStandIn() {}

namespace {

// When opened is false, row and order are both -1, so a condition on a real order cannot match a
// closed player.
struct Readout {
    bool opened;
    int row;
    int order;
};

// The whole text has to match, so "Not Opened" yields the closed Readout. The position packs the
// order in its low 16 bits and ten times the row above them: 1310723 is 20 * 65536 + 3, which is
// row 2 of order 3.
Readout Parse(const std::string& text) {
    static const std::regex format("Position: (-?[0-9]+), Row: ([0-9]+), Order: ([0-9]+)");
    std::smatch m;
    if (!std::regex_match(text, m, format))
        return {false, -1, -1};
    // The text may show the position as a negative number; reading it wide and then casting
    // restores the unsigned bits that the shift and mask need.
    DWORD word = DWORD(std::stoll(m[1]));
    // The three values agree with each other.
    EXPECT_EQ(std::stoi(m[2]), int((word >> 16) / 10));
    EXPECT_EQ(std::stoi(m[3]), int(word & 0xFFFF));
    return {true, std::stoi(m[2]), std::stoi(m[3])};
}

} // namespace

class RealPlayerTest : public PlayerTest {
protected:
    std::string WritePackage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::string path = MakeFile(name);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    std::string SectionPackage() {
        mw::Module module = mw::MakeSectionFixture();
        return WritePackage("sections.umx",
                            mw::WrapUmx(mw::Write(module, mw::Format::IT), mw::Format::IT, 68));
    }

    Readout Now() { return Parse(Text(IDC_MUSIC_POS)); }

    // Waits (bounded) for the readout to satisfy cond.
    bool WaitReadout(const std::function<bool(const Readout&)>& cond) {
        // Each poll reads the text afresh through Now, so Parse's consistency checks also run on
        // every poll.
        return WaitFor([&] { return cond(Now()); }, 3000);
    }

    // Opens the window's context menu, whose expected item starts an export, and waits
    // (bounded) until every expected dialog was answered and the export's progress is gone.
    void ExportThroughTheMenu() {
        QWidget* window = afxtest::Widget(m_pDlg);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3),
                                window->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(window, &event);
        auto exporting = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QStringLiteral("Exporting"))
                    return true;
            return false;
        };
        EXPECT_TRUE(WaitFor([&] { return AllAnswered() && !exporting(); }, 60000));
    }
};

TEST_F(RealPlayerTest, ReadoutFollowsTheMusic) {
    std::string file = SectionPackage();
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        ASSERT_TRUE(Enabled(IDC_PAUSE)) << "playback started";
        EXPECT_EQ(Text(IDC_MUSIC_NAME), mw::MakeSectionFixture().title);

        // Rows advance while playing.
        ASSERT_TRUE(WaitReadout([](const Readout& r) { return r.opened && r.order == 0; }));
        Readout first = Now();
        EXPECT_TRUE(WaitReadout(
            [&](const Readout& r) { return r.order > first.order || r.row >= first.row + 3; }));

        // They stay while paused.
        // The readout shows what is heard, so it settles once the pause's fade has played,
        // which on a loaded machine may take a tick or two.
        Click(IDC_PAUSE);
        std::string held = Text(IDC_MUSIC_POS);
        const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            held = Text(IDC_MUSIC_POS);
            QTest::qWait(250);
        } while (Text(IDC_MUSIC_POS) != held && std::chrono::steady_clock::now() < settleBy);
        EXPECT_TRUE(Now().opened);
        QTest::qWait(400);
        EXPECT_EQ(Text(IDC_MUSIC_POS), held);

        // Play continues from there.
        Click(IDC_PLAY);
        EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) != held; }, 3000));

        // A section starts its order from the top.
        Click(IDC_COMBAT);
        EXPECT_TRUE(WaitReadout([](const Readout& r) { return r.order == 3 && r.row < 6; }));

        Click(IDC_STOP);
        EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) == "Not Opened"; }, 1000));
        EXPECT_NE(Text(IDC_FILE_NAME), "Not Opened");
    });
}

TEST_F(RealPlayerTest, CancelledOpenLeavesTheMusicPlaying) {
    std::string file = SectionPackage();
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        ASSERT_TRUE(WaitReadout([](const Readout& r) { return r.opened; }));
        ExpectFileCancel();
        Click(IDC_OPEN);
        EXPECT_EQ(BASSMOD_MusicIsActive(), DWORD(BASS_ACTIVE_PLAYING));
        // An active library alone would not show that the window still follows it, so the text
        // must also move on from this sample.
        std::string shown = Text(IDC_MUSIC_POS);
        EXPECT_TRUE(WaitFor([&] { return Now().opened && Text(IDC_MUSIC_POS) != shown; }, 3000))
            << "the readout stopped at " << shown;
    });
}

TEST_F(RealPlayerTest, FilesThatCannotBeLoadedEndWithTheLibrarysCode) {
    // EXPECT_EXIT needs the child process to really end, so no hook may take the place of the
    // exit.
    afxtest::SetExitProcessHook(nullptr);
    std::vector<std::uint8_t> package =
        mw::WrapUmx(mw::Write(mw::MakeSectionFixture(), mw::Format::XM), mw::Format::XM, 61);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // The file has to exist while it is being chosen and be gone when it is loaded, hence a
        // deletion in between.
        bool removeAfterChoosing;
        int code;
    };
    const Row rows[] = {
        {"missing.umx", {1}, true, BASS_ERROR_FILEOPEN},
        {"notes.umx", std::vector<std::uint8_t>(2000, 'x'), false, BASS_ERROR_FORMAT},
        {"truncated.umx",
         std::vector<std::uint8_t>(package.begin(), package.begin() + package.size() / 2), false,
         BASS_ERROR_FORMAT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = WritePackage(row.name, row.bytes);
        std::string text = "Failed to open UMX file.\nError code is: " + std::to_string(row.code);
        EXPECT_EXIT(
            {
                Run([&] {
                    ExpectFile(file);
                    if (row.removeAfterChoosing)
                        AfterModal([&] { unlink(file.c_str()); });
                    ExpectMessage(text);
                    WhileModal([&](const afxtest::ModalInfo&) {
                        // The test's parent process sees only the child's stderr and exit code, so
                        // the state during the error message is printed here and matched by the
                        // pattern below.
                        fprintf(stderr, "label: %s, playing: %u\n", Text(IDC_FILE_NAME).c_str(),
                                unsigned(BASSMOD_MusicIsActive()));
                    });
                    Click(IDC_OPEN);
                });
            },
            ::testing::ExitedWithCode(1), std::string("label: .*/") + row.name + ", playing: 0\n");
    }
}

// The window's export against the real library: every section the music has, each in a
// file of its own named after the music and the section, with nothing else left in the
// folder; the music plays on meanwhile.
TEST_F(RealPlayerTest, ExportAllWritesEverySectionTheMusicHas) {
    std::string file = SectionPackage();
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(file.c_str(), &info));
    std::vector<std::string> expected;
    for (int i = 0; i < EXPORT_SECTIONS; ++i) {
        if (info.sections[ExportSectionOrder(i)].present)
            expected.push_back(
                ExportFileName(info.name, file.c_str(), i, EXPORT_DEFAULT_FORMAT).Str());
    }
    ASSERT_FALSE(expected.empty());
    const std::string folder = Dir();
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        ASSERT_TRUE(Enabled(IDC_PAUSE));
        ExpectMenu(ID_EXPORT_ALL);
        ExpectFile(folder);
        ExpectDialog();
        ExpectMessage("Exported 6 files to the folder:\n" + folder +
                      "\n\nTunvane Sections - 1 Ambient.flac\nTunvane Sections - 2 Death.flac\n"
                      "Tunvane Sections - 3 Ambient #2.flac\nTunvane Sections - 4 Combat.flac\n"
                      "Tunvane Sections - 5 Conversation.flac\nTunvane Sections - 6 Outro.flac");
        ExportThroughTheMenu();
        EXPECT_EQ(BASSMOD_MusicIsActive(), DWORD(BASS_ACTIVE_PLAYING)) << "the music plays on";
    });
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path() == file)
            continue;
        written.push_back(entry.path().filename().string());
        EXPECT_GT(entry.file_size(), 1000u) << written.back();
    }
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
}

// Export All of a package whose music is a recording, against the real library: the folder
// dialog opens with the recording as it is, written byte for byte under its own extension;
// a type of the export's chosen decodes it to that format.
TEST_F(RealPlayerTest, ExportAllOfARecordingCopiesItUnlessAnotherTypeIsChosen) {
    mw::Tone tone;
    tone.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    tone.seconds = 1.5;
    tone.title = "Rising Tone";
    const std::vector<std::uint8_t> ogg = mw::WriteTone(tone);
    ASSERT_FALSE(ogg.empty()) << "libsndfile wrote no Ogg Vorbis";
    mw::UmxOptions options;
    options.formatName = "ogg";
    const std::string file =
        WritePackage("tone.umx", mw::WrapUmx(ogg, mw::Format::IT, 69, options));
    struct Row {
        const char* name;
        int chosen; // the folder dialog's type, -1 for the one it opens with
        const char* written;
        int format; // libsndfile's major format of the file written
    };
    const Row rows[] = {
        {"the default: as it is", -1, "Rising Tone - 1 Ambient.ogg", SF_FORMAT_OGG},
        {"WAV chosen: decoded", 2, "Rising Tone - 1 Ambient.wav", SF_FORMAT_WAV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = Dir();
        Run([&] {
            ExpectFile(file);
            Click(IDC_OPEN);
            ASSERT_TRUE(Enabled(IDC_PAUSE));
            ExpectMenu(ID_EXPORT_ALL);
            ExpectFile(folder);
            WhileModal([&](const afxtest::ModalInfo& info) {
                auto* types = info.widget->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                ASSERT_TRUE(types);
                EXPECT_EQ(types->itemText(types->currentIndex()).toStdString(),
                          "The recording as it is (*.ogg)");
                if (row.chosen >= 0)
                    types->setCurrentIndex(row.chosen);
            });
            ExpectDialog();
            ExpectMessage("Exported to the file:\n" + folder + "/" + row.written);
            ExportThroughTheMenu();
        });
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path() != file)
                written.push_back(entry.path().filename().string());
        ASSERT_EQ(written, std::vector<std::string>{row.written});
        const std::string path = folder + "/" + row.written;
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        in.close();
        if (row.chosen < 0) {
            std::filesystem::remove(path); // the next row's folder holds only its own
            EXPECT_TRUE(bytes == ogg) << "the copy is not the Ogg inside the package";
            continue;
        }
        SF_INFO sf{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &sf);
        ASSERT_TRUE(f) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(sf.format & SF_FORMAT_TYPEMASK, row.format);
        EXPECT_GT(sf.frames, 0);
    }
}

// A package whose music is a recording plays as any music does: the name label and the
// desktop show its title tag, else the package's name for the music object; the desktop's
// length is the recording's; the readout's row counts the seconds heard into the recording
// (its only order, 0); Ambient starts it over; the other sections lie past its only order and
// act as a module's buttons past its last order do (the music plays on where it was).
TEST_F(RealPlayerTest, RecordingPlaysAsAnyMusic) {
    struct Row {
        const char* name;
        const char* titleTag;
        const char* shown;
    };
    const Row rows[] = {
        {"titled", "Rising Tone", "Rising Tone"},
        {"untitled", "", "Tone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const double seconds = 2.5;
        mw::Tone tone;
        tone.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        tone.rate = 44100;
        tone.seconds = seconds;
        tone.title = row.titleTag;
        std::vector<std::uint8_t> ogg = mw::WriteTone(tone);
        ASSERT_FALSE(ogg.empty()) << "libsndfile wrote no Ogg Vorbis";
        mw::UmxOptions options;
        options.formatName = "ogg";
        options.objectName = "Tone";
        std::string file = WritePackage(std::string(row.name) + ".umx",
                                        mw::WrapUmx(ogg, mw::Format::IT, 69, options));
        Run([&] {
            ExpectFile(file);
            Click(IDC_OPEN);
            ASSERT_TRUE(Enabled(IDC_PAUSE)) << "playback started";
            EXPECT_EQ(Text(IDC_MUSIC_NAME), row.shown);
            afximpl::MediaState media = afximpl::ReadMediaState();
            EXPECT_EQ(media.title.toStdString(), row.shown);
            EXPECT_NEAR(double(media.length), seconds * 1e6, 1e3);

            // The row is the whole seconds heard, as the library's time counts them.
            ASSERT_TRUE(WaitReadout([](const Readout& r) { return r.opened && r.row >= 1; }));
            Readout now = Now();
            EXPECT_EQ(now.order, 0);
            EXPECT_NEAR(now.row, BASSMODX_MusicGetSeconds(), 1.0);
            // Looped at its end: the row goes back to 0 with the time into the pass, while the
            // time counts on past the length, by which the desktop learns of the new pass.
            EXPECT_TRUE(WaitReadout([](const Readout& r) { return r.opened && r.row == 0; }));
            EXPECT_GE(BASSMODX_MusicGetSeconds(), seconds);
            EXPECT_TRUE(WaitReadout([](const Readout& r) { return r.opened && r.row >= 1; }));

            // Past its only order: the music plays on from where it was.
            double before = BASSMODX_MusicGetSeconds();
            Click(IDC_DEATH);
            EXPECT_EQ(BASSMOD_MusicIsActive(), DWORD(BASS_ACTIVE_PLAYING));
            QTest::qWait(200);
            EXPECT_GE(BASSMODX_MusicGetSeconds(), before);
            EXPECT_EQ(Now().order, 0);

            // Ambient starts it over.
            Click(IDC_AMBIENT);
            EXPECT_TRUE(WaitFor([] { return !BASSMODX_MusicIsJumping(); }, 3000));
            EXPECT_LT(BASSMODX_MusicGetSeconds(), 0.5);
            EXPECT_TRUE(WaitReadout([](const Readout& r) { return r.opened && r.row == 0; }));

            Click(IDC_PAUSE);
            QTest::qWait(150);
            double held = BASSMODX_MusicGetSeconds();
            QTest::qWait(300);
            EXPECT_EQ(BASSMODX_MusicGetSeconds(), held);
            Click(IDC_PLAY);
            EXPECT_TRUE(WaitFor([&] { return BASSMODX_MusicGetSeconds() > held; }, 3000));
            Click(IDC_STOP);
            EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) == "Not Opened"; }, 1000));
        });
    }
}
