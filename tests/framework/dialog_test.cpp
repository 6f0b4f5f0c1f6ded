// Dialogs built from templates: controls, groups, focus, labels, the window and its messages.
#include "testdialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <string>

namespace {

enum class Kind { Push, Radio, Check, Group, Label };

// A qobject_cast gives null when the widget is of another class, so the pointer turned into bool
// is the answer. Check boxes and radio buttons do not derive from QPushButton, so no widget passes
// as two kinds, and a null widget is of no kind.
bool IsKind(QWidget* w, Kind kind) {
    switch (kind) {
    case Kind::Push:
        return qobject_cast<QPushButton*>(w);
    case Kind::Radio:
        return qobject_cast<QRadioButton*>(w);
    case Kind::Check:
        return qobject_cast<QCheckBox*>(w);
    case Kind::Group:
        return qobject_cast<QGroupBox*>(w);
    case Kind::Label:
        return qobject_cast<QLabel*>(w);
    }
    return false;
}

// Clicks where a user would: on the button's indicator, not on the empty end of its box.
void ClickButton(QWidget* w) {
    // The indicator sits at the left end, so x is fixed at 6 while y follows the height: a control
    // 20 pixels high is clicked at (6, 10).
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
}

TEST(DialogTemplate, BuildsEveryControlAsTheTemplateSays) {
    struct Row {
        int id;
        Kind kind;
        const char* text;
        bool enabled;
        bool tabStop;
        int group; // -1: not a radio button
    };
    // The order must be that of kTestTemplate.items, because the loop below uses one index for
    // both arrays. A control added to the template needs its row at the same place here, or the
    // loop reads the wrong row or runs past the end.
    const Row rows[] = {
        {IDC_BOX, Kind::Group, "Box", true, false, -1},
        {IDC_ONE, Kind::Radio, "One", true, false, 0},
        {IDC_TWO, Kind::Radio, "Two", true, false, 0},
        {IDC_THREE, Kind::Radio, "Three", false, false, 0},
        {IDC_PREFIX, Kind::Label, "&File", true, false, -1},
        {IDC_NOPREFIX, Kind::Label, "A&B", true, false, -1},
        {IDC_GO, Kind::Push, "&Go", true, true, -1},
        {IDC_OFF, Kind::Push, "Off", false, true, -1},
        {IDC_NEXT, Kind::Push, "Next", true, true, -1},
        {IDC_CHECK, Kind::Check, "Check", true, true, -1},
        {IDC_SOLO, Kind::Radio, "Solo", true, false, 1},
    };
    CTestDlg dlg;
    // The lambda runs while the dialog is up. A failing ASSERT inside it returns from the lambda
    // only, so code after RunModal still executes.
    afxtest::RunModal(dlg, [&] {
        QWidget* window = afxtest::Widget(&dlg);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->font().family(), "MS Sans Serif");
        EXPECT_EQ(window->font().pointSize(), 8);
        EXPECT_EQ(window->size(), ExpectedPixels(window, 0, 0, 180, 62).size());
        // Each slot takes the QButtonGroup of the first radio button seen with that group number,
        // and later buttons must match it. One fills slot 0, Two and Three are compared with it,
        // and Solo fills slot 1.
        QButtonGroup* groups[2] = {nullptr, nullptr};
        for (int i = 0; i < kTestTemplate.itemCount; ++i) {
            const Row& row = rows[i];
            const DLGITEMTEMPLATEEX& item = kTestTemplate.items[i];
            SCOPED_TRACE(row.text);
            CWnd* wnd = dlg.GetDlgItem(row.id);
            ASSERT_TRUE(wnd);
            QWidget* w = afxtest::Widget(wnd);
            ASSERT_TRUE(w);
            EXPECT_EQ(afxtest::FromWidget(w), wnd);
            EXPECT_EQ(w->parentWidget(), window) << "controls are siblings, also inside a box";
            EXPECT_TRUE(IsKind(w, row.kind));
            EXPECT_EQ(wnd->GetDlgCtrlID(), row.id);
            char text[64];
            wnd->GetWindowText(text, sizeof text);
            EXPECT_STREQ(text, row.text);
            EXPECT_EQ(w->geometry(), ExpectedPixels(window, item.x, item.y, item.cx, item.cy));
            EXPECT_EQ(w->isEnabled(), row.enabled);
            EXPECT_EQ(wnd->IsWindowEnabled() != FALSE, row.enabled);
            // Only the tab bit is compared, since a control that is no tab stop may still accept
            // the focus by a click.
            EXPECT_EQ((w->focusPolicy() & Qt::TabFocus) != 0, row.tabStop);
            if (auto* label = qobject_cast<QLabel*>(w)) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
            if (auto* push = qobject_cast<QPushButton*>(w)) {
                // In a QDialog, Enter presses the default button even when another control has the
                // focus. Here Enter on a check box or radio button has to reach OnOK instead, so
                // neither property may be set.
                EXPECT_FALSE(push->isDefault());
                EXPECT_FALSE(push->autoDefault());
            }
            if (row.group >= 0) {
                auto* radio = qobject_cast<QRadioButton*>(w);
                ASSERT_TRUE(radio && radio->group());
                if (!groups[row.group])
                    groups[row.group] = radio->group();
                EXPECT_EQ(radio->group(), groups[row.group]);
                EXPECT_TRUE(radio->group()->exclusive());
            }
        }
        // This also fails if no radio button was met, as both slots would still be null.
        EXPECT_NE(groups[0], groups[1]);
        EXPECT_FALSE(qobject_cast<QLabel*>(Control(dlg, IDC_NOPREFIX))->wordWrap());
        EXPECT_TRUE(qobject_cast<QLabel*>(Control(dlg, IDC_PREFIX))->wordWrap());
        EXPECT_NE(qobject_cast<QLabel*>(Control(dlg, IDC_NOPREFIX))->frameShape(), QFrame::NoFrame);
    });
}

