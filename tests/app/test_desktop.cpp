// The desktop's ways into the player, against the recording stand-in: a file handed over
// at start (or by another start), a drop, and the media commands.
#include "player_fixture.h"

#include "fake_bassmod.h"

#include "afximpl.h"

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

// A file handed over is loaded before anything is stopped: the load replaces the music.
Strings HandOverCalls(const std::string& path, const char* flags = "260") {
    return {"MusicLoad(FALSE," + path + ",0,0," + flags + ")", "MusicSetPositionScaler(10)",
            "MusicPlay", "MusicGetName"};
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
        EXPECT_EQ(Calls(), HandOverCalls(first));
        ExpectOpened(*this, first);

        // Paused, with Reset Notes off: the next file starts the same way, Play disabled
        // again, under the check box's present state.
        ExpectMessage("Changes will be applied when you reopen the UMX file.");
        Click(IDC_RESET_NOTES);
        Click(IDC_PAUSE);
        fakebass::Clear();
        HandOver(second);
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_FILE_NAME) == Shown(second); }, 2000));
        EXPECT_EQ(Calls(), HandOverCalls(second, "4"));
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

namespace {
enum class Before { Playing, Paused };
}

// Another program's file that cannot be loaded: the message with the library's code, then
// the window goes on as after a cancelled "Open UMX...": the music before is neither stopped
// nor freed, the labels still name it, Play, Pause and Stop are off and no section is
// checked; the program does not end.
TEST_F(PlayerTest, HandedOverFileThatFailsKeepsTheMusicAsACancelledOpenDoes) {
    std::string playing = MakeFile("playing.umx");
    std::string broken = Dir() + "/not-here.umx";
    for (Before before : {Before::Playing, Before::Paused}) {
        SCOPED_TRACE(before == Before::Playing ? "playing" : "paused");
        fakebass::Get().loadResult = TRUE;
        m_exitCodes.clear();
        Run([&] {
            ExpectFile(playing);
            Click(IDC_OPEN);
            if (before == Before::Paused)
                Click(IDC_PAUSE);
            fakebass::Clear();
            fakebass::Get().loadResult = FALSE;
            fakebass::Get().loadError = BASS_ERROR_FILEOPEN;
            std::string labelDuringMessage;
            // The file is named, and the code said in words.
            ExpectMessage("Failed to open UMX file.\nError code is: 2\n\n" + broken +
                          "\nThe file cannot be read: it does not exist, it is a folder, a "
                          "device or a pipe, or you have no permission to read it.");
            WhileModal(
                [&](const afxtest::ModalInfo&) { labelDuringMessage = Text(IDC_FILE_NAME); });
            HandOver(broken);
            ASSERT_TRUE(WaitFor([&] { return !m_modalsSeen.empty(); }, 2000));
            QTest::qWait(50);
            EXPECT_EQ(labelDuringMessage, playing);
            EXPECT_EQ(Calls(),
                      (Strings{"MusicLoad(FALSE," + broken + ",0,0,260)", "ErrorGetCode"}));
            EXPECT_TRUE(m_exitCodes.empty());
            EXPECT_TRUE(fakebass::Get().loaded);
            EXPECT_EQ(fakebass::Get().active, before == Before::Playing
                                                  ? DWORD(BASS_ACTIVE_PLAYING)
                                                  : DWORD(BASS_ACTIVE_PAUSED));
            EXPECT_EQ(Text(IDC_FILE_NAME), playing);
            EXPECT_EQ(Text(IDC_MUSIC_NAME), "Fake Music");
            EXPECT_FALSE(Enabled(IDC_PLAY));
            EXPECT_FALSE(Enabled(IDC_PAUSE));
            EXPECT_FALSE(Enabled(IDC_STOP));
            for (int id : kSectionsTopDown) {
                EXPECT_EQ(Enabled(id), before == Before::Playing) << id;
                EXPECT_FALSE(Checked(id)) << id;
            }
            m_modalsSeen.clear();
        });
    }
}

