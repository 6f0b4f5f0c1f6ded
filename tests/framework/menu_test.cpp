// Context menus: menu templates read into CMenu, WM_CONTEXTMENU from the mouse and the
// keyboard, and TrackPopupMenu's choice coming back as a command.
#include "testdialog.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives context menus through a small test dialog. A template registered at static initialization
// is loaded when the dialog gets WM_CONTEXTMENU. The dialog records the request, tracks the popup
// and notes when tracking returns, while its command handlers add to the same event list, so that
// list shows the order of things. Tests install a modal handler first, then run the dialog and
// send a click or key. The handler inspects and answers the menu from inside TrackPopupMenu, which
// is blocking the test body at that moment.
enum : UINT { IDR_TEST_MENU = 300, IDR_EMPTY_MENU = 301, IDR_MISSING_MENU = 399 };
enum : UINT { ID_FIRST = 40001, ID_GREY = 40002, ID_INNER = 40003, ID_LAST = 40004 };

// One popup: an item, a greyed one, a separator, a submenu of one checked item, the last.
const MENUITEMTEMPLATE kTestMenu[] = {
    {MF_POPUP | MF_END, 0, "Context"},
    {MF_STRING, ID_FIRST, "&First..."},
    {MF_GRAYED, ID_GREY, "Grey"},
    {MF_SEPARATOR, 0, nullptr},
    {MF_POPUP, 0, "More"},
    {MF_CHECKED | MF_END, ID_INNER, "Inner && more"},
    {MF_END, ID_LAST, "Last"},
};
// The count covers the rows of all levels, 7 here, since the array is flat and MF_END closes a
// level: "Inner && more" ends the submenu, "Last" ends the popup.
const AfxMenuTemplate kTestMenuTemplate = {kTestMenu, int(std::size(kTestMenu))};
const AfxMenuTemplate kEmptyMenuTemplate = {nullptr, 0};

// The lambda runs while this file's globals are initialized, so both menus are registered before
// main starts the tests.
const bool kRegistered = [] {
    AfxRegisterMenu(IDR_TEST_MENU, &kTestMenuTemplate);
    AfxRegisterMenu(IDR_EMPTY_MENU, &kEmptyMenuTemplate);
    return true;
}();

// A dialog that shows the test menu on WM_CONTEXTMENU and records what comes.
class CMenuDlg : public CTestDlg {
public:
    struct Asked {
        CWnd* pWnd;
        CPoint point;
    };
    std::vector<Asked> asked;
    std::vector<std::string> events; // "menu returned", "command 40001"
    UINT trackFlags = TPM_LEFTALIGN | TPM_RIGHTBUTTON;
    // Starts at a value no case expects, so a menu that was never tracked cannot pass for a
    // dismissed one, which gives 0 or TRUE.
    BOOL trackResult = -1;

protected:
    afx_msg void OnContextMenu(CWnd* pWnd, CPoint point) {
        // Recorded before the point is replaced below, so tests see the raw (-1, -1) of a keyboard
        // request.
        asked.push_back({pWnd, point});
        CMenu menu;
        // A failed ASSERT leaves just this handler: trackResult stays -1 and "menu returned" is
        // not recorded.
        ASSERT_TRUE(menu.LoadMenu(IDR_TEST_MENU));
        CMenu* popup = menu.GetSubMenu(0);
        ASSERT_TRUE(popup);
        if (point.x == -1 && point.y == -1)
            point = CPoint(10, 10);
        // Blocks until the menu closes. Passing this makes the dialog the receiver of the command,
        // and the event pushed afterwards marks the point a posted command must come after.
        trackResult = popup->TrackPopupMenu(trackFlags, point.x, point.y, this);
        events.push_back("menu returned");
    }
    void Command(UINT id) { events.push_back("command " + std::to_string(id)); }
    afx_msg void OnFirst() { Command(ID_FIRST); }
    // Mapped although the item is greyed, so that a command sent by mistake would show up in
    // events.
    afx_msg void OnGrey() { Command(ID_GREY); }
    afx_msg void OnInner() { Command(ID_INNER); }
    afx_msg void OnLast() { Command(ID_LAST); }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMenuDlg, CTestDlg)
