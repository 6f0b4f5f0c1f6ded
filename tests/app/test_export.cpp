// The window's export: its context menu, the file and folder it asks for, the progress dialog
// with Cancel, and the messages, against the recording stand-in's scripted exports.
#include "player_fixture.h"

#include "fake_bassmod.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cerrno>

using fakebass::Calls;
using Strings = std::vector<std::string>;

namespace {

// A music of three sections: Ambient, Death and Ambient #2.
void ThreeSections() {
    // This is a reference into the fake's own state, so the writes below take effect at once.
    // Tests that also call fakebass::Reset() do that first and fill in the sections afterwards.
    BASSMODX_SECTIONINFO& info = fakebass::Get().sections;
    // Clearing the whole struct also empties the recording extension, so the music counts as
    // tracker music until a test writes an extension into it.
    info = {};
    snprintf(info.name, sizeof info.name, "%s", "Fake Music");
    info.orders = 3;
    for (int i = 0; i < 3; ++i)
        info.sections[i].present = TRUE;
}

// True if a recorded call begins with one of the names below, whatever its arguments. rfind(touch,
// 0) can match at position 0 alone, so "MusicLoad(...)" counts while "MusicGetName", which merely
// reads, does not.
bool CallsTouchTheMusic(const Strings& calls) {
    for (const std::string& call : calls) {
        for (const char* touch :
             {"MusicStop", "MusicPlay", "MusicPause", "MusicFree", "MusicSetPosition", "MusicLoad"})
            if (call.rfind(touch, 0) == 0)
                return true;
    }
    return false;
}

// Counts the recorded calls that begin with the prefix. A prefix may include an argument:
// "ExportCancel(2)" counts cancels of export 2 and leaves out those of export 1.
int CountPrefix(const Strings& calls, const std::string& prefix) {
    return int(std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// The export's progress dialog, while it is up.
QWidget* ProgressDialog() {
    // The dialog is known by its window title and by being visible, so one that is hidden but not
    // yet destroyed counts as gone. Changing the title in the program would make this return null
    // and let Done() pass too early.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("Exporting"))
            return w;
    return nullptr;
}

} // namespace

// Adds to the player fixture what the export tests share: a music opened through the window, a
// right click, and the test for being finished. The tests queue the menus, dialogs and messages
// they expect first, then ask for the menu, and mostly wait for Done() before looking at what the
// fake recorded.
class ExportTest : public PlayerTest {
public:
    // Path of the music that Open() made, empty before that. Tests compare it with the source file
    // of each export record.
    std::string m_music;

    // Opens a music, as the user does.
    void Open() {
        m_music = MakeFile("m.umx");
        // The answer has to be queued before the click, since the click is what brings up the file
        // dialog.
        ExpectFile(m_music);
        Click(IDC_OPEN);
        // An enabled Pause button is taken as the sign that the music opened. A failed ASSERT here
        // returns from Open() alone; the calling test runs on and reports its own failures too.
        ASSERT_TRUE(Enabled(IDC_PAUSE));
    }

    // Every modal window expected has come, and the progress dialog is gone.
    bool Done() const { return AllAnswered() && !ProgressDialog(); }

    // A right click on a control (or the dialog), as Qt delivers the window system's: the
    // context menu event goes to the widget under the pointer and on to its parents.
    void RightClick(int id) {
        // An id of 0 means the dialog itself. The point is then (3, 3), close to its top left
        // corner, rather than the centre, where a control could lie.
        QWidget* w = id ? Widget(id) : afxtest::Widget(m_pDlg);
        const QPoint at = id ? w->rect().center() : QPoint(3, 3);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
        // sendEvent delivers the event before it returns and does not take ownership, which is why
        // the event can live on the stack. postEvent would need one made with new.
        QApplication::sendEvent(w, &event);
    }
};

// ---------------------------------------------------------------------------------------------
// The menu

TEST_F(ExportTest, EveryWayOfAskingBringsTheMenuAtThePlaceAsked) {
    // One way of asking for the menu. The keyboard flag picks which of the two position checks
    // below applies, because a key press carries no pointer position.
    struct Way {
        const char* name;
        std::function<void(ExportTest&)> ask;
        bool keyboard;
    };
    const Way ways[] = {
        {"right click on the window", [](ExportTest& t) { t.RightClick(0); }, false},
        {"right click on a disabled button", [](ExportTest& t) { t.RightClick(IDC_PLAY); }, false},
        {"right click on a label", [](ExportTest& t) { t.RightClick(IDC_MUSIC_NAME); }, false},
        {"right click on a section button", [](ExportTest& t) { t.RightClick(IDC_COMBAT); }, false},
        {"menu key", [](ExportTest& t) { t.Key(Qt::Key_Menu); }, true},
        {"Shift+F10", [](ExportTest& t) { t.Key(Qt::Key_F10, Qt::ShiftModifier); }, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Run([&] {
            QPoint shownAt;
            ExpectMenu(0);
            // The position is read while the menu is up and kept in shownAt, declared outside the
            // hook, so that it can be checked after the menu has gone.
            WhileModal([&](const afxtest::ModalInfo& info) { shownAt = info.widget->pos(); });
            way.ask(*this);
            // Runs what is still queued before shownAt is judged.
            QApplication::processEvents();
            QWidget* dialog = afxtest::Widget(m_pDlg);
            // For the keyboard the horizontal and vertical differences are added and may come to 2
            // at most: a menu one pixel off both ways passes (1 + 1), one off by 2 and 1 fails.
            // For the mouse it is enough that the menu's corner lies within the window.
            if (way.keyboard) {
                // The keyboard has no point: the menu comes at the window's corner.
                EXPECT_LE((shownAt - dialog->mapToGlobal(QPoint(5, 5))).manhattanLength(), 2);
            } else {
                EXPECT_TRUE(dialog->geometry().contains(shownAt));
            }
        });
    }
    // The list grows over the whole loop, so the six ways must have brought six modal windows in
    // all. A menu that came twice for one request would show here.
    EXPECT_EQ(m_modalsSeen.size(), std::size(ways));
}

TEST_F(ExportTest, ItsItemsAreOnOnlyWhileAMusicIsOpen) {
    // Builds a check to run while the menu is up. The inner lambda copies both flags, because the
    // parameters of the outer one are gone by the time the menu appears.
    auto expectItems = [](bool enabled, bool sectionEnabled) {
        return [enabled, sectionEnabled](const afxtest::ModalInfo& info) {
            auto* menu = qobject_cast<QMenu*>(info.widget);
            ASSERT_TRUE(menu);
            QStringList texts;
            // The section item is compared with its own flag and the rest with the common one.
            // Texts are gathered in menu order, so the comparison after the loop also fails on a
            // reordered, extra or missing entry, a separator included.
            for (QAction* a : menu->actions()) {
                texts << a->text();
                EXPECT_EQ(a->isEnabled(),
                          a->text() == "Export Section..." ? sectionEnabled : enabled)
                    << a->text().toStdString();
            }
            EXPECT_EQ(texts, QStringList({"Export Section...", "Export All Sections..."}));
        };
    };
    auto expectItemsAll = [&](bool enabled) { return expectItems(enabled, enabled); };
    Run([&] {
        ExpectMenu(0);
        WhileModal(expectItemsAll(false));
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        // A greyed item cannot be chosen: the menu stays until dismissed.
        ExpectMenu(0);
        // Trying to choose the greyed item must be turned down and must leave the menu on screen,
        // where a live item would have closed it.
        WhileModal([](const afxtest::ModalInfo& info) {
            EXPECT_FALSE(afxtest::ChooseMenuItem(info, ID_EXPORT_SECTION));
            EXPECT_TRUE(info.widget->isVisible());
        });
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));

        Open();
        ExpectMenu(0);
        WhileModal(expectItemsAll(true));
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));

        // A checked section past the music's last order: nothing of it to write.
        fakebass::Get().orders = 3;
        // Combat is order 3 and a music of 3 orders has orders 0 to 2, so this is the first
        // section past the end. The section item must go grey while the item for all sections
        // stays on.
        Click(IDC_COMBAT);
        ExpectMenu(0);
        WhileModal(expectItems(true, false));
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
    });
}