// DoModal is called directly, without RunModal, because no dialog comes up for a lambda to act on.
// The count of zero shows that failing to create the window does not run the destroy handler
// either.
TEST(DialogTemplate, MissingTemplateFailsAtOnce) {
    CTestDlg dlg(IDD_MISSING);
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(dlg.destroyCalls, 0);
}

TEST(DialogTemplate, RadioGroupChecksOneAndOnlyClicksSend) {
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        // The state is read through the message and not from the Qt widget, so the translation of
        // BM_GETCHECK is tested along with the button.
        auto checked = [&](int id) { return dlg.GetDlgItem(id)->SendMessage(BM_GETCHECK); };
        ClickButton(Control(dlg, IDC_ONE));
        ClickButton(Control(dlg, IDC_TWO));
        EXPECT_EQ(checked(IDC_ONE), BST_UNCHECKED);
        EXPECT_EQ(checked(IDC_TWO), BST_CHECKED);
        // Clicking Two also unchecks One, yet One has a single entry: losing the check to a
        // neighbour is not a click.
        EXPECT_EQ(dlg.clicks, (std::vector<int>{IDC_ONE, IDC_TWO}));

        // Another group is untouched by this one.
        ClickButton(Control(dlg, IDC_SOLO));
        EXPECT_EQ(checked(IDC_SOLO), BST_CHECKED);
        EXPECT_EQ(checked(IDC_TWO), BST_CHECKED);

        // The list is emptied here so that the check at the end of this block sees only what the
        // messages and CheckRadioButton calls in between have caused.
        dlg.clicks.clear();
        // A program may uncheck the checked button of an exclusive group.
        dlg.GetDlgItem(IDC_TWO)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
        // QAbstractButton ignores setChecked(false) on the checked button of an exclusive group,
        // so a BM_SETCHECK that merely forwarded to it would leave Two checked.
        EXPECT_EQ(checked(IDC_TWO), BST_UNCHECKED);
        dlg.GetDlgItem(IDC_ONE)->SendMessage(BM_SETCHECK, BST_CHECKED);
        EXPECT_EQ(checked(IDC_ONE), BST_CHECKED);
        // Three is disabled, which stops a user's click but not a check set by code.
        dlg.CheckRadioButton(IDC_ONE, IDC_THREE, IDC_THREE);
        EXPECT_EQ(checked(IDC_ONE), BST_UNCHECKED);
        EXPECT_EQ(checked(IDC_THREE), BST_CHECKED);
        // No button in the range has the id 0, so the whole range ends up unchecked.
        dlg.CheckRadioButton(IDC_ONE, IDC_THREE, 0);
        EXPECT_EQ(checked(IDC_THREE), BST_UNCHECKED);
        dlg.GetDlgItem(IDC_CHECK)->SendMessage(BM_SETCHECK, BST_CHECKED);
        EXPECT_EQ(checked(IDC_CHECK), BST_CHECKED);
        EXPECT_TRUE(dlg.clicks.empty()) << "setting a check from code sends no click";

        // Disabled controls send nothing, however they became disabled.
        ClickButton(Control(dlg, IDC_THREE));
        // EnableWindow returns whether the control was disabled before the call, not whether the
        // call worked: FALSE here, because Go was enabled, and nonzero at the second call below.
        EXPECT_EQ(dlg.GetDlgItem(IDC_GO)->EnableWindow(FALSE), FALSE);
        ClickButton(Control(dlg, IDC_GO));
        EXPECT_TRUE(dlg.clicks.empty());
        EXPECT_NE(dlg.GetDlgItem(IDC_GO)->EnableWindow(TRUE), FALSE);
        ClickButton(Control(dlg, IDC_GO));
        ClickButton(Control(dlg, IDC_CHECK));
        EXPECT_EQ(dlg.clicks, (std::vector<int>{IDC_GO, IDC_CHECK}));
        // The message above had checked this box, so the one real click toggles it off.
        EXPECT_EQ(checked(IDC_CHECK), BST_UNCHECKED);
    });
}

