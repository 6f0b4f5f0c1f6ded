// Test access: the hooks the framework consults and the helpers that drive modal windows.
#include "afxtest.h"
#include "afximpl.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <map>

namespace {
// Keeps one process-wide set of test hooks and counters, and drives modal windows the way a user
// would. The framework side reports to it through the afximpl functions, which do nothing or
// return false while no hook is set. Tests install the hooks through the afxtest setters. A modal
// handler receives a ModalInfo and can pass it on to Answer, ChooseMenuItem or ChooseFile, which
// find the real Qt widget by cast and close or operate it.
struct Hooks {
    std::function<void(const afxtest::ModalInfo&)> modal;
    std::function<void(UINT)> exitProcess;
    std::function<bool(const std::string&, DWORD)> help;
    std::map<UINT, int> defaults;
    int mediaChanges = 0;
};

// Built on first use, so a hook set during another file's static initialisation finds it ready.
Hooks& TheHooks() {
    static Hooks hooks;
    return hooks;
}
} // namespace

void afximpl::NotifyModal(QWidget* widget, afxtest::ModalKind kind, const std::string& text,
                          const std::string& caption, UINT type, CWnd* owner) {
    // A copy: the handler may replace itself.
    auto handler = TheHooks().modal;
    if (!handler)
        return;
    handler(afxtest::ModalInfo{kind, widget, text, caption, type, owner});
}

bool afximpl::HelpHooked(const std::string& path, DWORD context, bool& started) {
    // Copied for the same reason as the modal handler: the launcher may replace itself while it
    // runs.
    auto launcher = TheHooks().help;
    if (!launcher)
        return false;
    // Written only when a launcher is set; after a false return the caller's variable is as it
    // was.
    started = launcher(path, context);
    return true;
}

bool afximpl::ExitHooked(UINT code) {
    auto hook = TheHooks().exitProcess;
    if (!hook)
        return false;
    hook(code);
    return true;
}

void afximpl::CountDefault(UINT message) {
    ++TheHooks().defaults[message];
}

void afximpl::CountMediaChange() {
    ++TheHooks().mediaChanges;
}

namespace afxtest {

// Null for a null window, for one without Qt state, and once the widget is destroyed, since the
// QPointer clears itself.
QWidget* Widget(const CWnd* pWnd) {
    return pWnd && pWnd->Impl() ? pWnd->Impl()->widget.data() : nullptr;
}

CWnd* FromWidget(const QWidget* widget) {
    return AfxWndFromWidget(widget);
}

void SetModalHandler(std::function<void(const ModalInfo&)> handler) {
    TheHooks().modal = std::move(handler);
}

// Dismisses whichever window the handler was told of. Menus are tested first, by widget type, so
// they take Escape whatever kind says.
void Answer(const ModalInfo& info) {
    if (auto* menu = qobject_cast<QMenu*>(info.widget)) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &escape);
        return;
    }
    if (info.kind == ModalKind::Dialog) {
        if (auto* dlg = dynamic_cast<CDialog*>(AfxWndFromWidget(info.widget)))
            dlg->EndDialog(IDCANCEL);
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(info.widget)) {
        // Already answered (a Yes or No box that a test has clicked).
        if (!box->isVisible())
            return;
        // A Yes or No box has no OK button to click, so it is closed directly with the Ok code.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(QMessageBox::Ok);
        return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(info.widget)) {
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QPushButton* cancel = buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
        if (cancel)
            cancel->click();
        else
            dialog->reject();
    }
}

bool ChooseMenuItem(const ModalInfo& info, UINT nID) {
    auto* menu = qobject_cast<QMenu*>(info.widget);
    if (!menu)
        return false;
    for (QAction* action : menu->actions()) {
        // An action without data would convert to 0 and so match an nID of 0; the validity test
        // rules that out.
        if (!action->data().isValid() || action->data().toUInt() != nID)
            continue;
        // A disabled item counts as not chosen, and the menu stays open for the caller to answer.
        if (!action->isEnabled())
            return false;
        // Return triggers the menu's active action, so that must be set before the key is sent.
        menu->setActiveAction(action);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
        return true;
    }
    return false;
}

void ChooseFile(const ModalInfo& info, const std::string& name) {
    auto* dialog = qobject_cast<QFileDialog*>(info.widget);
    if (!dialog)
        return;
    QString typed = QString::fromStdString(name);
    // Qt's dialog rewrites a typed full path to the name of the file it then selects, which
    // it resolves against its current folder: go to the folder first, as a user who types a
    // path and presses Enter does.
    QFileInfo path(typed);
    // "/tmp/a.txt" becomes folder "/tmp" and name "a.txt". A path ending in a slash has an empty
    // file name, so it is typed whole, as is a relative one.
    if (path.isAbsolute() && !typed.endsWith(u'/')) {
        dialog->setDirectory(path.absolutePath());
        typed = path.fileName();
    }
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit) {
        edit->setFocus(Qt::OtherFocusReason);
        edit->setText(typed);
    }
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QPushButton* open = nullptr;
    if (buttons)
        open = buttons->button(dialog->acceptMode() == QFileDialog::AcceptOpen
                                   ? QDialogButtonBox::Open
                                   : QDialogButtonBox::Save);
    // A disabled button leaves the dialog open. Without a button, accept is called by name because
    // QFileDialog declares it protected.
    if (open && open->isEnabled())
        open->click();
    else if (!open)
        QMetaObject::invokeMethod(dialog, "accept");
}

void SetExitProcessHook(std::function<void(UINT)> hook) {
    TheHooks().exitProcess = std::move(hook);
}

void SetHelpLauncher(std::function<bool(const std::string& path, DWORD context)> launcher) {
    TheHooks().help = std::move(launcher);
}

int DefaultCount(UINT message) {
    // Looked up with find, as indexing would add an entry for each message asked about.
    auto it = TheHooks().defaults.find(message);
    return it == TheHooks().defaults.end() ? 0 : it->second;
}

int MediaChangeCount() {
    return TheHooks().mediaChanges;
}

// Clears the counts only; the installed hooks stay.
void ResetCounters() {
    TheHooks().defaults.clear();
    TheHooks().mediaChanges = 0;
}

INT_PTR RunModal(CDialog& dlg, const std::function<void()>& body) {
    AfxWindowImpl* impl = dlg.Impl();
    // Must be set before DoModal, which blocks until the dialog ends. The lambda refers to dlg and
    // impl, so both must outlive the call.
    impl->onShown = [&dlg, impl, body] {
        if (body)
            body();
        // Ends a dialog that the body left open, so DoModal can return; one the body already ended
        // keeps its own result.
        if (impl->loop && !impl->ended)
            dlg.EndDialog(IDCANCEL);
    };
    INT_PTR result = dlg.DoModal();
    // Dropped so that a later DoModal on the same dialog does not run this body again.
    impl->onShown = nullptr;
    return result;
}

} // namespace afxtest
