// CMenu: popup menus built from menu templates, shown with Qt's QMenu.
#include "afximpl.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <cstring>
#include <map>

namespace {
// Turns flat menu templates, registered by id, into a tree of items and shows that tree as a Qt
// popup. LoadMenu looks the template up and has ReadLevel build the tree; the item calls then read
// or change flags in it, and no Qt menu exists until TrackPopupMenu fills one for a single
// showing. The CMenu that loaded a tree owns it, while those from GetSubMenu point into it, so a
// state set through either is seen through both. Before LoadMenu has succeeded, the item calls
// find nothing.
std::map<UINT, const AfxMenuTemplate*>& Menus() {
    static std::map<UINT, const AfxMenuTemplate*> menus;
    return menus;
}

// Reads one level of the template from index i on, up to and including its MF_END item;
// i is left after it. A template that ends early ends the level.
void ReadLevel(const AfxMenuTemplate& tmpl, int& i, AfxMenu& menu, int depth) {
    while (i < tmpl.itemCount) {
        const MENUITEMTEMPLATE& t = tmpl.items[i++];
        AfxMenuItem item;
        item.flags = t.mtOption & ~UINT(MF_END);
        item.id = (t.mtOption & MF_POPUP) ? 0 : t.mtID;
        item.text = t.mtString ? t.mtString : "";
        // Submenus nest no deeper than a template can sensibly hold.
        if ((t.mtOption & MF_POPUP) && depth < 8) {
            item.popup = std::make_unique<AfxMenu>();
            ReadLevel(tmpl, i, *item.popup, depth + 1);
        }
        menu.items.push_back(std::move(item));
        // Tested only after the submenu has been read, because a popup that is last in its level
        // carries MF_END itself while its children still follow it. With File (popup), Open, Exit
        // (end), Help (popup, end), About (end), About is read into Help first, and then Help's
        // own flag ends the top level.
        if (t.mtOption & MF_END)
            return;
    }
}

// The item an id names, searched depth first as the system does, or the one at a position.
AfxMenuItem* FindItem(AfxMenu* menu, UINT id, UINT flags) {
    if (!menu)
        return nullptr;
    if (flags & MF_BYPOSITION)
        return id < menu->items.size() ? &menu->items[id] : nullptr;
    for (AfxMenuItem& item : menu->items) {
        // A search by id looks inside a popup but never returns the popup itself; that takes
        // MF_BYPOSITION, which counts only within the menu asked.
        if (item.popup) {
            if (AfxMenuItem* inner = FindItem(item.popup.get(), id, flags))
                return inner;
        } else if (!(item.flags & MF_SEPARATOR) && item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

void FillQMenu(QMenu* qmenu, const AfxMenu& menu) {
    for (const AfxMenuItem& item : menu.items) {
        if (item.flags & MF_SEPARATOR) {
            qmenu->addSeparator();
            continue;
        }
        // Qt reads "&x" and "&&" as the class library does; a tab starts the shortcut text.
        const QString text = afximpl::FromUtf8(item.text.c_str());
        QAction* action;
        if (item.popup) {
            QMenu* sub = qmenu->addMenu(text);
            FillQMenu(sub, *item.popup);
            action = sub->menuAction();
        } else {
            action = qmenu->addAction(text);
            // Only commands carry data, which is how TrackPopupMenu tells a chosen command from an
            // action that has no id.
            action->setData(QVariant(uint(item.id)));
        }
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        if (item.flags & MF_CHECKED) {
            // Qt ignores setChecked on an action that is not checkable, so this comes first.
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
}
} // namespace

void AfxRegisterMenu(UINT id, const AfxMenuTemplate* tmpl) {
    Menus()[id] = tmpl;
}

const AfxMenuTemplate* AfxFindMenu(UINT id) {
    auto it = Menus().find(id);
    return it == Menus().end() ? nullptr : it->second;
}

CMenu::CMenu() = default;

CMenu::~CMenu() {
    DestroyMenu();
}

BOOL CMenu::LoadMenu(UINT nIDResource) {
    const AfxMenuTemplate* tmpl = AfxFindMenu(nIDResource);
    // A menu already held is not replaced: DestroyMenu has to come before a second load.
    if (m_pMenu || !tmpl || !tmpl->items || tmpl->itemCount <= 0)
        return FALSE;
    auto menu = std::make_unique<AfxMenu>();
    int i = 0;
    ReadLevel(*tmpl, i, *menu, 0);
    m_pMenu = menu.release();
    m_bOwned = true;
    return TRUE;
}

BOOL CMenu::DestroyMenu() {
    if (!m_pMenu)
        return FALSE;
    // The submenu objects point into the tree, so they go before it does.
    m_subMenus.clear();
    if (m_bOwned)
        delete m_pMenu;
    m_pMenu = nullptr;
    m_bOwned = false;
    return TRUE;
}

// Submenu objects are made on first request and kept by position, so asking again gives the same
// pointer, valid until DestroyMenu. Asking for position 2 first grows the list to three slots and
// fills only the last. Growing it later moves the owning pointers, not the CMenu objects already
// handed out.
CMenu* CMenu::GetSubMenu(int nPos) const {
    if (!m_pMenu || nPos < 0 || std::size_t(nPos) >= m_pMenu->items.size())
        return nullptr;
    AfxMenu* popup = m_pMenu->items[std::size_t(nPos)].popup.get();
    if (!popup)
        return nullptr;
    if (m_subMenus.size() <= std::size_t(nPos))
        m_subMenus.resize(std::size_t(nPos) + 1);
    auto& sub = m_subMenus[std::size_t(nPos)];
    if (!sub) {
        sub = std::make_unique<CMenu>();
        sub->m_pMenu = popup;
    }
    return sub.get();
}

int CMenu::GetMenuItemCount() const {
    return m_pMenu ? int(m_pMenu->items.size()) : -1;
}

UINT CMenu::GetMenuItemID(int nPos) const {
    if (!m_pMenu || nPos < 0 || std::size_t(nPos) >= m_pMenu->items.size())
        return 0xFFFFFFFF;
    const AfxMenuItem& item = m_pMenu->items[std::size_t(nPos)];
    if (item.popup)
        return 0xFFFFFFFF;
    return (item.flags & MF_SEPARATOR) ? 0 : item.id;
}

UINT CMenu::GetMenuState(UINT nID, UINT nFlags) const {
    const AfxMenuItem* item = FindItem(m_pMenu, nID, nFlags);
    // An enabled, unchecked command gives 0, so "not found" needs the value with all bits set.
    return item ? item->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR)
                : 0xFFFFFFFF;
}

int CMenu::GetMenuString(UINT nIDItem, LPTSTR lpString, int nMaxCount, UINT nFlags) const {
    const AfxMenuItem* item = FindItem(m_pMenu, nIDItem, nFlags);
    if (!item)
        return 0;
    int n = int(item->text.size());
    if (!lpString || nMaxCount <= 0)
        return n;
    // Leaves room for the terminator: "Open" with a count of 3 copies "Op" and returns 2.
    n = std::min(n, nMaxCount - 1);
    std::memcpy(lpString, item->text.data(), std::size_t(n));
    lpString[n] = '\0';
    return n;
}

UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    AfxMenuItem* item = FindItem(m_pMenu, nIDEnableItem, nEnable);
    if (!item)
        return 0xFFFFFFFF;
    const UINT previous = item->flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together, so a call with neither enables the item. The same argument
    // also told FindItem whether the id is a position.
    item->flags =
        (item->flags & ~UINT(MF_GRAYED | MF_DISABLED)) | (nEnable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

UINT CMenu::CheckMenuItem(UINT nIDCheckItem, UINT nCheck) {
    AfxMenuItem* item = FindItem(m_pMenu, nIDCheckItem, nCheck);
    if (!item)
        return 0xFFFFFFFF;
    const UINT previous = item->flags & MF_CHECKED;
    item->flags = (item->flags & ~UINT(MF_CHECKED)) | (nCheck & MF_CHECKED);
    return previous;
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT) {
    if (!m_pMenu || m_pMenu->items.empty())
        return FALSE;
    QWidget* owner = pWnd && pWnd->Impl() ? pWnd->Impl()->widget.data() : nullptr;
    // Made for this one showing: the items' states are read as they are now.
    QMenu menu(owner);
    menu.setObjectName(QStringLiteral("afx_popup_menu"));
    FillQMenu(&menu, *m_pMenu);
    // Runs once exec below has started its event loop, as exec does not return while the menu is
    // open.
    QTimer::singleShot(0, &menu, [&menu, pWnd] {
        afximpl::NotifyModal(&menu, afxtest::ModalKind::Menu, std::string(), std::string(), 0,
                             pWnd);
    });
    // The scope closes before the choice is handled, so the owner has its focus back before any
    // command is sent.
    QAction* chosen;
    {
        afximpl::ModalScope scope(owner, &menu);
        chosen = menu.exec(QPoint(x, y));
    }
    const UINT id = chosen && chosen->data().isValid() ? chosen->data().toUInt() : 0;
    // The caller gets the id itself, 0 for a dismissed menu, and no command is sent.
    if (nFlags & TPM_RETURNCMD)
        return BOOL(id);
    if (id && pWnd && !(nFlags & TPM_NONOTIFY)) {
        // Posted, as the system posts it: the command runs once the menu is gone.
        QPointer<QWidget> alive(owner);
        QTimer::singleShot(0, QCoreApplication::instance(), [alive, pWnd, id] {
            if (alive)
                pWnd->SendMessage(WM_COMMAND, MAKELONG(id, 0), 0);
        });
    }
    return TRUE;
}
