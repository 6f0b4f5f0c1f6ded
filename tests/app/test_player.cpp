// The player's dialog driven by real clicks and keys, against a recording stand-in of the
// music library.
#include "player_fixture.h"

#include "fake_bassmod.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

using fakebass::Calls;
using Strings = std::vector<std::string>;

namespace {

// The position here is the index used for the sections and marks arrays in Controls, so both need
// six places. It follows neither the playing order nor the buttons: Ambient #2 stands before Death
// here, but its order number is 2 and Death's is 1.
const int kSectionIds[] = {IDC_AMBIENT, IDC_AMBIENT2,     IDC_DEATH,
                           IDC_COMBAT,  IDC_CONVERSATION, IDC_OUTRO};

// Load flags as the recorded call text shows them. The two differ by 256, which is what the Reset
// Notes box adds when checked; the 4 is in both.
const char kLoadFlagsReset[] = "260";
const char kLoadFlagsNoReset[] = "4";

// Builds the text the recording library is expected to log for a load. The comparison is on whole
// strings, so a change in spacing or argument order on either side breaks every test that opens a
// file.
std::string LoadCall(const std::string& path, const char* flags) {
    return "MusicLoad(FALSE," + path + ",0,0," + flags + ")";
}

// The width in pixels from the first to the last column in which a label, as it paints
// itself, has ink: pixels well away from its background.
int InkWidth(QLabel* label) {
    // The label is rendered into an image, so what gets measured is the painted result and not the
    // stored text.
    const QImage image = label->grab().toImage();
    const QColor background = label->palette().color(label->backgroundRole());
    const QRect area = label->contentsRect();
    // Adds up the distances of the three colour channels. On a background of 240,240,240 a pixel
    // of 200,200,200 scores 120 and counts as ink, while 210,210,210 scores 90 and does not, which
    // leaves faint edge smoothing out.
    auto isInk = [&](const QColor& c) {
        return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                   std::abs(c.blue() - background.blue()) >
               96;
    };
    // -1 means that no inked column has been found yet; it cannot be 0, because column 0 may
    // itself hold ink.
    int first = -1, last = -1;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (isInk(image.pixelColor(x, y))) {
                if (first < 0)
                    first = x;
                last = x;
                // One inked pixel settles a column, so the rest of its rows need no look.
                break;
            }
        }
    }
    // Both end columns count, hence the 1: ink from column 3 to column 10 is 8 pixels wide. A
    // blank label gives 0, which the caller treats as nothing drawn.
    return first < 0 ? 0 : last - first + 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and the end

TEST_F(PlayerTest, StartsInTheEmptyStateWithFocusOnOpen) {
    Run([&] {
        struct Row {
            int id;
            bool enabled;
            bool checked;
            const char* text;
        };
        const Row rows[] = {
            {IDC_AMBIENT, false, false, "Ambient"},
            {IDC_AMBIENT2, false, false, "Ambient #2"},
            {IDC_DEATH, false, false, "Death"},
            {IDC_COMBAT, false, false, "Combat"},
            {IDC_CONVERSATION, false, false, "Conversation"},
            {IDC_OUTRO, false, false, "Outro"},
            {IDC_OPEN, true, false, "Open UMX..."},
            {IDC_PAUSE, false, false, "Pause"},
            {IDC_PLAY, false, false, "Play"},
            {IDC_STOP, false, false, "Stop"},
            {IDC_RESET_NOTES, true, true, "Reset Notes"},
            {IDC_FILE_NAME, true, false, "Not Opened"},
            {IDC_MUSIC_NAME, true, false, "Not Opened"},
            {IDC_MUSIC_POS, true, false, "Not Opened"},
            {IDC_DEVICE, true, false, "Fake Output Device"},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.text);
            EXPECT_EQ(Enabled(r.id), r.enabled);
            // Labels have no check state, so only buttons are asked for one.
            bool isLabel = r.id == IDC_FILE_NAME || r.id == IDC_MUSIC_NAME ||
                           r.id == IDC_MUSIC_POS || r.id == IDC_DEVICE;
            if (!isLabel) {
                EXPECT_EQ(Checked(r.id), r.checked);
            }
            EXPECT_EQ(Text(r.id), r.text);
        }
        QWidget* dialog = afxtest::Widget(m_pDlg);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowTitle().toStdString(), "Tunvane");
        // EnterOnOpenClicksIt sends Return without moving the focus first, so it depends on this
        // starting point.
        EXPECT_EQ(QApplication::focusWidget(), Widget(IDC_OPEN));
        // No click on "Reset Notes" happened: its notice would have been an unexpected box.
        EXPECT_EQ(Calls(), (Strings{"Init(-1,44100,0)", "GetDeviceDescription(0)",
                                    "GetDeviceDescription(0)"}));
    });
}

