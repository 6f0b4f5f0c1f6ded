// CWnd: a window object over a Qt widget, its messages, default processing and timers.
#include "afximpl.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {
const char kWndProperty[] = "afxWnd";

// Keeps a message on the window's stack while it is handled, so Default knows which it is.
class CurrentMessage {
public:
    // Messages nest: a handler that sends another message pushes a second entry, and Default reads
    // the last one. The destructor pops it again on every way out, so the outer message is current
    // once more. The impl is held by plain pointer and has to outlive the handling.
    CurrentMessage(AfxWindowImpl* impl, UINT m, WPARAM w, LPARAM l) : m_impl(impl) {
        m_impl->current.push_back({m, w, l});
    }
    ~CurrentMessage() { m_impl->current.pop_back(); }
    CurrentMessage(const CurrentMessage&) = delete;
    CurrentMessage& operator=(const CurrentMessage&) = delete;

private:
    AfxWindowImpl* m_impl;
};

// The kind is tested first because a push button is a QAbstractButton too; a window of another
// kind gives null, which callers take as "no check state".
QAbstractButton* CheckableButton(const AfxWindowImpl* impl) {
    if (impl->kind != AfxControlKind::RadioButton && impl->kind != AfxControlKind::CheckBox)
        return nullptr;
    return qobject_cast<QAbstractButton*>(impl->widget.data());
}

// Qt's exclusive groups refuse to uncheck their checked button; the class library lets a
// program clear a whole group, so exclusivity is lifted around the change.
void SetButtonCheck(AfxWindowImpl* impl, bool checked) {
    QAbstractButton* button = CheckableButton(impl);
    if (!button)
        return;
    // Told only when the state really changes, and before the button itself is changed.
    if (impl->mediaShown && button->isChecked() != checked)
        afximpl::MediaStateChanged();
    // Only unchecking needs the detour; checking a button in an exclusive group makes Qt uncheck
    // the others.
    if (!checked && impl->group && impl->group->exclusive()) {
        impl->group->setExclusive(false);
        button->setChecked(false);
        impl->group->setExclusive(true);
        return;
    }
    button->setChecked(checked);
}

// One counter for all windows, so the serials of two windows tell which text was set later. The
// first text set gets 1.
unsigned g_textSerial = 0;
} // namespace

// The pointer is stored as a void* made from a CWnd*, and AfxWndFromWidget casts it back to
// exactly that type; storing a derived pointer without the cast could give a wrong address.
void AfxBindWidget(QWidget* widget, CWnd* wnd) {
    widget->setProperty(kWndProperty, QVariant::fromValue(static_cast<void*>(wnd)));
}

CWnd* AfxWndFromWidget(const QWidget* widget) {
    if (!widget)
        return nullptr;
    // A widget that was never bound has no such property, and the empty variant yields a null
    // pointer.
    return static_cast<CWnd*>(widget->property(kWndProperty).value<void*>());
}

// Timers go first, as their slots hold a plain pointer to the CWnd and must not fire while it is
// being taken apart. The controls follow, and the window's own widget is last; deleting a null
// widget does nothing.
AfxWindowImpl::~AfxWindowImpl() {
    timers.clear();
    DestroyChildren();
    delete widget.data();
}

void AfxWindowImpl::DestroyChildren() {
    controls.clear();
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_pImpl(std::make_unique<AfxWindowImpl>(this)) {}

// The application must not keep a pointer to a window that is gone; another main window is left
// alone.
CWnd::~CWnd() {
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this)
        app->m_pMainWnd = nullptr;
}