// What the folder dialog offers, and what the type chosen writes: for a recording its own
// bytes as they are first (and by default), under its own extension.
TEST_F(ExportTest, TheFolderDialogSaysWhatItIsForAndItsTypesAreWhatTheMusicCanBe) {
    // The types in the order the dialog lists them. FLAC comes first, which makes it the default
    // for tracker music.
    const QStringList formats = {"FLAC files (*.flac)", "WAV files (*.wav)",
                                 "Ogg Vorbis files (*.ogg)", "MP3 files (*.mp3)"};
    // The chosen index counts in the list as the dialog shows it. A recording has one more entry
    // in front, so WAV is 1 for tracker music but 2 for a recording, and Ogg Vorbis moves from 2
    // to 3.
    struct Row {
        const char* name;
        const char* recording; // its extension; "" for tracker music
        int chosen;            // the type chosen, -1 for the one the dialog opens with
        DWORD format;
        Strings files;
    };
    const Row rows[] = {
        {"tracker music, WAV chosen",
         "",
         1,
         BASSMODX_FORMAT_WAV,
         {"Fake Music - 1 Ambient.wav", "Fake Music - 2 Death.wav",
          "Fake Music - 3 Ambient #2.wav"}},
        {"tracker music, the default",
         "",
         -1,
         BASSMODX_FORMAT_FLAC,
         {"Fake Music - 1 Ambient.flac", "Fake Music - 2 Death.flac",
          "Fake Music - 3 Ambient #2.flac"}},
        {"an Ogg recording, the default: copied",
         "ogg",
         -1,
         BASSMODX_FORMAT_AS_IS,
         {"Fake Music - 1 Ambient.ogg"}},
        {"an Ogg recording, WAV chosen: decoded",
         "ogg",
         2,
         BASSMODX_FORMAT_WAV,
         {"Fake Music - 1 Ambient.wav"}},
        {"an Ogg recording, its own type chosen: copied",
         "ogg",
         3,
         BASSMODX_FORMAT_AS_IS,
         {"Fake Music - 1 Ambient.ogg"}},
        {"an MP2 recording, of no type of the export's",
         "mp2",
         -1,
         BASSMODX_FORMAT_AS_IS,
         {"Fake Music - 1 Ambient.mp2"}},
        {"an MP2 recording, FLAC chosen",
         "mp2",
         1,
         BASSMODX_FORMAT_FLAC,
         {"Fake Music - 1 Ambient.flac"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a reset fake. The sections are then set up before Open(), so the
        // music already has its final shape when the window opens it.
        fakebass::Reset();
        ThreeSections();
        BASSMODX_SECTIONINFO& sections = fakebass::Get().sections;
        snprintf(sections.recording, sizeof sections.recording, "%s", row.recording);
        if (*row.recording) {
            // A recording's one section.
            sections.orders = 1;
            sections.sections[1].present = sections.sections[2].present = FALSE;
        }
        // The entry for the recording as it is goes in front of the four fixed types, which makes
        // it index 0 and so the default. For "ogg" it reads "The recording as it is (*.ogg)", and
        // the plain Ogg Vorbis entry is still offered further down.
        QStringList offered = formats;
        if (*row.recording)
            offered.prepend(QString("The recording as it is (*.%1)").arg(row.recording));
        Run([&] {
            Open();
            const std::string folder = Dir();
            ExpectMenu(ID_EXPORT_ALL);
            ExpectFile(folder);
            // Runs while the folder dialog is open and before it is accepted, so a type set here
            // is the one the export uses.
            WhileModal([&](const afxtest::ModalInfo& info) {
                EXPECT_EQ(info.caption, "Export All Sections to a Folder");
                EXPECT_EQ(info.owner, m_pDlg);
                // Over the window, not at the screen's corner.
                const QRect main = afxtest::Widget(m_pDlg)->window()->frameGeometry();
                EXPECT_TRUE(main.contains(info.widget->frameGeometry().center()));
                // The combo box is found by the object name it has inside Qt's own file dialog. A
                // native dialog has no such child, and the ASSERT would stop the hook there.
                auto* types = info.widget->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                ASSERT_TRUE(types);
                QStringList seen;
                for (int i = 0; i < types->count(); ++i)
                    seen << types->itemText(i);
                EXPECT_EQ(seen, offered);
                // The default is checked before a row changes it; rows with -1 leave it alone and
                // so export in the type at index 0.
                EXPECT_EQ(types->currentIndex(), 0);
                if (row.chosen >= 0)
                    types->setCurrentIndex(row.chosen);
            });
            ExpectDialog();
            // What is on the disk now, and where.
            std::string names;
            // Joins the names with line breaks, none before the first. With one file the message
            // gives folder and name as a single path; with three it gives the count, the folder,
            // an empty line and then the list.
            for (const std::string& file : row.files)
                names += (names.empty() ? "" : "\n") + file;
            ExpectMessage(row.files.size() == 1
                              ? "Exported to the file:\n" + folder + "/" + names
                              : "Exported " + std::to_string(row.files.size()) +
                                    " files to the folder:\n" + folder + "\n\n" + names);
            RightClick(0);
            EXPECT_TRUE(WaitFor([&] { return Done(); }, 5000));
            // Comparing whole vectors checks the number of exports and their order as well as the
            // paths. The source is the opened music in each record, whichever section is written.
            Strings targets, expected;
            for (const fakebass::ExportRecord& e : fakebass::Get().exports) {
                targets.push_back(e.target);
                EXPECT_EQ(e.how.format, row.format);
                EXPECT_EQ(e.file, m_music);
            }
            for (const std::string& file : row.files)
                expected.push_back(folder + "/" + file);
            EXPECT_EQ(targets, expected);
        });
    }
}

TEST_F(ExportTest, TheMainWindowTakesNoInputWhileTheMenuIsUp) {
    Run([&] {
        Open();
        // Forgets the calls that opening the music made; otherwise its MusicLoad would count as
        // touching the music below.
        fakebass::Clear();
        ExpectMenu(0);
        // Each input would leave its own trace if the window took it: Stop a MusicStop among the
        // calls, Escape a closed window. The two checks after the wait look for these.
        WhileModal([&](const afxtest::ModalInfo&) {
            Click(IDC_STOP);
            Key(Qt::Key_Escape, 0);
        });
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        EXPECT_FALSE(CallsTouchTheMusic(Calls()));
        EXPECT_TRUE(afxtest::Widget(m_pDlg)->isVisible());
    });
}

// ---------------------------------------------------------------------------------------------
// One section

TEST_F(ExportTest, ExportSectionWritesTheCheckedSectionAmbientWhenNoneIs) {
    // The order counts from 0, while the file name and the track number count from 1. Death has
    // order 1 and is written as track 2 in "Fake Music - 2 Death.flac".
    struct Row {
        const char* name;
        int button; // 0: none checked
        int order;
        const char* file;
    };
    const Row rows[] = {
        {"Ambient", IDC_AMBIENT, 0, "Fake Music - 1 Ambient.flac"},
        {"Death", IDC_DEATH, 1, "Fake Music - 2 Death.flac"},
        {"Ambient #2", IDC_AMBIENT2, 2, "Fake Music - 3 Ambient #2.flac"},
        {"Combat", IDC_COMBAT, 3, "Fake Music - 4 Combat.flac"},
        {"Conversation", IDC_CONVERSATION, 4, "Fake Music - 5 Conversation.flac"},
        {"Outro", IDC_OUTRO, 5, "Fake Music - 6 Outro.flac"},
        {"none checked", 0, 0, "Fake Music - 1 Ambient.flac"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakebass::Reset();
        Run([&] {
            Open();
            if (row.button) {
                Click(row.button);
            } else {
                // A handed-over file that fails leaves the music with no button checked.
                fakebass::Get().loadResult = FALSE;
                // The load is made to fail for this one file and then allowed again. The message
                // is queued before the handover that causes it. The export must still read m_music
                // afterwards, not the file that failed, which the source check below confirms.
                const std::string bad = MakeFile("bad.umx");
                ExpectMessage("Failed to open UMX file.\nError code is: 6\n\n" + bad +
                              "\nIt holds no music Tunvane can play: a UMX package (of tracker "
                              "music or of a recording), or a MOD, S3M, XM or IT module.");
                m_pDlg->OpenHandedOverFile(bad.c_str());
                fakebass::Get().loadResult = TRUE;
            }
            // Drops the calls made by opening, by the section button and by the failed file, so
            // the last check sees just what the export did.
            fakebass::Clear();
            ExpectMenu(ID_EXPORT_SECTION);
            ExpectFile(Dir() + "/" + row.file);
            WhileModal([&](const afxtest::ModalInfo& info) {
                // The line edit goes by its object name inside Qt's file dialog. It is compared
                // with the bare file name, without the folder.
                auto* edit = info.widget->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_TRUE(edit);
                EXPECT_EQ(edit->text().toStdString(), row.file);
                EXPECT_EQ(info.owner, m_pDlg);
            });
            ExpectDialog();
            ExpectMessage("Exported to the file:\n" + Dir() + "/" + row.file);
            RightClick(0);
            EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
            // Guards the index below: with no export recorded, exports[0] would read past the end.
            // A failed ASSERT leaves just this lambda, so the remaining rows still run.
            ASSERT_EQ(fakebass::Get().exports.size(), 1u);
            const fakebass::ExportRecord& e = fakebass::Get().exports[0];
            EXPECT_EQ(e.file, m_music);
            EXPECT_EQ(e.target, Dir() + "/" + row.file);
            EXPECT_EQ(int(e.how.order), row.order);
            EXPECT_EQ(e.how.format, DWORD(BASSMODX_FORMAT_FLAC));
            // The track number is the order plus one, so Outro, order 5, is tagged as track 6. It
            // has to agree with the number in the file name.
            EXPECT_EQ(e.how.track, DWORD(row.order + 1));
            EXPECT_EQ(e.how.loops, 2u);
            // 10.0f is held exactly in a float, so comparing with plain equality is sound here.
            EXPECT_EQ(e.how.fade, 10.0f);
            EXPECT_EQ(e.album, "Fake Music");
            EXPECT_TRUE(e.freed);
            EXPECT_FALSE(e.cancelled);
            EXPECT_FALSE(CallsTouchTheMusic(Calls())) << "the music plays on undisturbed";
        });
    }
}

TEST_F(ExportTest, TheFormatFollowsTheNameChosen) {
    // What the user types, the name that must reach the disk, and the format that must go with it.
    struct Row {
        const char* typed;
        const char* written;
        DWORD format;
    };
    // An ending decides the format only if it is one of the four known ones. In "Mr. X 1.2" the
    // text after the last dot is "2", which is none of them, so the whole name is kept and .flac
    // is added, giving "Mr. X 1.2.flac" and not "Mr. X 1.flac".
    const Row rows[] = {
        {"out.wav", "out.wav", BASSMODX_FORMAT_WAV},
        {"out.ogg", "out.ogg", BASSMODX_FORMAT_OGG},
        {"out.mp3", "out.mp3", BASSMODX_FORMAT_MP3},
        {"out.flac", "out.flac", BASSMODX_FORMAT_FLAC},
        // A name of none of the types gets the chosen type's extension.
        {"out", "out.flac", BASSMODX_FORMAT_FLAC},
        {"Mr. X 1.2", "Mr. X 1.2.flac", BASSMODX_FORMAT_FLAC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        fakebass::Reset();
        Run([&] {
            Open();
            ExpectMenu(ID_EXPORT_SECTION);
            ExpectFile(Dir() + "/" + row.typed);
            ExpectDialog();
            // The message has to show the name as written, extension included, rather than the one
            // typed.
            ExpectMessage("Exported to the file:\n" + Dir() + "/" + row.written);
            RightClick(0);
            EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
            ASSERT_EQ(fakebass::Get().exports.size(), 1u);
            EXPECT_EQ(fakebass::Get().exports[0].target, Dir() + "/" + row.written);
            EXPECT_EQ(fakebass::Get().exports[0].how.format, row.format);
        });
    }
}

TEST_F(ExportTest, AFileThatExistsIsReplacedOnlyWhenTheUserSaysSo) {
    Run([&] {
        Open();
        // The file has to be on the disk before the dialog opens, because its presence is what
        // brings the question.
        const std::string existing = MakeFile("there.flac", "kept");
        // No: the dialog stays, and is then cancelled; nothing is exported.
        ExpectMenu(ID_EXPORT_SECTION);
        ExpectFileRefused(existing);
        ExpectMessage("there.flac already exists.\nDo you want to replace it?");
        // Masking with MB_TYPEMASK leaves the bits for the set of buttons and drops those for the
        // icon and the default button, so the check holds whichever of these the box uses.
        WhileModal([](const afxtest::ModalInfo& box) {
            EXPECT_EQ(box.type & MB_TYPEMASK, UINT(MB_YESNO));
            qobject_cast<QMessageBox*>(box.widget)->button(QMessageBox::No)->click();
        });
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        // Nothing may have started up to here. The count of one at the end then belongs to the Yes
        // half alone, since the records are not cleared in between.
        EXPECT_TRUE(fakebass::Get().exports.empty());

        // Yes: it is written.
        ExpectMenu(ID_EXPORT_SECTION);
        ExpectFile(existing);
        ExpectMessage("there.flac already exists.\nDo you want to replace it?");
        WhileModal([](const afxtest::ModalInfo& box) {
            qobject_cast<QMessageBox*>(box.widget)->button(QMessageBox::Yes)->click();
        });
        ExpectDialog();
        ExpectMessage("Exported to the file:\n" + existing);
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        ASSERT_EQ(fakebass::Get().exports.size(), 1u);
        EXPECT_EQ(fakebass::Get().exports[0].target, existing);
    });
}

TEST_F(ExportTest, ACancelledFileDialogExportsNothing) {
    Run([&] {
        Open();
        // The list of calls is compared in full below, so those made by opening the music must go
        // first.
        fakebass::Clear();
        ExpectMenu(ID_EXPORT_SECTION);
        ExpectFileCancel();
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        // Goes through the folder dialog in the same way. The calls of both attempts are compared
        // together at the end, so neither may start an export or touch the music.
        ExpectMenu(ID_EXPORT_ALL);
        ExpectFileCancel();
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        // Read only: the name, and whether the music is a recording (named by its own
        // extension in the dialog, offered as it is by the folder's).
        EXPECT_EQ(Calls(), (Strings{"MusicGetName", "GetSections(" + m_music + ")",
                                    "GetSections(" + m_music + ")"}));
        EXPECT_TRUE(fakebass::Get().exports.empty());
    });
}

// ---------------------------------------------------------------------------------------------
// Every section, the progress dialog and Cancel

TEST_F(ExportTest, ExportAllWritesEverySectionTheMusicHasIntoTheFolder) {
    ThreeSections();
    // One script for each export, used in the order the exports start. All three start without an
    // error and end with BASS_OK after a few polls.
    fakebass::Get().exportScripts = {{0, 4, BASS_OK}, {0, 4, BASS_OK}, {0, 4, BASS_OK}};
    Run([&] {
        Open();
        const std::string folder = Dir();
        fakebass::Clear();
        // Declared outside the hook, because the slot connected there fills it by reference and
        // the checks read it after the dialog has gone.
        std::vector<int> seenPositions;
        ExpectMenu(ID_EXPORT_ALL);
        ExpectFile(folder);
        ExpectDialog();
        WhileModal([&](const afxtest::ModalInfo& info) {
            auto* bar = info.widget->findChild<QProgressBar*>();
            ASSERT_TRUE(bar);
            EXPECT_EQ(bar->minimum(), 0);
            // One range covers the whole job: three sections make 3000, 1000 for each. The bar
            // therefore goes on from file to file instead of starting again at 0.
            EXPECT_EQ(bar->maximum(), 3000);
            // The main window takes no input meanwhile, and its readout goes on.
            const int polls = fakebass::Get().pollCount;
            // Every value the bar is given, however soon the dialog closes after the last.
            seenPositions.push_back(bar->value());
            // valueChanged reports changes only, so the value the bar already had is stored by
            // hand just before. Listening to the signal, rather than reading the bar now and then,
            // also catches a last value set right before the dialog closes.
            QObject::connect(bar, &QProgressBar::valueChanged,
                             [&](int value) { seenPositions.push_back(value); });
            Click(IDC_STOP);
            // Stays in the hook until the dialog closes by itself. A higher poll count afterwards
            // shows that the main window's updates went on during the export.
            WaitFor([&] { return !info.widget->isVisible(); }, 5000);
            EXPECT_GT(fakebass::Get().pollCount, polls);
        });
        ExpectMessage("Exported 3 files to the folder:\n" + folder +
                      "\n\nFake Music - 1 Ambient.flac\nFake Music - 2 Death.flac\n"
                      "Fake Music - 3 Ambient #2.flac");
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 5000));
        const Strings expected = {folder + "/Fake Music - 1 Ambient.flac",
                                  folder + "/Fake Music - 2 Death.flac",
                                  folder + "/Fake Music - 3 Ambient #2.flac"};
        Strings targets;
        for (const fakebass::ExportRecord& e : fakebass::Get().exports) {
            targets.push_back(e.target);
            EXPECT_TRUE(e.freed);
        }
        EXPECT_EQ(targets, expected);
        // One at a time: each starts once the one before has been freed.
        Strings exportCalls;
        // Keeps the export calls and cuts ExportStart down to its bare name, since its arguments
        // differ from file to file. The others keep theirs, so "ExportFree(1)" still tells which
        // export was freed.
        for (const std::string& c : Calls())
            if (c.rfind("Export", 0) == 0)
                exportCalls.push_back(c.substr(0, c.find('(')) + (c.rfind("ExportStart", 0) == 0
                                                                      ? ""
                                                                      : c.substr(c.find('('))));
        // Start and free must alternate. Two starts in a row would mean that two files were being
        // written at once.
        EXPECT_EQ(exportCalls, (Strings{"ExportStart", "ExportFree(1)", "ExportStart",
                                        "ExportFree(2)", "ExportStart", "ExportFree(3)"}));
        // Equal neighbours pass, a step back does not. Together with the final 3000 this shows a
        // bar that climbs to its end.
        EXPECT_TRUE(std::is_sorted(seenPositions.begin(), seenPositions.end()));
        EXPECT_EQ(seenPositions.back(), 3000);
        EXPECT_FALSE(CallsTouchTheMusic(Calls())) << "the music plays on undisturbed";
        // The click on Stop during the export had no effect, so the music still plays and its
        // button is live again.
        EXPECT_TRUE(Enabled(IDC_STOP));
    });
}

TEST_F(ExportTest, CancelStopsTheFileBeingWrittenAndBeginsNoOther) {
    // Three ways to cancel, each acting on the progress dialog itself. All must lead to the same
    // message and the same records.
    struct Way {
        const char* name;
        std::function<void(QWidget*)> cancel;
    };
    const Way ways[] = {
        {"Cancel",
         [](QWidget* dlg) {
             auto* button = dlg->findChild<QPushButton*>();
             ASSERT_TRUE(button);
             EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
             QTest::mouseClick(button, Qt::LeftButton);
         }},
        {"Escape", [](QWidget* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); }},
        {"close box", [](QWidget* dlg) { dlg->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        fakebass::Reset();
        // Exit codes gathered in an earlier round would otherwise fail the check for an empty list
        // at the end of this one.
        m_exitCodes.clear();
        ThreeSections();
        // The first file finishes quickly; the second is scripted so long that it is still being
        // written when the cancel comes. The third has no script because it must never start.
        fakebass::Get().exportScripts = {{0, 2, BASS_OK}, {0, 1000, BASS_OK}};
        Run([&] {
            Open();
            fakebass::Clear();
            ExpectMenu(ID_EXPORT_ALL);
            ExpectFile(Dir());
            ExpectDialog();
            WhileModal([&](const afxtest::ModalInfo& info) {
                // Half-way: the second section is being written.
                ASSERT_TRUE(WaitFor(
                    [] {
                        // The size is tested first, so exports[1] is not read before it exists.
                        // Two polls of it show that the writing is under way and has not merely
                        // been started.
                        return fakebass::Get().exports.size() == 2 &&
                               fakebass::Get().exports[1].polls >= 2;
                    },
                    5000));
                way.cancel(info.widget);
            });
            // Which files are whole on the disk, and which were not written.
            ExpectMessage("The export was cancelled.\nWritten whole, in the folder " + Dir() +
                          ":\nFake Music - 1 Ambient.flac\n\nNot written:\n"
                          "Fake Music - 2 Death.flac\nFake Music - 3 Ambient #2.flac");
            RightClick(0);
            EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
            // Goes on running events for a while after the message, so that a third section begun
            // late would still be caught by the count.
            QTest::qWait(300);
            ASSERT_EQ(fakebass::Get().exports.size(), 2u) << "no later section was begun";
            EXPECT_TRUE(fakebass::Get().exports[1].cancelled);
            EXPECT_TRUE(fakebass::Get().exports[1].freed);
            // Export handles count from 1 in the order of starting, so 2 is the Death section. The
            // first one was complete and is not among the files reported as not written.
            EXPECT_EQ(CountPrefix(Calls(), "ExportCancel(2)"), 1);
            EXPECT_FALSE(CallsTouchTheMusic(Calls()));
            EXPECT_TRUE(afxtest::Widget(m_pDlg)->isVisible());
            // Escape and the close box are meant for the progress dialog. Had either reached the
            // main window, it would have closed or asked the program to end.
            EXPECT_TRUE(m_exitCodes.empty());
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(ExportTest, AFailureNamesTheFileInTheProgramsMessage) {
    // A script with an error in its first value fails at the start, and no progress dialog
    // appears. One with the error in its third value fails after some polls, with the dialog up.
    // The dialogShown flag has to agree with this.
    struct Row {
        const char* name;
        fakebass::ExportScript script;
        const char* file; // plain text, whatever it holds
        int code;
        bool dialogShown;
        std::string why; // in words, with the folder where the folder is the cause
    };
    // Taken before the table because some of the reasons name the folder. It must be the same
    // folder that Dir() gives inside the loop, or the expected texts would not match.
    const std::string dir = Dir();
    // The last value of a script is the system's error number, and it decides the wording:
    // BASS_ERROR_CREATE reads "The disk is full." with ENOSPC but "It is a folder." with EISDIR.
    // The row without one, BASS_ERROR_POSITION, is worded from the library's code alone.
    const Row rows[] = {
        {"the disk fills",
         {0, 2, BASS_ERROR_CREATE, ENOSPC},
         "<b>out<i>.flac",
         BASS_ERROR_CREATE,
         true,
         "The disk is full."},
        {"no permission",
         {0, 2, BASS_ERROR_CREATE, EACCES},
         "out.flac",
         BASS_ERROR_CREATE,
         true,
         "No permission to write in " + dir + "."},
        {"a read-only disk",
         {BASS_ERROR_CREATE, 0, 0, EROFS},
         "out.flac",
         BASS_ERROR_CREATE,
         false,
         dir + " is on a disk that is read-only."},
        {"a file-size limit",
         {0, 2, BASS_ERROR_CREATE, EFBIG},
         "out.flac",
         BASS_ERROR_CREATE,
         true,
         "It would be larger than the system lets a file be (a file-size limit)."},
        {"a folder",
         {BASS_ERROR_CREATE, 0, 0, EISDIR},
         "out.flac",
         BASS_ERROR_CREATE,
         false,
         "It is a folder."},
        {"no such section",
         {BASS_ERROR_POSITION, 0, 0},
         "out.flac",
         BASS_ERROR_POSITION,
         false,
         "The music has no such section."},
        {"music gone",
         {BASS_ERROR_FILEOPEN, 0, 0, ENOENT},
         "a & b.flac",
         BASS_ERROR_FILEOPEN,
         false,
         "It does not exist."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakebass::Reset();
        m_exitCodes.clear();
        fakebass::Get().exportScripts = {row.script};
        Run([&] {
            Open();
            const std::string target = Dir() + "/" + row.file;
            ExpectMenu(ID_EXPORT_SECTION);
            ExpectFile(target);
            // Expecting a dialog that does not come would leave an expectation unanswered, and
            // Done() would never turn true.
            if (row.dialogShown)
                ExpectDialog();
            ExpectMessage("Failed to export to the file:\n" + target + "\n" + row.why +
                          "\nError code is: " + std::to_string(row.code));
            // The names with <b> and & would lose characters or change their look if the box took
            // its text as markup, hence the check for plain text.
            WhileModal([](const afxtest::ModalInfo& info) {
                EXPECT_EQ(qobject_cast<QMessageBox*>(info.widget)->textFormat(), Qt::PlainText);
                EXPECT_FALSE(ProgressDialog()) << "the message comes once the dialog is gone";
            });
            RightClick(0);
            EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
            // Lets queued events run first, so that a close or quit still pending would show in
            // the two checks that follow.
            QApplication::processEvents();
            EXPECT_TRUE(afxtest::Widget(m_pDlg)->isVisible());
            EXPECT_TRUE(m_exitCodes.empty()) << "a failed export never ends the program";
        });
        m_modalsSeen.clear();
    }
}

TEST_F(ExportTest, AFailureHalfWaySaysWhichFilesAreWhole) {
    ThreeSections();
    // The first file ends well and the second fails after it has started. No script is given for
    // the third, which must not be begun.
    fakebass::Get().exportScripts = {{0, 2, BASS_OK}, {0, 2, BASS_ERROR_CREATE, ENOSPC}};
    Run([&] {
        Open();
        const std::string folder = Dir();
        ExpectMenu(ID_EXPORT_ALL);
        ExpectFile(folder);
        ExpectDialog();
        // Two messages must come in this order: first the failure with its cause, then the account
        // of which files are whole. The file that failed is listed as not written, along with the
        // one never started.
        ExpectMessage("Failed to export to the file:\n" + folder +
                      "/Fake Music - 2 Death.flac\nThe disk is full.\nError code is: 33");
        ExpectMessage("Written whole, in the folder " + folder +
                      ":\nFake Music - 1 Ambient.flac\n\nNot written:\n"
                      "Fake Music - 2 Death.flac\nFake Music - 3 Ambient #2.flac");
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 5000));
        EXPECT_EQ(fakebass::Get().exports.size(), 2u) << "no section is begun after a failure";
    });
}

// Before any folder is asked for: there is nothing to write into it.
TEST_F(ExportTest, AMusicWhoseSectionsCannotBeReadGetsTheMessage) {
    // Just reading the sections fails; loading the music still works, so Open() passes and the
    // menu item can be chosen.
    fakebass::Get().sectionsResult = FALSE;
    fakebass::Get().sectionsError = BASS_ERROR_FILEOPEN;
    fakebass::Get().sectionsSystemError = EACCES;
    Run([&] {
        Open();
        // No folder is queued between the menu and the message, because the sections are read
        // before the folder dialog would open. The system error EACCES is what turns into "No
        // permission to read it."
        ExpectMenu(ID_EXPORT_ALL);
        ExpectMessage("Failed to read the sections of the file:\n" + m_music +
                      "\nNo permission to read it.\nError code is: 2");
        RightClick(0);
        EXPECT_TRUE(WaitFor([&] { return Done(); }, 3000));
        EXPECT_TRUE(fakebass::Get().exports.empty());
    });
}