TEST(DialogTemplate, TabVisitsEnabledTabStopsInTemplateOrder) {
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        QWidget* window = afxtest::Widget(&dlg);
        // QApplication::focusWidget() is null until one of the application's windows is active,
        // and the key clicks below need a widget to go to.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // OnInitDialog returned TRUE: the first enabled tab stop has the focus.
        EXPECT_EQ(QApplication::focusWidget(), Control(dlg, IDC_GO));
        // Starting from Go, Tab skips Off because it is disabled and the radio buttons because
        // they are no tab stops. After Check it wraps round to Go, and the second Next shows that
        // the round starts again.
        const int order[] = {IDC_NEXT, IDC_CHECK, IDC_GO, IDC_NEXT};
        for (int id : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), Control(dlg, id)) << id;
        }
        // A control that is no tab stop still takes the focus by a click.
        ClickButton(Control(dlg, IDC_ONE));
        EXPECT_EQ(QApplication::focusWidget(), Control(dlg, IDC_ONE));
    });
}

// Lines of the label's drawing that differ from another's, as a range of rows.
struct RowSpan {
    // Both stay at -1 when the images are equal, which keeps "no difference" apart from a
    // difference in row 0.
    int first = -1, last = -1;
};
// The loops run over the size of the first image and compare the same positions in the second, so
// both must have the same size.
RowSpan DifferingRows(const QImage& a, const QImage& b) {
    RowSpan span;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                // The first differing row is stored once, while the last one moves on with each
                // later row. Differences in rows 9, 10 and 11 give first 9 and last 11. The break
                // is enough because one differing pixel settles the row.
                if (span.first < 0)
                    span.first = y;
                span.last = y;
                break;
            }
    return span;
}

// Gives the width from the left edge of the image to the rightmost pixel that is not background,
// including any blank margin on the left. Ink ending in column 11 gives 12, and a blank image
// gives 0.
int InkWidth(const QImage& image) {
    // The top right corner stands for the background, so the text must not reach it. A label too
    // narrow for its text could turn the result upside down.
    QRgb background = image.pixel(image.width() - 1, 0);
    int right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                right = std::max(right, x);
    return right + 1;
}

