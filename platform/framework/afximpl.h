// The framework's private side: the Qt state behind every window and the pieces that the
// class sources share. Never included by the program.
#ifndef TUNVANE_AFXIMPL_H
#define TUNVANE_AFXIMPL_H

#include "afxtest.h"
#include "afxwin.h"

#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QButtonGroup;
class QEventLoop;
class QKeyEvent;
class QPainter;

struct AfxIcon {
    std::vector<QImage> images; // as registered, largest first
    QIcon ToQIcon() const;
    const QImage* ImageFor(int size) const;
};

struct AfxDC {
    QPainter* painter = nullptr; // null when the window is not painting now
};

struct AfxMenu;
struct AfxMenuItem {
    UINT flags = 0; // MF_ flags without MF_END
    UINT id = 0;
    std::string text;
    std::unique_ptr<AfxMenu> popup;
};
struct AfxMenu {
    std::vector<AfxMenuItem> items;
};

struct AfxDrop {
    std::vector<std::string> files; // paths as the bytes the system names them by
};

// The main window's controls that the desktop's media controls stand for.
struct AfxMediaControls {
    int play = 0, pause = 0, stop = 0;
    std::vector<int> tracks;
    int title = 0, file = 0;
    int lastTransport = 0; // the last of play, pause and stop clicked: paused or stopped
    bool hasState = false; // the window has told what its controls do not show
    AFX_MEDIA_STATE state = {AFX_MEDIA_NONE, 1.0, -1, FALSE};
};

enum class AfxControlKind { None, PushButton, RadioButton, CheckBox, GroupBox, Static, Progress };

struct AfxWindowImpl {
    explicit AfxWindowImpl(CWnd* wnd) : owner(wnd) {}
    ~AfxWindowImpl();

    CWnd* owner;
    QPointer<QWidget> widget;
    AfxControlKind kind = AfxControlKind::None;
    int id = 0;

    // Dialog windows: the controls' window objects in template order, owned here.
    std::vector<std::unique_ptr<CWnd>> controls;
    // Radio buttons: the exclusive group they belong to, owned by the dialog widget.
    QButtonGroup* group = nullptr;

    std::map<UINT_PTR, std::unique_ptr<QTimer>> timers;

    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Message> current; // the messages being handled, innermost last

    bool painting = false; // a paint event runs: a paint DC may draw

    // The text as the program set it, byte for byte; textSet once it has set one.
    std::string rawText;
    bool textSet = false;
    unsigned textSerial = 0;                 // changes with each text set
    bool mediaShown = false;                 // a control that the desktop's media controls show
    std::unique_ptr<AfxMediaControls> media; // the main window's, once named

    // Dialog windows: where the template puts the window, unless it asks to be centred.
    bool centre = false;
    QPoint position;

    // Modal state of a dialog.
    QEventLoop* loop = nullptr;
    bool ended = false;
    int result = 0;
    UINT helpId = 0;
    std::function<void()> onShown; // afxtest::RunModal's body

    void DestroyChildren();
};

// Registry of window objects by widget, so that tests and events find their CWnd.
void AfxBindWidget(QWidget* widget, CWnd* wnd);
CWnd* AfxWndFromWidget(const QWidget* widget);