ON_WM_CONTEXTMENU()
ON_COMMAND(ID_FIRST, OnFirst)
ON_COMMAND(ID_GREY, OnGrey)
ON_COMMAND(ID_INNER, OnInner)
ON_COMMAND(ID_LAST, OnLast)
END_MESSAGE_MAP()

void RightClick(QWidget* w, QPoint at) {
    // sendEvent delivers synchronously, so a menu opened by the click has already closed when
    // RightClick returns.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &event);
}

class MenuTest : public ::testing::Test {
protected:
    // The handlers capture locals of the test by reference and must not outlive it.
    void TearDown() override { afxtest::SetModalHandler(nullptr); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(MenuTest, TheTemplateGivesLevelsItemsAndStates) {
    CMenu menu;
    EXPECT_FALSE(menu.LoadMenu(IDR_MISSING_MENU));
    EXPECT_FALSE(menu.LoadMenu(IDR_EMPTY_MENU));
    ASSERT_TRUE(menu.LoadMenu(IDR_TEST_MENU));
    EXPECT_FALSE(menu.LoadMenu(IDR_TEST_MENU)) << "one menu per object";
    EXPECT_EQ(menu.GetMenuItemCount(), 1);
    // The top level holds one item, so position 1 is past its end and gives null.
    EXPECT_EQ(menu.GetSubMenu(1), nullptr);
    CMenu* popup = menu.GetSubMenu(0);
    ASSERT_TRUE(popup);
    EXPECT_EQ(menu.GetSubMenu(0), popup) << "the same object each time";
    ASSERT_EQ(popup->GetMenuItemCount(), 5);

    struct Row {
        int pos;
        UINT id;
        UINT state;
        const char* text;
    };
    // A separator reports ID 0, while an item that opens a submenu reports 0xFFFFFFFF, the same
    // value as a failed lookup.
    const Row rows[] = {
        {0, ID_FIRST, 0, "&First..."}, {1, ID_GREY, MF_GRAYED, "Grey"},
        {2, 0, MF_SEPARATOR, ""},      {3, 0xFFFFFFFF, MF_POPUP, "More"},
        {4, ID_LAST, 0, "Last"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pos);
        EXPECT_EQ(popup->GetMenuItemID(r.pos), r.id);
        EXPECT_EQ(popup->GetMenuState(UINT(r.pos), MF_BYPOSITION), r.state);
        // The filler makes the comparison fail if GetMenuString writes nothing.
        char text[64] = "unchanged";
        popup->GetMenuString(UINT(r.pos), text, sizeof text, MF_BYPOSITION);
        if (!(r.state & MF_SEPARATOR)) {
            EXPECT_STREQ(text, r.text);
        }
    }
    CMenu* inner = popup->GetSubMenu(3);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->GetMenuItemID(0), UINT(ID_INNER));
    // By command the search goes into submenus.
    EXPECT_EQ(popup->GetMenuState(ID_INNER, MF_BYCOMMAND), UINT(MF_CHECKED));
    EXPECT_EQ(popup->GetMenuState(12345, MF_BYCOMMAND), 0xFFFFFFFFu);
    // Positions run from 0 to 4, so 5 is the first invalid one.
    EXPECT_EQ(popup->GetMenuItemID(5), 0xFFFFFFFFu);

    // EnableMenuItem answers the state before.
    EXPECT_EQ(popup->EnableMenuItem(ID_GREY, MF_BYCOMMAND | MF_ENABLED), UINT(MF_GRAYED));
    // Answers MF_ENABLED because the call before it enabled the item; this one greys it again.
    EXPECT_EQ(popup->EnableMenuItem(ID_GREY, MF_BYCOMMAND | MF_GRAYED), UINT(MF_ENABLED));
    // Position 0 is ID_FIRST, which the next line confirms by looking up the same item by command.
    EXPECT_EQ(popup->EnableMenuItem(0, MF_BYPOSITION | MF_DISABLED), UINT(MF_ENABLED));
    EXPECT_EQ(popup->GetMenuState(ID_FIRST, MF_BYCOMMAND), UINT(MF_DISABLED));
    EXPECT_EQ(popup->EnableMenuItem(12345, MF_BYCOMMAND | MF_GRAYED), 0xFFFFFFFFu);

    // A new load starts from the template again.
    EXPECT_TRUE(menu.DestroyMenu());
    EXPECT_FALSE(menu.DestroyMenu());
    ASSERT_TRUE(menu.LoadMenu(IDR_TEST_MENU));
    // ID_FIRST was disabled before the menu was destroyed. The submenu is fetched anew, since
    // popup belonged to the earlier load.
    EXPECT_EQ(menu.GetSubMenu(0)->GetMenuState(ID_FIRST, MF_BYCOMMAND), UINT(MF_ENABLED));
}

TEST_F(MenuTest, TheChosenItemArrivesAsACommandOnceTheMenuHasReturned) {
    struct Case {
        const char* name;
        UINT flags;
        UINT choose; // 0: Escape
        std::vector<std::string> events;
        BOOL result;
    };
    const Case cases[] = {
        {"an item", 0, ID_FIRST, {"menu returned", "command 40001"}, TRUE},
        {"dismissed", 0, 0, {"menu returned"}, TRUE},
        {"TPM_RETURNCMD returns it instead", TPM_RETURNCMD, ID_LAST, {"menu returned"}, ID_LAST},
        {"TPM_RETURNCMD, dismissed", TPM_RETURNCMD, 0, {"menu returned"}, 0},
        {"TPM_NONOTIFY sends nothing", TPM_NONOTIFY, ID_FIRST, {"menu returned"}, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case starts with empty records.
        CMenuDlg dlg;
        dlg.trackFlags = c.flags;
        int shown = 0;
        afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
            ++shown;
            EXPECT_EQ(info.kind, afxtest::ModalKind::Menu);
            EXPECT_EQ(info.owner, &dlg);
            auto* menu = qobject_cast<QMenu*>(info.widget);
            ASSERT_TRUE(menu && menu->isVisible());
            QStringList texts;
            // Lists one level: the submenu appears as "More", and its inner item is absent.
            for (QAction* a : menu->actions())
                texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
            EXPECT_EQ(texts, QStringList({"&First...", "Grey", "-", "More", "Last"}));
            EXPECT_FALSE(menu->actions()[1]->isEnabled());
            // The dialog behind takes no input meanwhile.
            QTest::mouseClick(Control(dlg, IDC_GO), Qt::LeftButton);
            if (c.choose)
                EXPECT_TRUE(afxtest::ChooseMenuItem(info, c.choose));
            else
                afxtest::Answer(info);
        });
        afxtest::RunModal(dlg, [&] {
            RightClick(afxtest::Widget(&dlg), QPoint(2, 2));
            // Posted: not there before the loop runs again.
            EXPECT_EQ(dlg.events, std::vector<std::string>{"menu returned"});
            // Runs the event loop so a posted command can arrive. It also gives an unwanted one
            // time to appear in the cases that expect none.
            QTest::qWait(50);
        });
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(dlg.events, c.events);
        EXPECT_EQ(dlg.trackResult, c.result);
        // The click on IDC_GO made while the menu was open must have left no trace.
        EXPECT_TRUE(dlg.clicks.empty());
    }
}

