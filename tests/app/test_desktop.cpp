// The desktop's ways into the player, against the recording stand-in: a file handed over
// at start (or by another start), a drop, and the media commands.
#include "player_fixture.h"

#include "fake_bassmod.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QWidget>

#include <string>
#include <vector>

using fakebass::Calls;
using Strings = std::vector<std::string>;

namespace {

const int kSectionsTopDown[] = {IDC_AMBIENT, IDC_DEATH,        IDC_AMBIENT2,
                                IDC_COMBAT,  IDC_CONVERSATION, IDC_OUTRO};

Strings OpenCalls(const std::string& path, const char* flags = "260") {
    return {"MusicStop",
            "MusicFree",
            "MusicLoad(FALSE," + path + ",0,0," + flags + ")",
            "MusicSetPositionScaler(10)",
            "MusicPlay",
            "MusicGetName"};
}

// A path as the label shows it: bytes that are not UTF-8 as replacement characters.
std::string Shown(const std::string& path) {
    return QString::fromUtf8(path).toStdString();
}

// The controls as a successful open leaves them: Ambient checked, every section, Pause and
// Stop enabled, Play not.
void ExpectOpened(PlayerTest& t, const std::string& path) {
    EXPECT_EQ(t.Text(IDC_FILE_NAME), Shown(path));
    EXPECT_EQ(t.Text(IDC_MUSIC_NAME), "Fake Music");
    EXPECT_FALSE(t.Enabled(IDC_PLAY));
    EXPECT_TRUE(t.Enabled(IDC_PAUSE));
    EXPECT_TRUE(t.Enabled(IDC_STOP));
    for (int id : kSectionsTopDown) {
        EXPECT_TRUE(t.Enabled(id));
        EXPECT_EQ(t.Checked(id), id == IDC_AMBIENT);
    }
}

// Hands a file over as the command line (or another start) does: it opens once the window
// is free.
void HandOver(const std::string& path) {
    CCommandLineInfo info;
    info.ParseParam(path.c_str(), FALSE, TRUE);
    AfxGetApp()->ProcessShellCommand(info);
}

void Drop(QWidget* target, const QByteArray& uriList) {
    QMimeData mime;
    mime.setData(QStringLiteral("text/uri-list"), uriList);
    QPointF at(target->width() / 2.0, target->height() - 4.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

} // namespace

TEST_F(PlayerTest, HandedOverFileOpensAsTheFileDialogsChoiceWithoutTheDialog) {
    std::string first = MakeFile("first.umx");
    std::string second = MakeFile("caf\xe9 & <b>.umx");
    Run([&] {
        fakebass::Clear();
        // No file dialog is expected: one would fail the test.
        HandOver(first);
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_FILE_NAME) == first; }, 2000));
        EXPECT_EQ(Calls(), OpenCalls(first));
        ExpectOpened(*this, first);

        // Paused, with Reset Notes off: the next file starts the same way, Play disabled
        // again, under the check box's present state.
        ExpectMessage("Changes will be applied when you reopen the UMX file.");
        Click(IDC_RESET_NOTES);
        Click(IDC_PAUSE);
        fakebass::Clear();
        HandOver(second);
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_FILE_NAME) == Shown(second); }, 2000));
        EXPECT_EQ(Calls(), OpenCalls(second, "4"));
        ExpectOpened(*this, second);
    });
}

TEST_F(PlayerTest, HandedOverFileWaitsForTheMessageBoxInFront) {
    std::string file = MakeFile("later.umx");
    Run([&] {
        ExpectMessage("Changes will be applied when you reopen the UMX file.");
        WhileModal([&](const afxtest::ModalInfo&) {
            HandOver(file);
            QTest::qWait(100);
            EXPECT_EQ(Text(IDC_FILE_NAME), "Not Opened") << "opened behind the message box";
        });
        Click(IDC_RESET_NOTES);
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_FILE_NAME) == file; }, 2000));
        ExpectOpened(*this, file);
    });
}

TEST_F(PlayerTest, HandedOverFileThatFailsShowsTheCodeThenEndsWithCodeOne) {
    afxtest::SetExitProcessHook(nullptr);
    fakebass::Get().loadResult = FALSE;
    fakebass::Get().loadError = BASS_ERROR_FILEOPEN;
    std::string file = Dir() + "/not-here.umx";
    EXPECT_EXIT(Run([&] {
                    ExpectMessage("Failed to open UMX file.\nError code is: 2");
                    WhileModal([&](const afxtest::ModalInfo&) {
                        fprintf(stderr, "label: %s\n", Text(IDC_FILE_NAME).c_str());
                    });
                    HandOver(file);
                    WaitFor([] { return false; }, 5000);
                }),
                ::testing::ExitedWithCode(1), "label: .*not-here.umx\n");
}

TEST_F(PlayerTest, DropOpensTheFirstLocalFileByItsBytes) {
    std::string odd = MakeFile("caf\xe9.umx");
    std::string other = MakeFile("other.umx");
    Run([&] {
        QWidget* dialog = afxtest::Widget(m_pDlg);
        EXPECT_TRUE(dialog->acceptDrops());
        fakebass::Clear();
        QByteArray list = "http://example.com/remote.umx\r\nfile://" +
                          QByteArray::fromStdString(odd).toPercentEncoding("/") + "\r\nfile://" +
                          QByteArray::fromStdString(other).toPercentEncoding("/") + "\r\n";
        Drop(dialog, list);
        ASSERT_TRUE(WaitFor([&] { return !Calls().empty(); }, 2000));
        EXPECT_EQ(Calls(), OpenCalls(odd));
        ExpectOpened(*this, odd);

        // A drop of nothing local opens nothing.
        fakebass::Clear();
        Drop(dialog, "http://example.com/remote.umx\r\n");
        QTest::qWait(50);
        EXPECT_TRUE(Calls().empty());
    });
}