// The start's own file (its command line, with no window running) that cannot be loaded
// ends the program with 1, as a failed choice in the file dialog does.
TEST_F(PlayerTest, StartFileThatFailsShowsTheCodeThenEndsWithCodeOne) {
    afxtest::SetExitProcessHook(nullptr);
    fakebass::Get().loadResult = FALSE;
    fakebass::Get().loadError = BASS_ERROR_FILEOPEN;
    std::string file = Dir() + "/not-here.umx";
    EXPECT_EXIT(Run([&] {
                    ExpectMessage("Failed to open UMX file.\nError code is: 2");
                    WhileModal([&](const afxtest::ModalInfo&) {
                        fprintf(stderr, "label: %s\n", Text(IDC_FILE_NAME).c_str());
                    });
                    m_pDlg->OpenFile(file.c_str());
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
        EXPECT_EQ(Calls(), HandOverCalls(odd));
        ExpectOpened(*this, odd);

        // A drop of nothing local opens nothing.
        fakebass::Clear();
        Drop(dialog, "http://example.com/remote.umx\r\n");
        QTest::qWait(50);
        EXPECT_TRUE(Calls().empty());
    });
}

namespace {
enum class Start {
    Empty,
    Playing,
    Paused,
    Stopped,
    PlayingOutro,
    PlayingCancelled,
    PausedCancelled
};

struct CommandRow {
    const char* name;
    Start start;
    UINT command;
    Strings calls;
    bool play, pause, stop, sections; // enabled afterwards
    int checked;                      // the section checked afterwards, 0 for none
};
} // namespace

// Play, pause and stop act on the music whatever buttons are on (a cancelled "Open UMX..."
// turns them all off while the music plays on), each as its button's click does, and
// nothing when the music is already so or there is none; next and previous click the
// section beside the checked one.
TEST_F(PlayerTest, MediaCommandsActOnTheMusicAsTheirButtonsTable) {
    const Strings none;
    const Strings pause = {"MusicPause"};
    const Strings play = {"MusicPlay"};
    const Strings stop = {"MusicStop"};
    const CommandRow rows[] = {
        {"play with nothing open", Start::Empty, APPCOMMAND_MEDIA_PLAY, none, false, false, false,
         false, 0},
        {"play/pause with nothing open", Start::Empty, APPCOMMAND_MEDIA_PLAY_PAUSE, none, false,
         false, false, false, 0},
        {"stop with nothing open", Start::Empty, APPCOMMAND_MEDIA_STOP, none, false, false, false,
         false, 0},
        {"next with nothing open", Start::Empty, APPCOMMAND_MEDIA_NEXTTRACK, none, false, false,
         false, false, 0},
        {"pause while playing", Start::Playing, APPCOMMAND_MEDIA_PAUSE, pause, true, false, false,
         false, IDC_AMBIENT},
        {"play/pause while playing", Start::Playing, APPCOMMAND_MEDIA_PLAY_PAUSE, pause, true,
         false, false, false, IDC_AMBIENT},
        {"play while playing", Start::Playing, APPCOMMAND_MEDIA_PLAY, none, false, true, true, true,
         IDC_AMBIENT},
        {"stop while playing", Start::Playing, APPCOMMAND_MEDIA_STOP, stop, true, false, false,
         false, IDC_AMBIENT},
        {"next while playing Ambient", Start::Playing, APPCOMMAND_MEDIA_NEXTTRACK,
         Strings{"MusicStop", "MusicSetPosition(1)", "MusicPlay"}, false, true, true, true,
         IDC_DEATH},
        {"previous while playing Ambient", Start::Playing, APPCOMMAND_MEDIA_PREVIOUSTRACK, none,
         false, true, true, true, IDC_AMBIENT},
        {"next while playing Outro", Start::PlayingOutro, APPCOMMAND_MEDIA_NEXTTRACK, none, false,
         true, true, true, IDC_OUTRO},
        {"previous while playing Outro", Start::PlayingOutro, APPCOMMAND_MEDIA_PREVIOUSTRACK,
         Strings{"MusicStop", "MusicSetPosition(4)", "MusicPlay"}, false, true, true, true,
         IDC_CONVERSATION},
        {"play while paused", Start::Paused, APPCOMMAND_MEDIA_PLAY, play, false, true, true, true,
         IDC_AMBIENT},
        {"play/pause while paused", Start::Paused, APPCOMMAND_MEDIA_PLAY_PAUSE, play, false, true,
         true, true, IDC_AMBIENT},
        {"pause while paused", Start::Paused, APPCOMMAND_MEDIA_PAUSE, none, true, false, false,
         false, IDC_AMBIENT},
        // The window has no Stop while paused: the controls stay as Pause left them, which
        // is what Stop leaves too.
        {"stop while paused", Start::Paused, APPCOMMAND_MEDIA_STOP, stop, true, false, false, false,
         IDC_AMBIENT},
        {"next while paused", Start::Paused, APPCOMMAND_MEDIA_NEXTTRACK, none, true, false, false,
         false, IDC_AMBIENT},
        {"play while stopped", Start::Stopped, APPCOMMAND_MEDIA_PLAY, play, false, true, true, true,
         IDC_AMBIENT},
        {"play/pause while stopped", Start::Stopped, APPCOMMAND_MEDIA_PLAY_PAUSE, play, false, true,
         true, true, IDC_AMBIENT},
        {"pause while stopped", Start::Stopped, APPCOMMAND_MEDIA_PAUSE, none, true, false, false,
         false, IDC_AMBIENT},
        {"stop while stopped", Start::Stopped, APPCOMMAND_MEDIA_STOP, none, true, false, false,
         false, IDC_AMBIENT},
        {"pause while playing past a cancelled open", Start::PlayingCancelled,
         APPCOMMAND_MEDIA_PAUSE, pause, true, false, false, false, 0},
        {"stop while playing past a cancelled open", Start::PlayingCancelled, APPCOMMAND_MEDIA_STOP,
         stop, true, false, false, false, 0},
        {"play while playing past a cancelled open", Start::PlayingCancelled, APPCOMMAND_MEDIA_PLAY,
         none, false, false, false, true, 0},
        {"play while paused past a cancelled open", Start::PausedCancelled, APPCOMMAND_MEDIA_PLAY,
         play, false, true, true, true, 0},
        // No section checked, the sections on: next enters at the top, previous at the bottom.
        {"next while playing past a cancelled open", Start::PlayingCancelled,
         APPCOMMAND_MEDIA_NEXTTRACK, Strings{"MusicStop", "MusicSetPosition(0)", "MusicPlay"},
         false, false, false, true, IDC_AMBIENT},
        {"previous while playing past a cancelled open", Start::PlayingCancelled,
         APPCOMMAND_MEDIA_PREVIOUSTRACK, Strings{"MusicStop", "MusicSetPosition(5)", "MusicPlay"},
         false, false, false, true, IDC_OUTRO},
        {"next while paused past a cancelled open", Start::PausedCancelled,
         APPCOMMAND_MEDIA_NEXTTRACK, none, false, false, false, false, 0},
        {"an unknown command", Start::Playing, 8 /* volume up */, none, false, true, true, true,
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
            if (row.start == Start::Paused || row.start == Start::PausedCancelled)
                Click(IDC_PAUSE);
            if (row.start == Start::Stopped)
                Click(IDC_STOP);
            if (row.start == Start::PlayingOutro)
                Click(IDC_OUTRO);
            if (row.start == Start::PlayingCancelled || row.start == Start::PausedCancelled) {
                ExpectFileCancel();
                Click(IDC_OPEN);
            }
            fakebass::Clear();
            m_pDlg->SendMessage(WM_APPCOMMAND, 0,
                                LPARAM(MAKELONG(0, row.command | FAPPCOMMAND_OEM)));
            EXPECT_EQ(Calls(), row.calls);
            EXPECT_EQ(Enabled(IDC_PLAY), row.play);
            EXPECT_EQ(Enabled(IDC_PAUSE), row.pause);
            EXPECT_EQ(Enabled(IDC_STOP), row.stop);
            for (int id : kSectionsTopDown) {
                EXPECT_EQ(Enabled(id), row.sections) << id;
                EXPECT_EQ(Checked(id), id == row.checked) << id;
            }
        });
    }
}

