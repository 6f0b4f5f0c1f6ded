// What a screen reader learns of a dialog from its template: the window is a dialog, and a
// value shown in a static control is labelled by the caption just before it.
#include "testdialog.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>
#include <gtest/gtest.h>

#include <string>

namespace {
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The ids start at 1; captions carry -1 instead, so a case can look up a value or button by id but
// reaches a caption only through its relation.
enum : int { IDC_VALUE = 1, IDC_BARE, IDC_SECOND, IDC_BUTTON, IDC_AFTER_BUTTON, IDC_MARKED };
constexpr UINT IDD_CAPTIONS = 202;

// The order of the items is what the cases test, since a value is matched with the item just
// before it. "bare" follows a value, "after" follows a button, and "Heading" stands before "Pos:"
// to show that only the nearer caption counts. An item inserted between a caption and its value
// changes the expected labels.
const DLGITEMTEMPLATEEX kCaptionItems[] = {
    {AfxControlClass::Static, -1, "Name:", 4, 4, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, IDC_VALUE, "value", 36, 4, 60, 8, kChild | SS_LEFTNOWORDWRAP, 0},
    {AfxControlClass::Static, IDC_BARE, "bare", 36, 14, 60, 8, kChild | SS_LEFTNOWORDWRAP, 0},
    {AfxControlClass::Static, -1, "Heading", 4, 24, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, -1, "Pos:", 4, 34, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, IDC_SECOND, "0", 36, 34, 60, 8, kChild | SS_LEFTNOWORDWRAP, 0},
    {AfxControlClass::Static, -1, "Go:", 4, 44, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Button, IDC_BUTTON, "Go", 36, 44, 30, 12, kChild | BS_PUSHBUTTON | WS_TABSTOP,
     0},
    {AfxControlClass::Static, IDC_AFTER_BUTTON, "after", 70, 44, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, -1, "&Size:", 4, 58, 30, 8, kChild | SS_LEFT, 0},
    {AfxControlClass::Static, IDC_MARKED, "12", 36, 58, 60, 8, kChild | SS_LEFTNOWORDWRAP, 0},
};

const DLGTEMPLATEEX kCaptionTemplate = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    0,
    10,
    10,
    110,
    70,
    "Captions",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kCaptionItems,
    int(std::size(kCaptionItems)),
};

// The template is registered while static objects are initialised, before a test can build a
// dialog from IDD_CAPTIONS; the returned true gives the tests something to assert.
const bool kRegistered = [] {
    AfxRegisterDialogTemplate(IDD_CAPTIONS, &kCaptionTemplate);
    return true;
}();

// The names of the objects that label the control, as the accessibility bus hands them on.
std::string LabelsOf(QWidget* widget) {
    // A widget without an interface gives a text no case expects, so it fails visibly instead of
    // passing as a control without labels.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface)
        return "(no accessible)";
    std::string names;
    // Several labels are joined with commas, so comparing with "Pos:" also proves there is no
    // second one: "Heading,Pos:" would fail.
    for (const auto& [other, relation] : iface->relations(QAccessible::Label)) {
        if (!names.empty())
            names += ',';
        names += other->text(QAccessible::Name).toStdString();
    }
    return names;
}
} // namespace

// The table reads the relation from the value's side; the steps after it follow one pair, "Name:"
// and its value, back from the caption.
TEST(DialogAccessibility, ValuesAreLabelledByTheCaptionJustBeforeThem) {
    ASSERT_TRUE(kRegistered);
    struct Case {
        const char* what;
        int id;
        const char* labels;
    } const cases[] = {
        {"a value right after its caption", IDC_VALUE, "Name:"},
        {"a value after another value", IDC_BARE, ""},
        {"after two captions, only the nearer", IDC_SECOND, "Pos:"},
        {"a button has a text of its own", IDC_BUTTON, ""},
        {"a value after a button", IDC_AFTER_BUTTON, ""},
        {"a caption's prefix mark is not read", IDC_MARKED, "Size:"},
    };
    CTestDlg dlg(IDD_CAPTIONS);
    afxtest::RunModal(dlg, [&] {
        for (const Case& c : cases)
            EXPECT_EQ(LabelsOf(Control(dlg, c.id)), c.labels) << c.what;
        // Each caption names what it labels the other way round too.
        QWidget* value = Control(dlg, IDC_VALUE);
        QAccessibleInterface* valueIface = QAccessible::queryAccessibleInterface(value);
        // value(0) gives a null interface when the list is empty, which the next assertion catches
        // before the pointer is used.
        QAccessibleInterface* caption = valueIface->relations(QAccessible::Label).value(0).first;
        ASSERT_NE(caption, nullptr);
        auto labelled = caption->relations(QAccessible::Labelled);
        // The size is asserted first because first() must not be called on an empty list.
        ASSERT_EQ(labelled.size(), 1);
        EXPECT_EQ(labelled.first().first->object(), value);
        // The value is still read as what it shows.
        EXPECT_EQ(valueIface->text(QAccessible::Name), "value");
    });
}

TEST(DialogAccessibility, TheWindowIsADialogNamedByItsCaption) {
    CTestDlg dlg(IDD_CAPTIONS);
    afxtest::RunModal(dlg, [&] {
        // The dialog is reached from one of its controls, through the top-level window that holds
        // it.
        QAccessibleInterface* window =
            QAccessible::queryAccessibleInterface(Control(dlg, IDC_VALUE)->window());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->role(), QAccessible::Dialog);
        EXPECT_EQ(window->text(QAccessible::Name), "Captions");
        // The count must match the eleven template items exactly, so a helper widget that showed
        // up as a further child would fail here.
        EXPECT_EQ(window->childCount(), int(std::size(kCaptionItems)));
    });
}