TEST_F(MenuTest, AGreyedItemCannotBeChosen) {
    CMenuDlg dlg;
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        // The refusal leaves the menu open, so the handler still has to dismiss it for
        // TrackPopupMenu to return.
        EXPECT_FALSE(afxtest::ChooseMenuItem(info, ID_GREY));
        EXPECT_TRUE(info.widget->isVisible());
        afxtest::Answer(info);
    });
    afxtest::RunModal(dlg, [&] {
        RightClick(afxtest::Widget(&dlg), QPoint(2, 2));
        QTest::qWait(50);
    });
    EXPECT_EQ(dlg.events, std::vector<std::string>{"menu returned"});
}

TEST_F(MenuTest, WmContextMenuComesFromTheMouseAndTheKeyboard) {
    struct Case {
        const char* name;
        int control;   // where: a control, or 0 for the dialog itself
        int key;       // 0: a right click
        int modifiers; // with the key
        bool asked;
    };
    const Case cases[] = {
        {"right click on the dialog", 0, 0, 0, true},
        {"right click on a button", IDC_GO, 0, 0, true},
        {"right click on a disabled button", IDC_OFF, 0, 0, true},
        {"right click on a label", IDC_NOPREFIX, 0, 0, true},
        {"menu key", IDC_NEXT, Qt::Key_Menu, 0, true},
        {"Shift+F10", IDC_NEXT, Qt::Key_F10, Qt::ShiftModifier, true},
        {"F10 alone", IDC_NEXT, Qt::Key_F10, 0, false},
        {"Ctrl+F10", IDC_NEXT, Qt::Key_F10, Qt::ControlModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMenuDlg dlg;
        // Dismisses the menu at once, as this test looks at the request and not at the choice.
        afxtest::SetModalHandler([](const afxtest::ModalInfo& info) { afxtest::Answer(info); });
        QPoint global;
        CWnd* expected = nullptr;
        afxtest::RunModal(dlg, [&] {
            // Keyboard focus needs an active window; without this wait the focus check below could
            // fail.
            ASSERT_TRUE(QTest::qWaitForWindowActive(afxtest::Widget(&dlg), 2000));
            expected = c.control ? dlg.GetDlgItem(c.control) : &dlg;
            QWidget* w = c.control ? Control(dlg, c.control) : afxtest::Widget(&dlg);
            if (c.key) {
                w->setFocus();
                EXPECT_EQ(QApplication::focusWidget(), w);
                QTest::keyClick(w, Qt::Key(c.key), Qt::KeyboardModifiers(c.modifiers));
            } else {
                const QPoint at(3, 3);
                // Taken while the dialog is up, because the message carries screen coordinates and
                // the comparison happens after the dialog has ended.
                global = w->mapToGlobal(at);
                RightClick(w, at);
            }
            QTest::qWait(20);
        });
        // Stops the test on a wrong count, which also guards the asked[0] access below.
        ASSERT_EQ(dlg.asked.size(), c.asked ? 1u : 0u);
        if (!c.asked)
            continue;
        const CMenuDlg::Asked& a = dlg.asked[0];
        EXPECT_EQ(a.pWnd, expected);
        if (c.key) {
            EXPECT_EQ(a.point.x, -1);
            EXPECT_EQ(a.point.y, -1);
        } else {
            EXPECT_EQ(a.point.x, global.x());
            EXPECT_EQ(a.point.y, global.y());
        }
    }
}

TEST_F(MenuTest, AScreenReaderSeesAMenuWithItsItems) {
    CMenuDlg dlg;
    QStringList names;
    QAccessible::Role role = QAccessible::NoRole;
    // The role and names are copied out while the menu is open and checked after the dialog ends.
    // NoRole and an empty list remain if the handler never ran, so the checks then fail.
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(info.widget);
        ASSERT_TRUE(menu);
        role = menu->role();
        for (int i = 0; i < menu->childCount(); ++i)
            names << menu->child(i)->text(QAccessible::Name);
        afxtest::Answer(info);
    });
    afxtest::RunModal(dlg, [&] {
        RightClick(afxtest::Widget(&dlg), QPoint(2, 2));
        QTest::qWait(20);
    });
    EXPECT_EQ(role, QAccessible::PopupMenu);
    // The mnemonic marks are not read out.
    EXPECT_EQ(names, QStringList({"First...", "Grey", "", "More", "Last"}));
}

} // namespace