TEST(DialogTemplate, LabelsShowPrefixesAndNeverMarkup) {
    CTestDlg dlg(IDD_LABELS);
    afxtest::RunModal(dlg, [&] {
        auto image = [&](int id) { return Control(dlg, id)->grab().toImage(); };
        QWidget* label = Control(dlg, 1);
        // This takes the text to start at the top of the contents rectangle, so the baseline lies
        // one font ascent below it. The comparisons allow one row less for rounding.
        int baseline = label->contentsRect().top() + QFontMetrics(label->font()).ascent();

        // "&Wx" against "Wx": only the underline below the baseline tells them apart.
        RowSpan prefix = DifferingRows(image(1), image(2));
        // A visible ampersand, or an x pushed aside by one, would differ at the height of the
        // letters, well above this row. Equal images fail as well, because first is then -1.
        EXPECT_GE(prefix.first, baseline - 1) << "the ampersand is hidden";
        EXPECT_GE(prefix.last, 0) << "the mnemonic is underlined";
        // "W&&x" with prefixes draws like "W&x" without: one ampersand.
        EXPECT_EQ(image(3), image(4));
        // A no-prefix ampersand is drawn where the glyphs are.
        RowSpan shown = DifferingRows(image(4), image(2));
        // The ampersand takes up room and moves the x to the right, so here the images must
        // already differ above the baseline.
        EXPECT_LT(shown.first, baseline - 1);

        auto* markup = qobject_cast<QLabel*>(Control(dlg, 5));
        EXPECT_EQ(markup->text(), "<b>x</b>");
        EXPECT_EQ(markup->textFormat(), Qt::PlainText);
        // Read as markup, the text would shrink to a single bold x. Eight characters drawn as
        // typed need far more room, which the factor of four tests without depending on exact
        // glyph widths.
        EXPECT_GT(InkWidth(image(5)), 4 * InkWidth(image(6))) << "the tags show as typed";
    });
}

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    // Qt drops an event filter when the filter object is destroyed, so a counter that is a local
    // variable stops counting at the end of its scope and needs no removal.
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false passes the event on, so the widget still paints as usual while it is
        // being counted.
        return false;
    }
};

// A readout given the text it already shows, ten times a second, costs nothing on screen.
TEST(DialogTemplate, TheSameTextAgainDoesNotRepaint) {
    struct Case {
        const char* name;
        int id;
    };
    const Case cases[] = {
        {"label with prefixes", IDC_PREFIX},
        {"label without prefixes", IDC_NOPREFIX},
        {"push button", IDC_GO},
        {"group box", IDC_BOX},
    };
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        // An update only posts a paint, which arrives when events are processed. Five rounds with
        // a 10 ms wait, about 50 ms in all, let delayed repaints come in before the count is read.
        auto settle = [] {
            for (int i = 0; i < 5; ++i) {
                QApplication::processEvents();
                QTest::qWait(10);
            }
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CWnd* control = dlg.GetDlgItem(c.id);
            ASSERT_TRUE(control);
            control->SetWindowText("Position: 1, Row: 2");
            settle();
            // The counter is attached only after the first text has settled, so the paints that
            // text caused are not counted.
            PaintCounter counter(Control(dlg, c.id));
            control->SetWindowText("Position: 1, Row: 2");
            settle();
            EXPECT_EQ(counter.paints, 0) << "the same text repainted";
            // This is the counter-check: without it, a filter that saw no paints at all would also
            // pass the zero above.
            control->SetWindowText("Position: 1, Row: 3");
            settle();
            EXPECT_GE(counter.paints, 1) << "a new text was not painted";
        }
    });
}

TEST(DialogWindow, FixedSizeNoMinMaxCentredOnWorkArea) {
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        QWidget* window = afxtest::Widget(&dlg);
        ASSERT_TRUE(window && window->isVisible());
        Qt::WindowFlags flags = window->windowFlags();
        EXPECT_TRUE(window->isWindow());
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window) << "its own taskbar entry";
        EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        EXPECT_EQ(window->minimumSize(), window->maximumSize());
        EXPECT_EQ(window->windowTitle(), "Test Dialog");
        CRect client;
        dlg.GetClientRect(client);
        EXPECT_EQ(QSize(client.Width(), client.Height()), window->size());
        // The available geometry leaves out panels and taskbars, and the frame geometry includes
        // the title bar and borders. Thus the whole window is centred, not just its client area.
        // One pixel of slack covers the halving of odd sizes.
        QRect area = window->screen()->availableGeometry();
        QRect frame = window->frameGeometry();
        EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1);
        EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1);
    });
}