// What the desktop's media controls show comes from the music, not from the buttons: play
// and pause are possible whenever a music is loaded, the status tells paused from stopped
// and from a music that plays on behind a cancelled open; the volume, the time heard and the
// length are the library's, and a volume changed elsewhere shows within a tick.
TEST_F(PlayerTest, MediaStateFollowsTheMusic) {
    using S = afximpl::MediaState;
    std::string file = MakeFile("music.umx");
    Run([&] {
        S state = afximpl::ReadMediaState();
        EXPECT_FALSE(state.canPlay);
        EXPECT_FALSE(state.canPause);
        EXPECT_EQ(state.length, -1);

        ExpectFile(file);
        Click(IDC_OPEN);
        state = afximpl::ReadMediaState();
        EXPECT_EQ(state.status, S::Playing);
        EXPECT_TRUE(state.canPlay) << "Play while playing changes nothing, but may be asked";
        EXPECT_TRUE(state.canPause);
        EXPECT_EQ(state.length, 60000000);
        Click(IDC_PAUSE);
        state = afximpl::ReadMediaState();
        EXPECT_EQ(state.status, S::Paused);
        EXPECT_TRUE(state.canPlay);
        EXPECT_TRUE(state.canPause);
        Click(IDC_PLAY);
        Click(IDC_STOP);
        EXPECT_EQ(afximpl::ReadMediaState().status, S::Stopped);
        Click(IDC_PLAY);
        ExpectFileCancel();
        Click(IDC_OPEN);
        state = afximpl::ReadMediaState();
        EXPECT_EQ(state.status, S::Playing) << "the music plays on with its buttons off";
        EXPECT_TRUE(state.canPause);

        EXPECT_TRUE(state.canNext) << "a section button would act";
        EXPECT_TRUE(state.canPrevious) << "a section button would act";

        // The time heard, never past the length: a music come round its loop counts anew.
        struct {
            double seconds;
            LONGLONG position;
        } times[] = {{12.25, 12250000}, {60.0, 0}, {72.5, 12500000}, {-1.0, 0}};
        for (const auto& t : times) {
            fakebass::Get().seconds = t.seconds;
            EXPECT_EQ(afximpl::ReadMediaPosition(), t.position) << t.seconds;
        }

        fakebass::Clear();
        afximpl::SendMediaVolume(0.5);
        EXPECT_EQ(Calls(), Strings{"SetVolume(0.50)"});
        EXPECT_EQ(afximpl::ReadMediaState().volume, 0.5);
        // The desktop's sound settings move the stream's volume.
        fakebass::Get().volume = 0.25f;
        ++fakebass::Get().volumeSerial;
        EXPECT_TRUE(WaitFor([] { return afximpl::ReadMediaState().volume == 0.25; }, 1000));
    });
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