namespace afximpl {
// The test hooks that the framework consults (afxtest.cpp). Without a hook set, each does
// nothing, and those that answer return false.
void NotifyModal(QWidget* widget, afxtest::ModalKind kind, const std::string& text,
                 const std::string& caption, UINT type, CWnd* owner);
// True when a test's help launcher took the request; started is its answer.
bool HelpHooked(const std::string& path, DWORD context, bool& started);
bool ExitHooked(UINT code);
void CountDefault(UINT message);
void CountMediaChange();

// Builds a dialog's widget and its controls from the template.
void BuildDialog(CWnd* wnd, const DLGTEMPLATEEX& tmpl, QWidget* parent);
// Places a dialog that asks for it in the middle of its screen's work area.
void CentreOnScreen(QWidget* widget);

// The widget that owns a framework modal window: the preferred window's, else the main
// window's, and only while it is shown; nullptr otherwise (modal.cpp).
QWidget* OwnerWidget(CWnd* preferred);

const AfxIconResource* FindIconResource(UINT id);

// While one lives (modal.cpp), a framework modal window (message box, file dialog, popup
// menu, a dialog run over another) stands in front of the dialogs: they take no input, as
// windows disabled by their owned box, and get their activation and focus back when it
// closes. front is the window in front when it is a dialog itself, which keeps its input.
class ModalScope {
public:
    explicit ModalScope(QWidget* owner, QWidget* front = nullptr);
    ~ModalScope();
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    QPointer<QWidget> m_owner;
    QPointer<QWidget> m_focus;
    QPointer<QWidget> m_active;
    QPointer<QWidget> m_previousFront;
};

QString FromUtf8(LPCTSTR text);
std::string ExecutablePath();

// The command line (cmdline.cpp). What the arguments after the program's name ask for.
struct Arguments {
    enum Action { Run, Help, Version, Usage } action = Run;
    std::string file;  // Run: the first file, as given or decoded from its file:// URI
    std::string error; // Usage: what was wrong
};
// A start without a window (windowless) answers only --help and --version here: its options
// and files are the application's to judge.
Arguments ParseArguments(const std::vector<std::string>& args, bool windowless = false);
// The local path a file:// URI names, byte for byte; nothing for another scheme or host, a
// broken escape or an escaped NUL.
std::optional<std::string> LocalPathFromUri(std::string_view uri);
// The file:// URI of an absolute path: every byte outside the unreserved set escaped.
std::string FileUriFromPath(std::string_view path);
// The path made absolute against the working folder, without resolving links.
std::string AbsolutePath(const std::string& path);
// Keeps the arguments for CWinApp::ParseCommandLine, and the program's name for messages.
void KeepCommandLine(int argc, char** argv);
// Answers --help, --version and (unless windowless) wrong arguments, ending the process;
// before any display is opened.
void HandleCommandLine(bool windowless);
// True in a start without a window (CWinApp::IsWindowlessCommandLine said so).
bool IsWindowlessStart();

// The desktop side (desktop.cpp). True while a framework modal window stands in front.
bool InModal();
// Files to open and raise requests wait until the main window is up and free.
void RequestOpen(const std::string& path);
void RequestRaise();
void DeliverPending();
// Sends WM_APPCOMMAND to the main window, unless a modal window stands in front of it.
void SendAppCommand(int command, int device);
// Something the desktop's media controls show may have changed.
void MediaStateChanged();
// The position has jumped: the desktop's media controls are told the new one.
void MediaSeeked();
// The main window's answers to WM_QUERYMEDIAPOSITION (0 without one) and WM_SETMEDIAVOLUME.
LONGLONG ReadMediaPosition();
void SendMediaVolume(double volume);
// What the desktop's media controls show, read from the main window's controls.
struct MediaState {
    bool canPlay = false, canPause = false, canStop = false;
    bool canNext = false, canPrevious = false;
    enum Status { Stopped, Playing, Paused } status = Stopped;
    bool hasFile = false;
    std::string file; // bytes
    QString title;
    int fileSerial = 0; // changes with each file shown
    double volume = 1.0;
    LONGLONG length = -1; // microseconds, -1 unknown
};
MediaState ReadMediaState();
// The files a text/uri-list names that are local, in its order, byte for byte; the list is
// read no further than the `most`-th of them.
std::vector<std::string> LocalFilesFromUriList(std::string_view list, std::size_t most = SIZE_MAX);

// On X11, a drop's list is read off the windows' thread, as far as its first local file,
// while the drop waits (xdnd_reader.cpp); elsewhere the window reads it through Qt. The scope
// lives while the application does.
class DropReaderScope {
public:
    DropReaderScope();
    ~DropReaderScope();
    DropReaderScope(const DropReaderScope&) = delete;
    DropReaderScope& operator=(const DropReaderScope&) = delete;

private:
    std::unique_ptr<class DropReader> m_reader;
};
bool DropReaderActive();
// The drag that entered offers a uri-list: its drop is read ahead.
void NoteDragOffersUriList(bool offers);
// The files of the drop being delivered, when read ahead; nothing when it was not.
std::optional<std::vector<std::string>> TakeDroppedFiles();
// Text from outside made safe for a terminal: a control character or a byte that is not
// UTF-8 becomes '?', so that nothing typed or named can move the cursor or set colours.
std::string TerminalSafe(std::string_view text);
} // namespace afximpl

// A static text control: plain text only, with the class library's prefix rule applied when
// painting ("&x" underlines x, "&&" shows one ampersand) unless the control asks for none.
class AfxStaticLabel : public QLabel {
    Q_OBJECT
public:
    AfxStaticLabel(bool prefix, bool wrap, QWidget* parent);
    bool Prefix() const { return m_prefix; }
    // Sets the text; screen readers get it as it shows, without the prefix marks.
    void SetLabelText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_prefix;
    bool m_wrap;
};

// A group box drawn the classic way: the frame's top line runs through the middle of the
// title, so the controls below the title stay clear of it.
class AfxGroupBox : public QGroupBox {
    Q_OBJECT
public:
    AfxGroupBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The top-level widget of a dialog built from a template: turns Qt's events into messages.
class AfxDialogWidget : public QWidget {
    Q_OBJECT
public:
    AfxDialogWidget(CWnd* wnd, QWidget* parent);
    void Watch(QWidget* control);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool HandleKey(QKeyEvent* event);
    bool SendAppCommand(Qt::KeyboardModifiers mods, int command);
    CWnd* m_wnd;
    bool m_dropHasFile = false; // the drag under way names a local file
};

#endif