// Qt turns the whole application right to left for a right-to-left language's
// translations; a template's controls keep the places and the reading order they were laid
// out for, while Qt's own dialogs follow the language.
TEST(DialogWindow, StaysLeftToRightWhenTheLanguageReadsRightToLeft) {
    // The direction belongs to the whole application, so it is set before the dialog's window is
    // created and put back at the end. Otherwise the tests that follow would run right to left.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        QWidget* window = afxtest::Widget(&dlg);
        EXPECT_EQ(window->layoutDirection(), Qt::LeftToRight);
        for (int id : {IDC_ONE, IDC_PREFIX, IDC_GO, IDC_CHECK}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Control(dlg, id)->layoutDirection(), Qt::LeftToRight);
        }
        EXPECT_EQ(Control(dlg, IDC_GO)->geometry(), ExpectedPixels(window, 70, 28, 40, 14));
    });
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(DialogMessages, TimersPaintingAndDestroyGoThroughTheMap) {
    CTestDlg dlg;
    // The counts are kept outside the dialog, so they are cleared first to make the exact numbers
    // below belong to this run alone.
    afxtest::ResetCounters();
    INT_PTR result = afxtest::RunModal(dlg, [&] {
        dlg.SetTimer(7, 5, nullptr);
        dlg.SetTimer(9, 5, nullptr);
        ASSERT_TRUE(WaitFor([&] {
            return std::count(dlg.ticks.begin(), dlg.ticks.end(), 7) >= 2 &&
                   std::count(dlg.ticks.begin(), dlg.ticks.end(), 9) >= 2;
        }));
        EXPECT_TRUE(dlg.KillTimer(9));
        // The second call fails because the timer is already gone: the result tells whether there
        // was one to kill.
        EXPECT_FALSE(dlg.KillTimer(9));
        // With the old ticks cleared, waiting for three new ones from timer 7 gives timer 9, which
        // had the same 5 ms interval, time to show itself if it were still running.
        dlg.ticks.clear();
        ASSERT_TRUE(WaitFor([&] { return dlg.ticks.size() >= 3; }));
        EXPECT_EQ(std::count(dlg.ticks.begin(), dlg.ticks.end(), 9), 0);

        // The dialog has no paint handler: painting is default processing.
        afxtest::Widget(&dlg)->repaint();
        // This is a lower bound because the window may also be painted for reasons other than the
        // repaint above.
        EXPECT_GE(afxtest::DefaultCount(WM_PAINT), 1);
        EXPECT_EQ(afxtest::DefaultCount(WM_TIMER), 0) << "the map handled every tick";
        dlg.EndDialog(42);
    });
    EXPECT_EQ(result, 42);
    // The destroy handler has to run exactly once, while the controls still exist, so that a
    // program can read them there. After the run, neither the window nor its controls can be
    // reached through the dialog.
    EXPECT_EQ(dlg.destroyCalls, 1);
    EXPECT_TRUE(dlg.controlsAtDestroy);
    EXPECT_EQ(afxtest::DefaultCount(WM_DESTROY), 1) << "CWnd::OnDestroy's default processing";
    EXPECT_EQ(afxtest::Widget(&dlg), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(IDC_GO), nullptr);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(),
                             QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));
}

TEST(DialogMessages, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int number, numerator, denominator, expected;
    };
    // Halves move away from zero: 5/2 = 2.5 gives 3 and -2.5 gives -3, while 7/3 gives 2 and 8/3
    // gives 3. A zero denominator or a result too large for int gives -1. The product in the last
    // row is 10^10, so it needs more than 32 bits although the result fits.
    const Case cases[] = {
        {5, 1, 2, 3},   {-5, 1, 2, -3},
        {5, -1, 2, -3}, {5, 1, -2, -3},
        {7, 1, 3, 2},   {8, 1, 3, 3},
        {6, 7, 4, 11},  {0, 5, 3, 0},
        {1, 1, 0, -1},  {0x40000000, 4, 2, -1} /* overflows int */,
        {13, 6, 4, 20}, {100000, 100000, 100000, 100000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << c.number << "*" << c.numerator << "/" << c.denominator;
}

} // namespace

