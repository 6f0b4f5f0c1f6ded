// Test access to the framework: the Qt widgets behind windows, a hook that answers modal
// windows, and stand-ins for the process end and the help viewer. Only tests include this.
#ifndef TUNVANE_AFXTEST_H
#define TUNVANE_AFXTEST_H

#include "afxwin.h"

#include <functional>
#include <string>

class QWidget;

namespace afxtest {

// The widget behind a window (the dialog's own widget, or a control's).
QWidget* Widget(const CWnd* pWnd);
// The window object of a widget the framework made, or nullptr.
CWnd* FromWidget(const QWidget* widget);

// Dialog: a dialog of the program's run with DoModal over another one.
enum class ModalKind { MessageBox, FileDialog, Menu, Dialog };

struct ModalInfo {
    ModalKind kind;
    QWidget* widget;     // the QMessageBox, QFileDialog, QMenu or dialog, shown and running
    std::string text;    // message box: its text
    std::string caption; // window title
    UINT type;           // message box: MB_ flags after the framework's defaults
    CWnd* owner;         // the window that owns it
};

// Called once for each modal window, from inside its own loop, right after it is shown.
// The handler may answer it at once (Answer/ChooseFile) or leave it open for later.
// nullptr removes the handler.
void SetModalHandler(std::function<void(const ModalInfo&)> handler);

// Message box: presses its OK button (nothing once it is answered). File dialog: presses Cancel.
// Menu: closes it as Escape does. Dialog: ends it with IDCANCEL.
void Answer(const ModalInfo& info);
// Menu: chooses the item with this command id as a user would (Enter on it, so a greyed one
// is not taken and the menu stays open); whether it was taken.
bool ChooseMenuItem(const ModalInfo& info, UINT nID);
// File dialog: types the name into the file-name box and presses Open, as a user would;
// the dialog stays open when it refuses the name.
void ChooseFile(const ModalInfo& info, const std::string& name);

// Replaces the process end of ExitProcess: the hook gets the code and ExitProcess returns.
// nullptr restores the real end.
void SetExitProcessHook(std::function<void(UINT)> hook);

// Replaces the desktop's help viewer: gets the help file's path and context, returns whether
// a viewer started. nullptr restores the real one.
void SetHelpLauncher(std::function<bool(const std::string& path, DWORD context)> launcher);

// How often CWnd::Default ran for a message since the last reset.
int DefaultCount(UINT message);
// How often something the desktop's media controls show may have changed (each time, the
// media announcement runs) since the last reset.
int MediaChangeCount();
void ResetCounters();

// Runs body inside the dialog's modal loop once the dialog is shown, then returns what
// DoModal returned. A body that leaves the dialog open ends it with IDCANCEL.
INT_PTR RunModal(CDialog& dlg, const std::function<void()>& body);

} // namespace afxtest

#endif