// Searches this window's own list only, not the controls' children. With duplicate ids the first
// in the list wins.
CWnd* CWnd::GetDlgItem(int nID) const {
    for (const auto& control : m_pImpl->controls)
        if (control->m_pImpl->id == nID)
            return control.get();
    return nullptr;
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    QWidget* w = m_pImpl->widget;
    if (!w)
        return FALSE;
    // WA_ForceDisabled is the widget's own setting. isEnabled() would also be false when merely a
    // parent is disabled, and the returned previous state would then be wrong.
    BOOL wasDisabled = w->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
    w->setEnabled(bEnable != FALSE);
    // Equal here means changed: wasDisabled 1 with bEnable 1 enables a disabled control, and 0
    // with 0 disables an enabled one. Repeating the present state tells nobody.
    if (m_pImpl->mediaShown && wasDisabled == (bEnable != FALSE))
        afximpl::MediaStateChanged();
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    QWidget* w = m_pImpl->widget;
    return w && !w->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    QWidget* w = m_pImpl->widget;
    if (!w)
        return;
    // Kept as given: a path that is not UTF-8 still names its file.
    std::string raw = lpszString ? lpszString : "";
    // The text the control shows already (the readout's, between rows): nothing to convert,
    // lay out, paint or tell a screen reader. It still counts as set again.
    const bool same = m_pImpl->textSet && m_pImpl->rawText == raw;
    m_pImpl->rawText = std::move(raw);
    // Tells a text set to empty from one never set, so the first empty text still reaches the
    // widget.
    m_pImpl->textSet = true;
    m_pImpl->textSerial = ++g_textSerial;
    // The readout's ten texts a second are nothing the desktop's media controls show.
    if (m_pImpl->mediaShown)
        afximpl::MediaStateChanged();
    if (same)
        return;
    QString text = afximpl::FromUtf8(m_pImpl->rawText.c_str());
    // AfxStaticLabel is tested before QLabel so that its text goes through SetLabelText. A widget
    // of none of these kinds takes the text as its window title.
    if (auto* label = qobject_cast<AfxStaticLabel*>(w))
        label->SetLabelText(text);
    else if (auto* plain = qobject_cast<QLabel*>(w))
        plain->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(text);
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        box->setTitle(text);
    else
        w->setWindowTitle(text);
}

// Reads what the widget shows, not the raw bytes kept by SetWindowText, so a text that was not
// valid UTF-8 comes back as converted. With no widget the result is an empty string.
int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const {
    QWidget* w = m_pImpl->widget;
    if (!lpszStringBuf || nMaxCount <= 0)
        return 0;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        text = button->text();
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        text = box->title();
    else if (w)
        text = w->windowTitle();
    QByteArray utf8 = text.toUtf8();
    // Counted in bytes, with one kept for the terminator: "Pause" into a buffer of 4 gives "Pau"
    // and returns 3.
    int n = std::min<int>(int(utf8.size()), nMaxCount - 1);
    std::memcpy(lpszStringBuf, utf8.constData(), size_t(n));
    lpszStringBuf[n] = '\0';
    return n;
}

int CWnd::GetDlgCtrlID() const {
    return m_pImpl->id;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

// Every checkable control in the id range is set, the chosen one on and the others off. For 1000
// to 1002 with 1001, the outer two are cleared. An id outside the range clears them all, which is
// why SetButtonCheck has to get past exclusive groups.
void CWnd::CheckRadioButton(int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
    for (const auto& control : m_pImpl->controls) {
        int id = control->m_pImpl->id;
        if (id >= nIDFirstButton && id <= nIDLastButton)
            SetButtonCheck(control->m_pImpl.get(), id == nIDCheckButton);
    }
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse,
                        void (*lpfnTimer)(HWND, UINT, UINT_PTR, DWORD)) {
    if (!m_pImpl->widget)
        return 0;
    auto& timer = m_pImpl->timers[nIDEvent];
    // An id already in use keeps its QTimer, and the start below restarts it with the new
    // interval.
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // The slot lives as long as the QTimer and captures this unowned, so timers must end
        // before the window does; OnDestroy and the impl's destructor see to that.
        QObject::connect(timer.get(), &QTimer::timeout, [this, nIDEvent, lpfnTimer] {
            if (lpfnTimer)
                lpfnTimer(GetSafeHwnd(), WM_TIMER, nIDEvent, 0);
            else
                WindowProc(WM_TIMER, nIDEvent, 0);
        });
    }
    // At least 1 ms: a QTimer with interval 0 would fire on each pass of the event loop.
    timer->start(int(std::max<UINT>(nElapse, 1)));
    return nIDEvent ? nIDEvent : 1;
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
    auto it = m_pImpl->timers.find(nIDEvent);
    if (it == m_pImpl->timers.end())
        return FALSE;
    // A timer may be killed from its own timeout: let Qt finish delivering it first.
    it->second->stop();
    // Ownership leaves the map before the entry is erased; otherwise the erase would delete the
    // timer, and the slot that may be running, at once.
    it->second.release()->deleteLater();
    m_pImpl->timers.erase(it);
    return TRUE;
}