namespace {

// Paints as the class library's dialogs do while minimised: the icon, centred.
class CIconDlg : public CTestDlg {
public:
    // The icon is loaded in the constructor, so it has to be registered under this id before an
    // object is built.
    CIconDlg() : m_hIcon(AfxGetApp()->LoadIcon(IDR_TESTICON)) {}
    HICON m_hIcon;
    enum : UINT { IDR_TESTICON = 300 };

protected:
    afx_msg void OnPaint() {
        if (!IsIconic()) {
            CWnd::Default();
            return;
        }
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        CRect rect;
        GetClientRect(&rect);
        // Adding 1 before halving rounds an odd remainder up: a width of 101 with a 32 pixel icon
        // gives (101 - 32 + 1) / 2 = 35.
        int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    }
    DECLARE_MESSAGE_MAP()
};

// Naming CTestDlg as the base map keeps its handlers working for all messages other than WM_PAINT.
BEGIN_MESSAGE_MAP(CIconDlg, CTestDlg)
ON_WM_PAINT()
END_MESSAGE_MAP()

// 32 x 32: the left half palette index 9, the right half index C, the top row transparent.
std::vector<std::string> g_rows = [] {
    std::vector<std::string> rows(32, std::string(16, '9') + std::string(16, 'C'));
    rows[0] = std::string(32, '.');
    return rows;
}();
// These pointers lead into the strings of g_rows, so this must be defined after it, and g_rows
// must not change afterwards. The same order holds for kIconImages, which takes the data of this
// vector.
std::vector<const char*> g_rowPtrs = [] {
    std::vector<const char*> ptrs;
    for (const std::string& row : g_rows)
        ptrs.push_back(row.c_str());
    return ptrs;
}();
const AfxIconImage kIconImages[] = {{32, 32, g_rowPtrs.data()}};
const AfxIconResource kIcon = {kIconImages, 1};

TEST(DialogMessages, MinimisedWindowShowsItsIconCentred) {
    AfxRegisterIcon(CIconDlg::IDR_TESTICON, &kIcon);
    CIconDlg dlg;
    ASSERT_TRUE(dlg.m_hIcon);
    EXPECT_EQ(AfxGetApp()->LoadIcon(CIconDlg::IDR_TESTICON), dlg.m_hIcon);
    EXPECT_EQ(AfxGetApp()->LoadIcon(12345), nullptr);
    afxtest::RunModal(dlg, [&] {
        dlg.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(dlg.m_hIcon));
        dlg.SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(dlg.m_hIcon));
        QWidget* window = afxtest::Widget(&dlg);
        EXPECT_FALSE(window->windowIcon().isNull());
        EXPECT_FALSE(dlg.IsIconic());
        window->showMinimized();
        ASSERT_TRUE(dlg.IsIconic());
        // grab() sends the widget a paint even though the window is minimised, and that takes
        // OnPaint through its icon branch.
        QImage image = window->grab().toImage();
        int x = (window->width() - 32 + 1) / 2;
        int y = (window->height() - 32 + 1) / 2;
        QRgb background = window->palette().window().color().rgb();
        // The samples keep clear of the edges: x + 4 is in the left half and x + 20 in the right
        // one, which starts at 16. Row y + 8 is below the transparent top row, while x - 2 and x +
        // 33 lie just outside the icon's columns 0 to 31.
        EXPECT_EQ(image.pixel(x + 4, y + 8), qRgb(0xff, 0, 0)) << "index 9 is light red";
        EXPECT_EQ(image.pixel(x + 20, y + 8), qRgb(0, 0, 0xff)) << "index C is light blue";
        EXPECT_EQ(image.pixel(x + 4, y), background) << "'.' is transparent";
        EXPECT_EQ(image.pixel(x - 2, y + 8), background);
        EXPECT_EQ(image.pixel(x + 33, y + 8), background);
    });
}

} // namespace
