// The framework's modal windows (message boxes, the file dialog): who owns them, and the
// scope during which they stand in front of the dialogs.
#include "afximpl.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace {
int g_modalDepth = 0;
QPointer<QWidget> g_front; // the dialog in front, which keeps its input

// Drops input meant for a dialog's window: Qt's modality stops input at the window system,
// but not events sent straight to a widget.
class InputBlocker : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: {
            auto* widget = qobject_cast<QWidget*>(watched);
            return widget && qobject_cast<AfxDialogWidget*>(widget->window()) &&
                   widget->window() != g_front;
        }
        default:
            return false;
        }
    }
};

InputBlocker* g_blocker = nullptr;
} // namespace

bool afximpl::InModal() {
    return g_modalDepth > 0;
}

QWidget* afximpl::OwnerWidget(CWnd* preferred) {
    CWnd* owner = preferred ? preferred : AfxGetMainWnd();
    QWidget* widget = owner && owner->Impl() ? owner->Impl()->widget.data() : nullptr;
    // A window that is not shown yet cannot own anything the user sees.
    return widget && widget->isVisible() ? widget : nullptr;
}

afximpl::ModalScope::ModalScope(QWidget* owner, QWidget* front)
    : m_owner(owner), m_focus(owner ? owner->focusWidget() : nullptr),
      m_active(QApplication::activeWindow()), m_previousFront(g_front) {
    g_front = front;
    if (g_modalDepth++ == 0 && QCoreApplication::instance()) {
        g_blocker = new InputBlocker;
        QCoreApplication::instance()->installEventFilter(g_blocker);
    }
}

afximpl::ModalScope::~ModalScope() {
    g_front = m_previousFront;
    if (--g_modalDepth == 0) {
        delete g_blocker;
        g_blocker = nullptr;
    }
    // A modal window that is hidden rather than destroyed (the kept file dialog) would
    // otherwise stay Qt's active window, with the keyboard, until the window system says
    // otherwise.
    if (QWidget* active = QApplication::activeWindow(); active && !active->isVisible())
        QApplication::setActiveWindow(m_active && m_active->isVisible() ? m_active : nullptr);
    if (m_owner && m_owner->isVisible()) {
        m_owner->activateWindow();
        if (m_focus && m_focus->isVisible())
            m_focus->setFocus(Qt::OtherFocusReason);
    }
    // What the desktop asked for while the window was not free.
    if (g_modalDepth == 0 && QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), &afximpl::DeliverPending);
}