BOOL CWnd::IsIconic() const {
    QWidget* w = m_pImpl->widget;
    return w && w->isMinimized() ? TRUE : FALSE;
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    if (!lpRect)
        return;
    QWidget* w = m_pImpl->widget;
    *lpRect = RECT{0, 0, w ? w->width() : 0, w ? w->height() : 0};
}

void CWnd::GetWindowRect(LPRECT lpRect) const {
    if (!lpRect)
        return;
    QWidget* w = m_pImpl->widget;
    if (!w) {
        *lpRect = RECT{0, 0, 0, 0};
        return;
    }
    // A top-level window is measured with its frame, a child by its own area moved to screen
    // coordinates. The right and bottom edges are exclusive, hence left + width: 100 and 200 give
    // 300, where QRect::right() would say 299.
    QRect frame =
        w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    *lpRect =
        RECT{frame.left(), frame.top(), frame.left() + frame.width(), frame.top() + frame.height()};
}

void CWnd::ClientToScreen(LPPOINT lpPoint) const {
    QWidget* w = m_pImpl->widget;
    if (!lpPoint || !w)
        return;
    QPoint global = w->mapToGlobal(QPoint(int(lpPoint->x), int(lpPoint->y)));
    *lpPoint = POINT{global.x(), global.y()};
}

// Both corners go through the point version, which leaves them as they are when there is no
// widget.
void CWnd::ClientToScreen(LPRECT lpRect) const {
    if (!lpRect)
        return;
    POINT topLeft{lpRect->left, lpRect->top};
    POINT bottomRight{lpRect->right, lpRect->bottom};
    ClientToScreen(&topLeft);
    ClientToScreen(&bottomRight);
    *lpRect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

// The handle is the widget's own address, null while there is no widget.
HWND CWnd::GetSafeHwnd() const {
    return static_cast<HWND>(m_pImpl->widget.data());
}

// The order is fixed: the message is made current, the media state is noted, the message map gets
// its turn, then for commands the application, and last Default. The first that handles the
// message ends the path.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    CurrentMessage scope(m_pImpl.get(), message, wParam, lParam);
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && m_pImpl->media) {
        AfxMediaControls& media = *m_pImpl->media;
        int id = LOWORD(wParam);
        // Noted before the handlers run, so they already see the new lastTransport. Id 0 is
        // excluded because it could match a control id that is unset.
        if (id && (id == media.play || id == media.pause || id == media.stop)) {
            media.lastTransport = id;
            afximpl::MediaStateChanged();
        } else if (std::find(media.tracks.begin(), media.tracks.end(), id) != media.tracks.end()) {
            // A click checks its radio button itself, past SetButtonCheck.
            afximpl::MediaStateChanged();
        }
    }
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result))
        return result;
    if (message == WM_COMMAND) {
        CWinApp* app = AfxGetApp();
        if (app && app->OnCmdMsg(LOWORD(wParam), HIWORD(wParam)))
            return 0;
    }
    return Default();
}

