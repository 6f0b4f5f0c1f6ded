// The tests' dialog template and the recording dialog class.
#include "testdialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QTest>

namespace {
// Supplies the dialogs that the framework's tests run: two templates, registered before main
// starts, the application object, and the parts of CTestDlg that record what reaches it. CTestDlg
// counts its OK, Cancel and destroy calls and lists its timer ticks, so a test can read afterwards
// what happened. The free functions at the end find a control's widget, work out where it should
// lie and wait for a condition while events are handled.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// WS_GROUP on the "&File" label ends the run of One, Two and Three, so these radio buttons exclude
// one another. Solo starts a group of its own and leaves them alone.
const DLGITEMTEMPLATEEX kTestItems[] = {
    {AfxControlClass::Button, IDC_BOX, "Box", 4, 4, 60, 52, kChild | BS_GROUPBOX, 0},
    {AfxControlClass::Button, IDC_ONE, "One", 8, 14, 50, 10, kChild | BS_AUTORADIOBUTTON, 0},
    {AfxControlClass::Button, IDC_TWO, "Two", 8, 26, 50, 10, kChild | BS_AUTORADIOBUTTON, 0},
    {AfxControlClass::Button, IDC_THREE, "Three", 8, 38, 50, 10,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Static, IDC_PREFIX, "&File", 70, 4, 60, 9, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, IDC_NOPREFIX, "A&B", 70, 15, 60, 10,
     kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_GROUP, WS_EX_STATICEDGE},
    {AfxControlClass::Button, IDC_GO, "&Go", 70, 28, 40, 14,
     kChild | BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 0},
    {AfxControlClass::Button, IDC_OFF, "Off", 112, 28, 30, 14,
     kChild | BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_NEXT, "Next", 144, 28, 30, 14,
     kChild | BS_PUSHBUTTON | WS_TABSTOP, 0},
    {AfxControlClass::Button, IDC_CHECK, "Check", 70, 46, 50, 10,
     kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 0},
    {AfxControlClass::Button, IDC_SOLO, "Solo", 130, 46, 40, 10,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP, 0},
};

constexpr DWORD kDialogStyle =
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
} // namespace

const DLGTEMPLATEEX kTestTemplate = {
    kDialogStyle,
    WS_EX_APPWINDOW,
    0,
    0,
    180,
    62,
    "Test Dialog",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kTestItems,
    int(std::size(kTestItems)),
};

namespace {
// Pairs of labels whose drawings the label test compares; all of one size at one place.
const DLGITEMTEMPLATEEX kLabelItems[] = {
    {AfxControlClass::Static, 1, "&Wx", 4, 4, 80, 10, kChild | SS_LEFTNOWORDWRAP, 0},
    {AfxControlClass::Static, 2, "Wx", 4, 4, 80, 10, kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0},
    {AfxControlClass::Static, 3, "W&&x", 4, 4, 80, 10, kChild | SS_LEFTNOWORDWRAP, 0},
    {AfxControlClass::Static, 4, "W&x", 4, 4, 80, 10, kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0},
    {AfxControlClass::Static, 5, "<b>x</b>", 4, 4, 80, 10, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, 6, "x", 4, 4, 80, 10, kChild | SS_LEFT, 0},
};
} // namespace

// All six labels share one rectangle, so their drawings can be compared directly. "&&" stands for
// one ampersand and SS_NOPREFIX takes "&" as it is, so labels 3 and 4 both read "W&x".
const DLGTEMPLATEEX kLabelTemplate = {
    kDialogStyle,
    0,
    10,
    10,
    90,
    20,
    "Labels",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kLabelItems,
    int(std::size(kLabelItems)),
};

namespace {
// Registered as the program's resources are: from a static initialiser.
const bool kRegistered = [] {
    AfxRegisterDialogTemplate(IDD_TEST, &kTestTemplate);
    AfxRegisterDialogTemplate(IDD_LABELS, &kLabelTemplate);
    return true;
}();

// Defined after kRegistered: initialisers in one source file run in order, so the templates are
// registered before the application object is built.
CTestApp theApp;
} // namespace

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
ON_COMMAND(ID_HELP, OnHelp)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_BN_CLICKED(IDC_ONE, OnOne)
ON_BN_CLICKED(IDC_TWO, OnTwo)
ON_BN_CLICKED(IDC_THREE, OnThree)
ON_BN_CLICKED(IDC_GO, OnGo)
ON_BN_CLICKED(IDC_OFF, OnOff)
ON_BN_CLICKED(IDC_NEXT, OnNext)
ON_BN_CLICKED(IDC_CHECK, OnCheck)
ON_BN_CLICKED(IDC_SOLO, OnSolo)
ON_WM_TIMER()
ON_WM_DESTROY()
END_MESSAGE_MAP()

void CTestDlg::OnOK() {
    // Counted before the base class ends the dialog.
    ++okCalls;
    CDialog::OnOK();
}

void CTestDlg::OnCancel() {
    ++cancelCalls;
    CDialog::OnCancel();
}

void CTestDlg::OnTimer(UINT_PTR nIDEvent) {
    ticks.push_back(nIDEvent);
}

void CTestDlg::OnDestroy() {
    ++destroyCalls;
    // Looked up before the base class handles the message, to record whether the controls still
    // have their widgets at that moment.
    controlsAtDestroy = GetDlgItem(IDC_GO) && afxtest::Widget(GetDlgItem(IDC_GO));
    CWnd::OnDestroy();
}

QWidget* Control(const CWnd& dlg, int id) {
    return afxtest::Widget(dlg.GetDlgItem(id));
}

// Turns dialog units into pixels: a quarter of the average letter width across, an eighth of the
// font height down. The average is the width of 52 letters over 52, rounded: 338 gives 13, then 14
// / 2 = 7, and an x of 4 becomes 7 pixels. The dialog must already have its final font.
QRect ExpectedPixels(const QWidget* dialog, int x, int y, int cx, int cy) {
    QFontMetrics metrics(dialog->font());
    int width = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int bx = (width / 26 + 1) / 2;
    int by = metrics.height();
    return QRect(MulDiv(x, bx, 4), MulDiv(y, by, 8), MulDiv(cx, bx, 4), MulDiv(cy, by, 8));
}

bool WaitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done()) {
        // The condition is tested before the deadline, so it gets a last chance after the final
        // pause.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // spinning.
        QTest::qSleep(5);
    }
    return true;
}
