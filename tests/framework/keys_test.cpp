// Keys of a dialog: the ones that end it, Enter on buttons and elsewhere, and F1's help.
#include "testdialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

namespace {

struct EndCase {
    const char* name;
    // The cases are built before any dialog exists, so the action gets the window as an argument
    // and finds the controls from it.
    std::function<void(QWidget* window)> act;
    INT_PTR result;
    int okCalls, cancelCalls;
    // GoogleTest finds this through the argument's type and prints the name of a failing case
    // instead of its raw bytes.
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class DialogEnds : public ::testing::TestWithParam<EndCase> {};

// One body serves all the cases. The empty click list shows that Enter on a check box or radio
// button ends the dialog without clicking that control first.
TEST_P(DialogEnds, GoesThroughTheMessageMap) {
    const EndCase& c = GetParam();
    CTestDlg dlg;
    INT_PTR result = afxtest::RunModal(dlg, [&] {
        QWidget* window = afxtest::Widget(&dlg);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        c.act(window);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dlg.okCalls, c.okCalls);
    EXPECT_EQ(dlg.cancelCalls, c.cancelCalls);
    EXPECT_TRUE(dlg.clicks.empty());
}

// The key goes to whichever widget has the focus, so the window must be active and a control
// focused before this is called.
void Key(Qt::Key key, Qt::KeyboardModifiers mods = {}) {
    QTest::keyClick(QApplication::focusWidget(), key, mods);
}

// Each name becomes part of a test's name, so it may hold only letters, digits and underscores.
// Key_Return is the main key and Key_Enter the one on the keypad, and both have to work.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogEnds,
    ::testing::Values(EndCase{"Escape", [](QWidget*) { Key(Qt::Key_Escape); }, IDCANCEL, 0, 1},
                      EndCase{"CloseBox", [](QWidget* w) { w->close(); }, IDCANCEL, 0, 1},
                      EndCase{"AltF4", [](QWidget*) { Key(Qt::Key_F4, Qt::AltModifier); }, IDCANCEL,
                              0, 1},
                      EndCase{"EnterOnCheckBox",
                              [](QWidget* w) {
                                  CWnd* dlg = afxtest::FromWidget(w);
                                  afxtest::Widget(dlg->GetDlgItem(IDC_CHECK))->setFocus();
                                  Key(Qt::Key_Return);
                              },
                              IDOK, 1, 0},
                      EndCase{"EnterOnRadio",
                              [](QWidget* w) {
                                  CWnd* dlg = afxtest::FromWidget(w);
                                  afxtest::Widget(dlg->GetDlgItem(IDC_ONE))->setFocus();
                                  Key(Qt::Key_Enter);
                              },
                              IDOK, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialogKeys, EnterOnAFocusedPushButtonClicksIt) {
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(afxtest::Widget(&dlg)));
        ASSERT_EQ(QApplication::focusWidget(), Control(dlg, IDC_GO));
        Key(Qt::Key_Return);
        // The focus is moved by hand so that the second click must come from the focused button
        // and not from a fixed default one.
        Control(dlg, IDC_NEXT)->setFocus();
        Key(Qt::Key_Enter);
        EXPECT_EQ(dlg.clicks, (std::vector<int>{IDC_GO, IDC_NEXT}));
        EXPECT_TRUE(afxtest::Widget(&dlg)->isVisible());
        EXPECT_EQ(dlg.okCalls, 0);
    });
}

// Only the last suffix is replaced: /opt/demo.bin gives /opt/demo.HLP, and a program without a
// suffix just gains one.
std::string ExpectedHelpFile() {
    QFileInfo exe(QCoreApplication::applicationFilePath());
    return (exe.absolutePath() + '/' + exe.completeBaseName() + ".HLP").toStdString();
}

struct HelpCall {
    std::string path;
    DWORD context = 0;
    int calls = 0;
};

TEST(DialogKeys, F1AsksTheAppForHelpOnTheMainDialog) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    HelpCall help;
    afxtest::SetHelpLauncher([&](const std::string& path, DWORD context) {
        // The whole record is replaced at each call, so the count is carried over from the old
        // one. Returning true reports that help has started.
        help = {path, context, help.calls + 1};
        return true;
    });
    int boxes = 0;
    // No box is expected, but one that did appear must be answered, or it would block the test
    // instead of failing it.
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        ++boxes;
        afxtest::Answer(info);
    });
    afxtest::RunModal(dlg, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(afxtest::Widget(&dlg)));
        Key(Qt::Key_F1, Qt::ShiftModifier); // not help
        EXPECT_EQ(help.calls, 0);
        Key(Qt::Key_F1);
    });
    // Both functions refer to local variables of this test and must not outlive it.
    afxtest::SetHelpLauncher(nullptr);
    afxtest::SetModalHandler(nullptr);
    EXPECT_EQ(help.calls, 1);
    EXPECT_EQ(help.path, ExpectedHelpFile());
    // The context is the dialog's template id added to the base for resources, so help opens at
    // the topic of this dialog.
    EXPECT_EQ(help.context, DWORD(HID_BASE_RESOURCE + IDD_TEST));
    EXPECT_EQ(boxes, 0);
    EXPECT_EQ(AfxGetApp()->m_pMainWnd, &dlg);
}

// A launcher that fails, and the desktop's own with no help file beside the executable.
TEST(DialogKeys, HelpThatCannotStartSaysSoAndTheDialogGoesOn) {
    // The second pass installs no launcher, so the default one runs and has to notice by itself
    // that the help file is missing. Both passes must end in the same message.
    for (bool fake : {true, false}) {
        SCOPED_TRACE(fake ? "failing launcher" : "no help file");
        CTestDlg dlg;
        AfxGetApp()->m_pMainWnd = &dlg;
        if (fake)
            afxtest::SetHelpLauncher([](const std::string&, DWORD) { return false; });
        std::vector<std::string> texts;
        afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
            texts.push_back(info.text);
            afxtest::Answer(info);
        });
        afxtest::RunModal(dlg, [&] {
            QWidget* window = afxtest::Widget(&dlg);
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            Key(Qt::Key_F1);
            EXPECT_TRUE(window->isVisible());
            // The loop goes on: the dialog still answers its buttons.
            ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == window; }));
            QTest::mouseClick(Control(dlg, IDC_GO), Qt::LeftButton);
            EXPECT_EQ(dlg.clicks, std::vector<int>{IDC_GO});
        });
        afxtest::SetHelpLauncher(nullptr);
        afxtest::SetModalHandler(nullptr);
        // Comparing the whole list also checks that the message appears exactly once.
        EXPECT_EQ(texts, std::vector<std::string>{"Failed to launch help."});
    }
}

} // namespace