// Takes no arguments: handlers such as OnPaint call it, and it works on the message WindowProc put
// on the stack. Called outside any message, it returns 0.
LRESULT CWnd::Default() {
    if (m_pImpl->current.empty())
        return 0;
    // A copy, since a nested SendMessage pushes onto the same stack and may move its entries.
    const AfxWindowImpl::Message msg = m_pImpl->current.back();
    afximpl::CountDefault(msg.message);
    QWidget* w = m_pImpl->widget;
    switch (msg.message) {
    case WM_CLOSE:
        // The dialog manager's answer to a close request is a Cancel command.
        return SendMessage(WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);
    case WM_SETICON:
        if (w && msg.lParam) {
            // Qt keeps one icon per window; the big one is what the desktop shows.
            const auto* icon = reinterpret_cast<const AfxIcon*>(msg.lParam);
            if (msg.wParam == ICON_BIG || w->windowIcon().isNull())
                w->setWindowIcon(icon->ToQIcon());
        }
        return 0;
    case WM_ICONERASEBKGND: {
        auto* dc = reinterpret_cast<AfxDC*>(msg.wParam);
        if (w && dc && dc->painter)
            dc->painter->fillRect(w->rect(), w->palette().window());
        return 1;
    }
    case BM_GETCHECK:
        if (QAbstractButton* button = CheckableButton(m_pImpl.get()))
            return button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        return BST_UNCHECKED;
    case BM_SETCHECK:
        // Any value other than BST_CHECKED unchecks.
        SetButtonCheck(m_pImpl.get(), msg.wParam == BST_CHECKED);
        return 0;
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
        if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            // The old range is packed into one value, minimum low and maximum high, 16 bits each:
            // 0 to 100 gives 100 * 65536 = 6553600.
            const auto previous = MAKELONG(bar->minimum(), bar->maximum());
            if (msg.message == PBM_SETRANGE)
                bar->setRange(LOWORD(msg.lParam), HIWORD(msg.lParam));
            else
                bar->setRange(int(msg.wParam), int(msg.lParam));
            return LRESULT(previous);
        }
        return 0;
    case PBM_GETRANGE:
        if (auto* bar = qobject_cast<QProgressBar*>(w))
            return msg.wParam ? bar->minimum() : bar->maximum();
        return 0;
    case PBM_SETPOS:
        if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            // A QProgressBar that was never set, or was reset, has a value one below its minimum.
            // It is reported as the minimum, so a fresh bar of 0 to 100 says 0, not -1.
            const int previous = bar->value() < bar->minimum() ? bar->minimum() : bar->value();
            // QProgressBar ignores a value outside its range; clamped, 150 in a range of 0 to 100
            // fills the bar instead.
            bar->setValue(std::clamp(int(msg.wParam), bar->minimum(), bar->maximum()));
            return previous;
        }
        return 0;
    case PBM_GETPOS:
        if (auto* bar = qobject_cast<QProgressBar*>(w))
            return bar->value() < bar->minimum() ? bar->minimum() : bar->value();
        return 0;
    case BM_CLICK:
        // As a click by the user: a disabled or hidden button does nothing.
        if (auto* button = qobject_cast<QAbstractButton*>(w);
            button && button->isEnabled() && button->isVisible())
            button->click();
        return 0;
    default:
        // WM_PAINT: Qt has already filled the background, which is all a dialog paints.
        return 0;
    }
}

// Timers stop before the default processing, so none fires into a window being destroyed.
void CWnd::OnDestroy() {
    m_pImpl->timers.clear();
    Default();
}

void CWnd::OnPaint() {
    Default();
}

void CWnd::OnTimer(UINT_PTR) {
    Default();
}

// Default has no case for this message and returns 0, so the cursor is null unless a derived class
// supplies one.
HCURSOR CWnd::OnQueryDragIcon() {
    return reinterpret_cast<HCURSOR>(Default());
}

// ---------------------------------------------------------------------------------------------

CProgressCtrl::CProgressCtrl() = default;
CProgressCtrl::~CProgressCtrl() = default;

// Negative bounds survive the casts: -5 is widened to WPARAM and comes back as -5 through int() in
// Default.
void CProgressCtrl::SetRange32(int nLower, int nUpper) {
    SendMessage(PBM_SETRANGE32, WPARAM(nLower), LPARAM(nUpper));
}

// Two messages, as each returns one bound: TRUE asks for the minimum, FALSE for the maximum. The
// const_cast is needed because SendMessage is not const.
void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
    auto* self = const_cast<CProgressCtrl*>(this);
    nLower = int(self->SendMessage(PBM_GETRANGE, TRUE, 0));
    nUpper = int(self->SendMessage(PBM_GETRANGE, FALSE, 0));
}

// Returns the position before the change, not the clamped new one.
int CProgressCtrl::SetPos(int nPos) {
    return int(SendMessage(PBM_SETPOS, WPARAM(nPos), 0));
}

int CProgressCtrl::GetPos() const {
    return int(const_cast<CProgressCtrl*>(this)->SendMessage(PBM_GETPOS, 0, 0));
}