TEST_F(PlayerTest, MissingDeviceDescriptionIsReportedAndShown) {
    // Set before Run, because the description is asked for while the dialog starts up.
    fakebass::Get().description = nullptr;
    ExpectMessage("Failed to get device description");
    // The callback runs while the box is open, which is the one moment when its order relative to
    // the window can be seen.
    WhileModal([&](const afxtest::ModalInfo& info) {
        EXPECT_EQ(info.caption, AfxGetApp()->m_pszAppName);
        EXPECT_FALSE(afxtest::Widget(m_pDlg)->isVisible()) << "the box comes before the window";
    });
    Run([&] {
        EXPECT_EQ(Text(IDC_DEVICE), "Failed to get device description");
        // The program works as usual.
        ExpectFile(MakeFile("a.umx"));
        Click(IDC_OPEN);
        // Pause becomes enabled when an open has started the music, so this proves that the whole
        // open went through.
        EXPECT_TRUE(Enabled(IDC_PAUSE));
    });
}

TEST_F(PlayerTest, EveryWayOfClosingEndsWithCodeZeroAfterFreeingTheLibrary) {
    struct Way {
        const char* name;
        std::function<void(PlayerTest&)> close;
    };
    const Way ways[] = {
        {"Escape", [](PlayerTest& t) { t.Key(Qt::Key_Escape); }},
        {"close box", [](PlayerTest& t) { afxtest::Widget(t.m_pDlg)->close(); }},
        {"Alt+F4", [](PlayerTest& t) { t.Key(Qt::Key_F4, Qt::AltModifier); }},
        {"Enter on Reset Notes",
         [](PlayerTest& t) {
             // With the focus away from Open, Return closes the dialog instead of clicking. Had it
             // clicked this box, the notice about reopening would have come up unexpected.
             t.Widget(IDC_RESET_NOTES)->setFocus();
             t.Key(Qt::Key_Return);
         }},
        {"Enter on a section button",
         [](PlayerTest& t) {
             // Combat is enabled here because a file was opened first. A click on it would have
             // logged MusicSetPosition(3) and MusicPlay, which the exact list of calls below would
             // not accept.
             t.Widget(IDC_COMBAT)->setFocus();
             t.Key(Qt::Key_Return);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way of closing needs a fresh library and an empty list of exit codes; otherwise the
        // second round would compare {0, 0} with {0}.
        fakebass::Reset();
        m_exitCodes.clear();
        std::string file = MakeFile("m.umx");
        Run([&] {
            ExpectFile(file);
            Click(IDC_OPEN);
            // Drops the calls made by start-up and by the open, so that only those made by closing
            // are compared.
            fakebass::Clear();
            way.close(*this);
        });
        // Comparing the whole vector also proves that the exit ran once: a second one would add
        // another 0.
        EXPECT_EQ(m_exitCodes, std::vector<UINT>{0});
        EXPECT_EQ(Calls(), (Strings{"MusicStop", "MusicFree", "Free"}));
    }
}

TEST_F(PlayerTest, EnterOnOpenClicksIt) {
    Run([&] {
        ExpectFileCancel();
        Key(Qt::Key_Return);
        // No exit code means that Return went to the focused Open button and did not close the
        // dialog, as it does from Reset Notes or a section button.
        EXPECT_TRUE(m_exitCodes.empty());
        EXPECT_TRUE(afxtest::Widget(m_pDlg)->isVisible());
    });
}

TEST_F(PlayerTest, F1AsksForHelpAndGoesOnWhenThereIsNone) {
    std::string asked;
    DWORD context = 0;
    // The launcher stores what it was asked for and returns false, which drives the dialog into
    // its failure message. The stored values are checked after Run.
    afxtest::SetHelpLauncher([&](const std::string& path, DWORD ctx) {
        asked = path;
        context = ctx;
        return false;
    });
    Run([&] {
        ExpectMessage("Failed to launch help.");
        Key(Qt::Key_F1);
        EXPECT_TRUE(afxtest::Widget(m_pDlg)->isVisible());
        EXPECT_TRUE(m_exitCodes.empty());
    });
    // Only the part after the last slash is compared, since the directory depends on where the
    // program lies. Without a slash, rfind returns npos, adding 1 wraps to 0, and the whole string
    // is compared.
    EXPECT_EQ(asked.substr(asked.rfind('/') + 1), std::string(AfxGetApp()->m_pszAppName) + ".HLP");
    EXPECT_EQ(context, DWORD(0x20000 + 102));
}

TEST_F(PlayerTest, TimerKeepsTickingWhileAMessageBoxIsOpen) {
    Run([&] {
        ExpectMessage("Changes will be applied when you reopen the UMX file.");
        // Set up before the click, because the click does not return until the message box has
        // closed.
        WhileModal([&](const afxtest::ModalInfo&) {
            int before = fakebass::Get().pollCount;
            QTest::qWait(450);
            // Only a lower bound, so a slow machine that misses some ticks in the 450 ms still
            // passes.
            EXPECT_GE(fakebass::Get().pollCount - before, 2);
            // The main window takes no input meanwhile.
            fakebass::Clear();
            // No file answer has been queued for this click: it must be swallowed by the open box
            // and never reach the Open button.
            Click(IDC_OPEN);
            EXPECT_TRUE(Calls().empty());
        });
        Click(IDC_RESET_NOTES);
    });
}

TEST_F(PlayerTest, LibraryThatCannotStartEndsWithItsMessageAndNoWindow) {
    // Without the hook the exit really ends the process. EXPECT_EXIT runs its statement in a child
    // process, so the test program itself goes on.
    afxtest::SetExitProcessHook(nullptr);
    fakebass::Get().initResult = FALSE;
    EXPECT_EXIT(
        {
            ExpectMessage("Failed to initalize BASSMOD");
            WhileModal([&](const afxtest::ModalInfo&) {
                // Long enough for three ticks of a position timer, were one running.
                QTest::qWait(350);
                // Printed and not checked with EXPECT, because a failed expectation in the child
                // process would not reach the parent. The parent sees just the exit code and the
                // text on stderr.
                fprintf(stderr, "window visible: %d, polls: %d\n",
                        afxtest::Widget(m_pDlg)->isVisible() ? 1 : 0, fakebass::Get().pollCount);
            });
            Run([] { fprintf(stderr, "the dialog ran\n"); });
        },
        ::testing::ExitedWithCode(1), "window visible: 0, polls: 0\n");
}

TEST_F(PlayerTest, EscapeEndsTheRealProcessWithCodeZero) {
    afxtest::SetExitProcessHook(nullptr);
    // The empty pattern accepts whatever the child prints, so the exit code alone decides.
    EXPECT_EXIT(Run([&] { Key(Qt::Key_Escape); }), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(PlayerTest, OpenStopsFreesLoadsAndPlaysInOrder) {
    std::string file = MakeFile("music.umx");
    std::string labelAtLoad, nameAtPlay;
    // The two hooks read the labels at the very moment of the library call. They pin down an order
    // that the list of calls cannot show: the path is displayed before the load, and the music's
    // name after the play.
    fakebass::Get().onLoad = [&] { labelAtLoad = Text(IDC_FILE_NAME); };
    fakebass::Get().onPlay = [&] { nameAtPlay = Text(IDC_MUSIC_NAME); };
    Run([&] {
        fakebass::Clear();
        ExpectFile(file);
        WhileModal([&](const afxtest::ModalInfo& info) { EXPECT_EQ(info.owner, m_pDlg); });
        Click(IDC_OPEN);
        // Stop and free come first even with nothing loaded.
        EXPECT_EQ(Calls(), (Strings{"MusicStop", "MusicFree", LoadCall(file, kLoadFlagsReset),
                                    "MusicSetPositionScaler(10)", "MusicPlay", "MusicGetName"}));
        EXPECT_EQ(labelAtLoad, file);
        EXPECT_EQ(nameAtPlay, "Not Opened");
        EXPECT_EQ(Text(IDC_FILE_NAME), file);
        EXPECT_EQ(Text(IDC_MUSIC_NAME), "Fake Music");

        // Reopening the playing file restarts it under the check box's present state.
        fakebass::Clear();
        ExpectMessage("Changes will be applied when you reopen the UMX file.");
        Click(IDC_RESET_NOTES);
        // Moves the check mark from Ambient to Combat, so that the marks checked after the reopen
        // prove it was moved back and did not simply stay.
        Click(IDC_COMBAT);
        ExpectFile(file);
        // Drops the calls that the click on Combat made, leaving those of the second open.
        fakebass::Clear();
        Click(IDC_OPEN);
        // Same calls as the first open, but the flags are now 4 where they were 260, because the
        // box was unchecked in between.
        EXPECT_EQ(Calls(), (Strings{"MusicStop", "MusicFree", LoadCall(file, kLoadFlagsNoReset),
                                    "MusicSetPositionScaler(10)", "MusicPlay", "MusicGetName"}));
        EXPECT_TRUE(Checked(IDC_AMBIENT));
        EXPECT_FALSE(Checked(IDC_COMBAT));
    });
}

TEST_F(PlayerTest, ResetNotesTogglesOnlyTheNextLoadsFlags) {
    std::string file = MakeFile("music.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        fakebass::Clear();
        // Two clicks take the box from checked to unchecked and back. Each one brings up its own
        // notice, so each needs its own expected message.
        for (int i = 0; i < 2; ++i) {
            ExpectMessage("Changes will be applied when you reopen the UMX file.");
            Click(IDC_RESET_NOTES);
        }
        EXPECT_TRUE(Calls().empty()) << "the playing music is not touched";
        EXPECT_TRUE(Checked(IDC_RESET_NOTES));
        ExpectFile(file);
        Click(IDC_OPEN);
        EXPECT_EQ(Calls(), (Strings{"MusicStop", "MusicFree", LoadCall(file, kLoadFlagsReset),
                                    "MusicSetPositionScaler(10)", "MusicPlay", "MusicGetName"}));
    });
}

TEST_F(PlayerTest, TextsFromTheFileShowAsTyped) {
    // The name label has no prefix: an ampersand shows; markup stays text.
    fakebass::Get().name = "Rock & <b>Roll</b>";
    std::string file = MakeFile("a&b <i>x.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        EXPECT_EQ(Text(IDC_MUSIC_NAME), "Rock & <b>Roll</b>");
        // This compares the stored text, which keeps the ampersand. The file label's painting
        // treats it as a prefix mark, as LabelsDrawAmpersandsAsTheTemplateSays checks in pixels.
        EXPECT_EQ(Text(IDC_FILE_NAME), file);
    });
}

TEST_F(PlayerTest, EmptyNameLeavesTheNameLabelEmpty) {
    fakebass::Get().name = "";
    Run([&] {
        ExpectFile(MakeFile("a.umx"));
        Click(IDC_OPEN);
        // An empty name replaces the initial "Not Opened"; it is not taken for a missing one.
        EXPECT_EQ(Text(IDC_MUSIC_NAME), "");
    });
}

TEST_F(PlayerTest, FailedLoadShowsTheCodeWithTheNewPathThenEndsWithCodeOne) {
    afxtest::SetExitProcessHook(nullptr);
    // The load fails and the library reports BASS_ERROR_FILEOPEN, whose value is the 2 in the
    // expected message.
    fakebass::Get().loadResult = FALSE;
    fakebass::Get().loadError = BASS_ERROR_FILEOPEN;
    std::string file = MakeFile("broken.umx");
    // The label and the calls are printed while the message box is open, since the process ends
    // after it. The pattern wants stop, free and load directly one after another, lets other lines
    // come in between, and ends with ErrorGetCode as the last call printed.
    EXPECT_EXIT(Run([&] {
                    ExpectFile(file);
                    ExpectMessage("Failed to open UMX file.\nError code is: 2");
                    WhileModal([&](const afxtest::ModalInfo&) {
                        fprintf(stderr, "label: %s\n", Text(IDC_FILE_NAME).c_str());
                        for (const std::string& c : Calls())
                            fprintf(stderr, "call: %s\n", c.c_str());
                    });
                    Click(IDC_OPEN);
                }),
                ::testing::ExitedWithCode(1),
                "label: .*broken.umx\n(.|\n)*call: MusicStop\ncall: MusicFree\ncall: MusicLoad"
                "(.|\n)*call: ErrorGetCode\n$");
}

TEST_F(PlayerTest, RowsReadRightWhenASectionStartsAMusicThatPlayDidNot) {
    // The load resets the library's scaler; Play fails (an output lost); a section button,
    // still enabled from the music before, then starts the new music.
    fakebass::Get().scaledPosition = true;
    std::string file = MakeFile("music.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        // The second load succeeds but its play fails. That leaves the section buttons as they
        // were, enabled, while Pause and Stop are off.
        fakebass::Get().playResult = FALSE;
        ExpectFile(file);
        Click(IDC_OPEN);
        ASSERT_FALSE(Enabled(IDC_STOP)) << "the second open must not start the music";
        ASSERT_TRUE(Enabled(IDC_COMBAT));
        fakebass::Get().playResult = TRUE;
        Click(IDC_COMBAT);
        fakebass::Get().row = 7;
        // Sends the tick directly, so the label is up to date when the call returns and there is
        // no need to wait for the real timer.
        m_pDlg->SendMessage(WM_TIMER, IDT_POSITION);
        // With a scaler of 10, row 7 is reported as 70 in the high word: 70 * 65536 + 3 = 4587523,
        // and 70 / 10 gives 7 again. Unscaled, the high word would be 7 and the row would read 0.
        // Order 3 is Combat's.
        EXPECT_EQ(Text(IDC_MUSIC_POS), "Position: 4587523, Row: 7, Order: 3");
    });
}

// How a label draws an ampersand, seen in its pixels rather than in its stored text: the
// labels with the prefix rule hide "&" as the mark of the next character ("&&" shows one),
// the name and position labels show every one.
TEST_F(PlayerTest, LabelsDrawAmpersandsAsTheTemplateSays) {
    struct Row {
        int id;
        const char* name;
        bool showsEvery;
    };
    const Row rows[] = {
        {IDC_FILE_NAME, "file", false},
        {IDC_DEVICE, "device", false},
        {IDC_MUSIC_NAME, "name", true},
        {IDC_MUSIC_POS, "position", true},
    };
    // Under the prefix rule each pair draws one ampersand, so eight typed ones show as four.
    // Without the rule all eight are drawn.
    const QString text = QStringLiteral("&&&&&&&&");
    Run([&] {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            m_pDlg->GetDlgItem(r.id)->SetWindowText(text.toUtf8().constData());
            auto* label = qobject_cast<QLabel*>(Widget(r.id));
            ASSERT_NE(label, nullptr);
            const int ink = InkWidth(label);
            ASSERT_GT(ink, 0) << "nothing drawn";
            // Eight ampersands drawn, or four: the ink's width tells them apart.
            const QFontMetrics metrics(label->font());
            const int eight = metrics.horizontalAdvance(text);
            const int four = metrics.horizontalAdvance(text.left(4));
            // Ink is a little narrower than the font's advance width, so the test uses the
            // midpoint and not an exact width. If an ampersand advances 10 pixels, eight take 80
            // and four take 40, and anything over 60 counts as eight.
            EXPECT_EQ(ink > (eight + four) / 2, r.showsEvery)
                << "ink " << ink << " px; eight ampersands " << eight << ", four " << four;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The control model: every event, from every set in which it can happen

namespace {

// The four combinations of enabled buttons. Playing has Pause, Stop and the sections; Held has
// Play alone; SectionsOnly has just the sections; Empty has none of these.
enum class Set { Empty, Playing, Held, SectionsOnly };
// What the user does together with how it turns out. OpenStarts loads and plays, OpenLoadsOnly
// loads but its play fails, and OpenCancelled leaves the file dialog without a choice.
enum class Event { OpenStarts, OpenLoadsOnly, OpenCancelled, Play, Pause, Stop, Section, Reset };
// Unscoped so that the table can say plain Off, On and Same. Same means as before the event,
// whatever that was.
enum Tri { Off, On, Same };
// Which sections are checked after the event. Scoped, so that its Same does not clash with the one
// in Tri.
enum class Marks { Same, None, AmbientOnly, ClickedOnly };

// The load of the test's file, with "Reset Notes" checked as it is in every set.
const char kLoad[] = "<load>";

// What an event does, regardless of the set it starts from: where the outcome depends on the
// start, the row says Same.
struct EventRow {
    Event event;
    Tri play, pause, stop, sections;
    Marks marks;
    Strings calls; // the music library calls the event makes, in order
};

// One row for each event. As an example of Same, a cancelled open turns Play, Pause and Stop off
// and leaves the sections: from Playing they stay on, giving SectionsOnly, and from Held they stay
// off, giving Empty. A section click changes no enabled state, so from SectionsOnly Pause and Stop
// remain off.
const EventRow kEventTable[] = {
    {Event::OpenStarts,
     Off,
     On,
     On,
     On,
     Marks::AmbientOnly,
     {"MusicStop", "MusicFree", kLoad, "MusicSetPositionScaler(10)", "MusicPlay", "MusicGetName"}},
    {Event::OpenLoadsOnly,
     Off,
     Off,
     Off,
     Same,
     Marks::None,
     {"MusicStop", "MusicFree", kLoad, "MusicSetPositionScaler(10)", "MusicPlay"}},
    // A cancelled dialog leaves the music alone: no Stop, no Free.
    {Event::OpenCancelled, Off, Off, Off, Same, Marks::None, {}},
    {Event::Play, Off, On, On, On, Marks::Same, {"MusicPlay"}},
    {Event::Pause, On, Off, Off, Off, Marks::Same, {"MusicPause"}},
    {Event::Stop, On, Off, Off, Off, Marks::Same, {"MusicStop"}},
    {Event::Section,
     Same,
     Same,
     Same,
     Same,
     Marks::ClickedOnly,
     {"MusicStop", "MusicSetPosition(1)", "MusicPlay"}},
    {Event::Reset, Same, Same, Same, Same, Marks::Same, {}},
};

struct Transition {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    Set from;
    Event event;
    Set to;
};

// Pairs whose button is disabled in the starting set are absent, such as Play from Playing or a
// section from Held; DisabledControlsSendNoClicks deals with those.
const Transition kTransitions[] = {
    {"EmptyOpenStarts", Set::Empty, Event::OpenStarts, Set::Playing},
    {"EmptyOpenLoadsOnly", Set::Empty, Event::OpenLoadsOnly, Set::Empty},
    {"EmptyOpenCancelled", Set::Empty, Event::OpenCancelled, Set::Empty},
    {"EmptyReset", Set::Empty, Event::Reset, Set::Empty},
    {"PlayingOpenStarts", Set::Playing, Event::OpenStarts, Set::Playing},
    {"PlayingOpenLoadsOnly", Set::Playing, Event::OpenLoadsOnly, Set::SectionsOnly},
    {"PlayingOpenCancelled", Set::Playing, Event::OpenCancelled, Set::SectionsOnly},
    {"PlayingPause", Set::Playing, Event::Pause, Set::Held},
    {"PlayingStop", Set::Playing, Event::Stop, Set::Held},
    {"PlayingSection", Set::Playing, Event::Section, Set::Playing},
    {"PlayingReset", Set::Playing, Event::Reset, Set::Playing},
    {"HeldOpenStarts", Set::Held, Event::OpenStarts, Set::Playing},
    {"HeldOpenLoadsOnly", Set::Held, Event::OpenLoadsOnly, Set::Empty},
    {"HeldOpenCancelled", Set::Held, Event::OpenCancelled, Set::Empty},
    {"HeldPlay", Set::Held, Event::Play, Set::Playing},
    {"HeldReset", Set::Held, Event::Reset, Set::Held},
    {"SectionsOnlyOpenStarts", Set::SectionsOnly, Event::OpenStarts, Set::Playing},
    {"SectionsOnlyOpenLoadsOnly", Set::SectionsOnly, Event::OpenLoadsOnly, Set::SectionsOnly},
    {"SectionsOnlyOpenCancelled", Set::SectionsOnly, Event::OpenCancelled, Set::SectionsOnly},
    {"SectionsOnlySection", Set::SectionsOnly, Event::Section, Set::SectionsOnly},
    {"SectionsOnlyReset", Set::SectionsOnly, Event::Reset, Set::SectionsOnly},
};

// A copy of the control states at one moment. The arrays are indexed like kSectionIds.
struct Controls {
    bool play, pause, stop;
    bool sections[6];
    bool marks[6];
};

} // namespace

// Each transition is one test: Enter clicks the way into the starting set, Apply performs the
// event, and Snapshots taken before and after are compared with the event's row. Classify then
// names the resulting set from the enabled states.
class ControlModelTest : public PlayerTest, public ::testing::WithParamInterface<Transition> {
protected:
    Controls Snapshot() const {
        Controls c{Enabled(IDC_PLAY), Enabled(IDC_PAUSE), Enabled(IDC_STOP), {}, {}};
        for (int i = 0; i < 6; ++i) {
            c.sections[i] = Enabled(kSectionIds[i]);
            c.marks[i] = Checked(kSectionIds[i]);
        }
        return c;
    }

    static bool AllSections(const Controls& c, bool enabled) {
        for (bool s : c.sections)
            if (s != enabled)
                return false;
        return true;
    }

    // Derives the set from the enabled states alone; check marks play no part. Its expectations do
    // not stop the test, so a strange combination is reported and the function still returns a
    // value.
    static Set Classify(const Controls& c) {
        EXPECT_EQ(c.pause, c.stop);
        EXPECT_TRUE(AllSections(c, true) || AllSections(c, false)) << "sections move together";
        // One section can stand for all six, as the check above fails when they differ.
        bool sections = c.sections[0];
        if (c.play && !c.pause && !sections)
            return Set::Held;
        if (!c.play && c.pause && sections)
            return Set::Playing;
        if (!c.play && !c.pause && sections)
            return Set::SectionsOnly;
        // Reached for the Empty set, but also for unknown combinations such as Play and Pause both
        // enabled; the expectation tells the two apart.
        EXPECT_TRUE(!c.play && !c.pause && !sections) << "not one of the four sets";
        return Set::Empty;
    }

    // Brings the window into a set, with a check mark that tells "same" from "cleared".
    void Enter(Set set) {
        switch (set) {
        case Set::Empty:
            // The dialog starts out empty, so nothing has to be done. This holds just for a dialog
            // in which nothing has been clicked yet.
            break;
        case Set::Playing:
            ExpectFile(m_file);
            Click(IDC_OPEN);
            // Opening checks Ambient. Moving the mark to Combat makes an event that keeps the
            // marks differ from one that sets Ambient or clears them.
            Click(IDC_COMBAT);
            break;
        case Set::Held:
            // Goes through Playing, because Pause is enabled there. Pausing keeps Combat's mark.
            Enter(Set::Playing);
            Click(IDC_PAUSE);
            break;
        case Set::SectionsOnly:
            Enter(Set::Playing);
            ExpectFileCancel();
            Click(IDC_OPEN);
            // The cancelled open cleared the marks, so a section is clicked to have one again. In
            // this set a section click leaves the enabled states alone.
            Click(IDC_OUTRO);
            break;
        }
        // The enums are cast so that a failure prints numbers. A failed assertion leaves only this
        // function, not the test that called it.
        ASSERT_EQ(int(Classify(Snapshot())), int(set));
    }

    void Apply(Event event) {
        switch (event) {
        case Event::OpenStarts:
            ExpectFile(m_file);
            Click(IDC_OPEN);
            break;
        case Event::OpenLoadsOnly:
            // Switched off here and not earlier, since Enter needs a play that works to reach the
            // other sets.
            fakebass::Get().playResult = FALSE;
            ExpectFile(m_file);
            Click(IDC_OPEN);
            break;
        case Event::OpenCancelled:
            ExpectFileCancel();
            Click(IDC_OPEN);
            break;
        case Event::Play:
            Click(IDC_PLAY);
            break;
        case Event::Pause:
            Click(IDC_PAUSE);
            break;
        case Event::Stop:
            Click(IDC_STOP);
            break;
        case Event::Section:
            // Death is not checked by any path through Enter, so its mark must visibly move. Its
            // order is 1, which the table's MusicSetPosition(1) relies on.
            Click(IDC_DEATH);
            break;
        case Event::Reset:
            ExpectMessage("Changes will be applied when you reopen the UMX file.");
            Click(IDC_RESET_NOTES);
            break;
        }
    }

    // Must be set before Enter or Apply is called, as both hand it to the file dialog.
    std::string m_file;
};

TEST_P(ControlModelTest, EventLeavesTheControlsAsTheTableSays) {
    const Transition& t = GetParam();
    const EventRow* row = nullptr;
    for (const EventRow& r : kEventTable)
        if (r.event == t.event)
            row = &r;
    // Stops the test when an event has no row in the table, before the pointer is used.
    ASSERT_NE(row, nullptr);
    m_file = MakeFile("music.umx");

    Run([&] {
        Enter(t.from);
        Controls before = Snapshot();
        // Forgets the calls that led into the starting set.
        fakebass::Clear();
        Apply(t.event);
        Controls after = Snapshot();

        // A copy, because the table is shared by all the tests. The load entry in it is replaced
        // by the real call, whose path is known only now.
        Strings calls = row->calls;
        for (std::string& call : calls)
            if (call == kLoad)
                call = LoadCall(m_file, kLoadFlagsReset);
        EXPECT_EQ(Calls(), calls);

        // Off and On ignore the earlier state, Same returns it: a button that was enabled gives
        // true for Same and false for Off.
        auto expect = [](Tri tri, bool was) { return tri == Same ? was : tri == On; };
        EXPECT_EQ(after.play, expect(row->play, before.play));
        EXPECT_EQ(after.pause, expect(row->pause, before.pause));
        EXPECT_EQ(after.stop, expect(row->stop, before.stop));
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(kSectionIds[i]);
            EXPECT_EQ(after.sections[i], expect(row->sections, before.sections[i]));
            bool mark = before.marks[i];
            switch (row->marks) {
            case Marks::Same:
                break;
            case Marks::None:
                mark = false;
                break;
            case Marks::AmbientOnly:
                mark = kSectionIds[i] == IDC_AMBIENT;
                break;
            case Marks::ClickedOnly:
                // Has to be the section that Apply clicks.
                mark = kSectionIds[i] == IDC_DEATH;
                break;
            }
            EXPECT_EQ(after.marks[i], mark);
        }
        // The target set is written down apart from the event's row, so this also catches a row
        // and a transition that disagree.
        EXPECT_EQ(int(Classify(after)), int(t.to));
        // Open and Reset Notes stay usable in every set.
        EXPECT_TRUE(Enabled(IDC_OPEN));
        EXPECT_TRUE(Enabled(IDC_RESET_NOTES));
    });
}

INSTANTIATE_TEST_SUITE_P(AllEvents, ControlModelTest, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, DisabledControlsSendNoClicks) {
    std::string file = MakeFile("music.umx");
    Run([&] {
        auto clickAllDisabled = [&] {
            fakebass::Clear();
            // Picks the buttons by their present state. All nine are clicked in the empty state,
            // Play alone while playing, and the other eight once the music is stopped.
            for (int id : {IDC_PLAY, IDC_PAUSE, IDC_STOP, IDC_AMBIENT, IDC_AMBIENT2, IDC_DEATH,
                           IDC_COMBAT, IDC_CONVERSATION, IDC_OUTRO})
                if (!Enabled(id))
                    Click(id);
            EXPECT_TRUE(Calls().empty());
        };
        clickAllDisabled(); // Empty
        ExpectFile(file);
        Click(IDC_OPEN);
        clickAllDisabled(); // Playing
        Click(IDC_STOP);
        clickAllDisabled(); // Held
    });
}

TEST_F(PlayerTest, TabVisitsTheEnabledTabStopsInTemplateOrder) {
    std::string file = MakeFile("music.umx");
    Run([&] {
        auto visits = [&] {
            // Tab moves the focus only within an active window, and becoming active can take a
            // moment.
            EXPECT_TRUE(QTest::qWaitForWindowActive(afxtest::Widget(m_pDlg), 2000));
            Widget(IDC_OPEN)->setFocus();
            std::vector<QWidget*> seen{QApplication::focusWidget()};
            // Five presses give six entries with the starting one, enough to go round the longest
            // ring of four stops and show where it wraps.
            for (int i = 0; i < 5; ++i) {
                Key(Qt::Key_Tab);
                seen.push_back(QApplication::focusWidget());
            }
            return seen;
        };
        QWidget* open = Widget(IDC_OPEN);
        QWidget* reset = Widget(IDC_RESET_NOTES);
        EXPECT_EQ(visits(), (std::vector<QWidget*>{open, reset, open, reset, open, reset}));
        ExpectFile(file);
        Click(IDC_OPEN);
        QWidget* pause = Widget(IDC_PAUSE);
        QWidget* stop = Widget(IDC_STOP);
        // The section buttons are enabled at this point and still are not visited, so they are not
        // tab stops.
        EXPECT_EQ(visits(), (std::vector<QWidget*>{open, pause, stop, reset, open, pause}));
        Click(IDC_PAUSE);
        QWidget* play = Widget(IDC_PLAY);
        // Pausing disables Pause and Stop and enables Play, which leaves a ring of three stops,
        // seen twice.
        EXPECT_EQ(visits(), (std::vector<QWidget*>{open, play, reset, open, play, reset}));
    });
}

// ---------------------------------------------------------------------------------------------
// Sections

TEST_F(PlayerTest, EachSectionRestartsItsOrderAndChecksOnlyItself) {
    struct Row {
        int id;
        int order;
    };
    // Orders follow the buttons from top to bottom: Death is 1, Ambient #2 is 2.
    const Row rows[] = {{IDC_AMBIENT, 0},      {IDC_DEATH, 1}, {IDC_AMBIENT2, 2}, {IDC_COMBAT, 3},
                        {IDC_CONVERSATION, 4}, {IDC_OUTRO, 5}, {IDC_OUTRO, 5}};
    std::string file = MakeFile("music.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        // Outro comes twice in a row: clicking the section that is already checked must restart it
        // and keep its mark, not toggle it off.
        for (const Row& r : rows) {
            SCOPED_TRACE(r.order);
            fakebass::Clear();
            Click(r.id);
            EXPECT_EQ(Calls(),
                      (Strings{"MusicStop", "MusicSetPosition(" + std::to_string(r.order) + ")",
                               "MusicPlay"}));
            for (int id : kSectionIds) {
                EXPECT_EQ(Checked(id), id == r.id);
                EXPECT_TRUE(Enabled(id));
            }
            EXPECT_FALSE(Enabled(IDC_PLAY));
            EXPECT_TRUE(Enabled(IDC_PAUSE));
            EXPECT_TRUE(Enabled(IDC_STOP));
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The readout

TEST_F(PlayerTest, ReadoutFormatsThePositionWord) {
    // The state and position word the library reports, and the text expected for them. The low 16
    // bits are the order, and the high 16 bits divided by 10 are the row.
    struct Row {
        DWORD active;
        DWORD word;
        const char* text;
    };
    // The whole word prints as a signed number, its halves as unsigned ones. For 160 << 16 | 3
    // that is 10485763, row 160 / 10 = 16, order 3; a high word of 19 gives row 1, as the division
    // drops the rest. With all bits set the position is -1, yet the row is 65535 / 10 = 6553. The
    // stopped row comes last and leaves the text that the check after the loop needs.
    const Row rows[] = {
        {BASS_ACTIVE_PLAYING, 0, "Position: 0, Row: 0, Order: 0"},
        {BASS_ACTIVE_PLAYING, (160u << 16) | 3, "Position: 10485763, Row: 16, Order: 3"},
        {BASS_ACTIVE_PLAYING, 19u << 16, "Position: 1245184, Row: 1, Order: 0"},
        {BASS_ACTIVE_PLAYING, 0xFFFFFFFFu, "Position: -1, Row: 6553, Order: 65535"},
        {BASS_ACTIVE_PLAYING, 0x8000FFFFu, "Position: -2147418113, Row: 3276, Order: 65535"},
        {BASS_ACTIVE_PAUSED, (50u << 16) | 2, "Position: 3276802, Row: 5, Order: 2"},
        {BASS_ACTIVE_STOPPED, 1234, "Not Opened"},
    };
    Run([&] {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.text);
            // Overrides the library's state, so no file has to be opened to get a readout.
            fakebass::Get().activeOverride = int(r.active);
            fakebass::Get().position = r.word;
            afxtest::ResetCounters();
            m_pDlg->SendMessage(WM_TIMER, IDT_POSITION);
            EXPECT_EQ(Text(IDC_MUSIC_POS), r.text);
            // The handler must also pass the tick on to the default processing, once per message.
            // The counter was reset just before, so earlier ticks do not count.
            EXPECT_EQ(afxtest::DefaultCount(WM_TIMER), 1);
        }
        // Another timer changes no label but still reaches the default processing.
        fakebass::Get().activeOverride = BASS_ACTIVE_PLAYING;
        fakebass::Get().position = 7;
        afxtest::ResetCounters();
        // If the handler ignored the timer's number, the label would now read position 7, row 0,
        // order 7.
        m_pDlg->SendMessage(WM_TIMER, IDT_POSITION + 1);
        EXPECT_EQ(Text(IDC_MUSIC_POS), "Not Opened");
        EXPECT_EQ(afxtest::DefaultCount(WM_TIMER), 1);
    });
}

TEST_F(PlayerTest, ReadoutFollowsTheTimer) {
    std::string file = MakeFile("music.umx");
    Run([&] {
        ExpectFile(file);
        Click(IDC_OPEN);
        // 30 * 65536 + 4 = 1966084, which reads as row 3 and order 4.
        fakebass::Get().position = (30u << 16) | 4;
        // No message is sent by hand here: the dialog's own timer has to update the label within a
        // second.
        EXPECT_TRUE(WaitFor(
            [&] { return Text(IDC_MUSIC_POS) == "Position: 1966084, Row: 3, Order: 4"; }, 1000));
        Click(IDC_STOP);
        // The label goes back at a tick after the stop, not necessarily during the click, hence
        // the wait.
        EXPECT_TRUE(WaitFor([&] { return Text(IDC_MUSIC_POS) == "Not Opened"; }, 1000));
    });
}