namespace {
enum class Start { Empty, Playing, Paused, Stopped, PlayingOutro };

struct CommandRow {
    const char* name;
    Start start;
    UINT command;
    Strings calls;
    bool play, pause, stop; // enabled afterwards
    int checked;            // the section checked afterwards, 0 for none
};
} // namespace

// Each command does what its button does, and nothing when the button is disabled.
TEST_F(PlayerTest, MediaCommandsActAsTheirButtonsTable) {
    const Strings none;
    const Strings pause = {"MusicPause"};
    const Strings play = {"MusicPlay"};
    const Strings stop = {"MusicStop"};
    const CommandRow rows[] = {
        {"play with nothing open", Start::Empty, APPCOMMAND_MEDIA_PLAY, none, false, false, false,
         0},
        {"play/pause with nothing open", Start::Empty, APPCOMMAND_MEDIA_PLAY_PAUSE, none, false,
         false, false, 0},
        {"next with nothing open", Start::Empty, APPCOMMAND_MEDIA_NEXTTRACK, none, false, false,
         false, 0},
        {"pause while playing", Start::Playing, APPCOMMAND_MEDIA_PAUSE, pause, true, false, false,
         IDC_AMBIENT},
        {"play/pause while playing", Start::Playing, APPCOMMAND_MEDIA_PLAY_PAUSE, pause, true,
         false, false, IDC_AMBIENT},
        {"play while playing", Start::Playing, APPCOMMAND_MEDIA_PLAY, none, false, true, true,
         IDC_AMBIENT},
        {"stop while playing", Start::Playing, APPCOMMAND_MEDIA_STOP, stop, true, false, false,
         IDC_AMBIENT},
        {"next while playing Ambient", Start::Playing, APPCOMMAND_MEDIA_NEXTTRACK,
         Strings{"MusicStop", "MusicSetPosition(1)", "MusicPlay"}, false, true, true, IDC_DEATH},
        {"previous while playing Ambient", Start::Playing, APPCOMMAND_MEDIA_PREVIOUSTRACK, none,
         false, true, true, IDC_AMBIENT},
        {"next while playing Outro", Start::PlayingOutro, APPCOMMAND_MEDIA_NEXTTRACK, none, false,
         true, true, IDC_OUTRO},
        {"previous while playing Outro", Start::PlayingOutro, APPCOMMAND_MEDIA_PREVIOUSTRACK,
         Strings{"MusicStop", "MusicSetPosition(4)", "MusicPlay"}, false, true, true,
         IDC_CONVERSATION},
        {"play while paused", Start::Paused, APPCOMMAND_MEDIA_PLAY, play, false, true, true,
         IDC_AMBIENT},
        {"play/pause while paused", Start::Paused, APPCOMMAND_MEDIA_PLAY_PAUSE, play, false, true,
         true, IDC_AMBIENT},
        {"pause while paused", Start::Paused, APPCOMMAND_MEDIA_PAUSE, none, true, false, false,
         IDC_AMBIENT},
        {"stop while paused", Start::Paused, APPCOMMAND_MEDIA_STOP, none, true, false, false,
         IDC_AMBIENT},
        {"next while paused", Start::Paused, APPCOMMAND_MEDIA_NEXTTRACK, none, true, false, false,
         IDC_AMBIENT},
        {"play while stopped", Start::Stopped, APPCOMMAND_MEDIA_PLAY, play, false, true, true,
         IDC_AMBIENT},
        {"stop while stopped", Start::Stopped, APPCOMMAND_MEDIA_STOP, none, true, false, false,
         IDC_AMBIENT},
        {"an unknown command", Start::Playing, 8 /* volume up */, none, false, true, true,
         IDC_AMBIENT},
    };
    std::string file = MakeFile("music.umx");
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.name);
        Run([&] {
            if (row.start != Start::Empty) {
                ExpectFile(file);
                Click(IDC_OPEN);
            }
            if (row.start == Start::Paused)
                Click(IDC_PAUSE);
            if (row.start == Start::Stopped)
                Click(IDC_STOP);
            if (row.start == Start::PlayingOutro)
                Click(IDC_OUTRO);
            fakebass::Clear();
            m_pDlg->SendMessage(WM_APPCOMMAND, 0,
                                LPARAM(MAKELONG(0, row.command | FAPPCOMMAND_OEM)));
            EXPECT_EQ(Calls(), row.calls);
            EXPECT_EQ(Enabled(IDC_PLAY), row.play);
            EXPECT_EQ(Enabled(IDC_PAUSE), row.pause);
            EXPECT_EQ(Enabled(IDC_STOP), row.stop);
            for (int id : kSectionsTopDown)
                EXPECT_EQ(Checked(id), id == row.checked) << id;
        });
    }
}

// The keyboard's media keys reach the dialog as the same commands.
TEST_F(PlayerTest, MediaKeysArriveAsCommands) {
    std::string file = MakeFile("music.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        fakebass::Clear();
        Key(Qt::Key_MediaNext);
        Key(Qt::Key_MediaPlay);
        Key(Qt::Key_MediaPlay);
        Key(Qt::Key_MediaStop);
        EXPECT_EQ(Calls(), (Strings{"MusicStop", "MusicSetPosition(1)", "MusicPlay", "MusicPause",
                                    "MusicPlay", "MusicStop"}));
        EXPECT_TRUE(Checked(IDC_DEATH));
    });
}
