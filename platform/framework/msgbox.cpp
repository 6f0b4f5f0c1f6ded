// AfxMessageBox: a modal Qt message box owned by the main window.
#include "afximpl.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace {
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
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && qobject_cast<AfxDialogWidget*>(widget->window()))
                return true;
            return false;
        }
        default:
            return false;
        }
    }
};

int g_modalDepth = 0;
InputBlocker* g_blocker = nullptr;

QMessageBox::Icon IconFor(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}
} // namespace

QWidget* afximpl::OwnerWidget(CWnd* preferred) {
    CWnd* owner = preferred ? preferred : AfxGetMainWnd();
    QWidget* widget = owner && owner->Impl() ? owner->Impl()->widget.data() : nullptr;
    // A window that is not shown yet cannot own anything the user sees.
    return widget && widget->isVisible() ? widget : nullptr;
}

afximpl::ModalScope::ModalScope(QWidget* owner)
    : m_owner(owner), m_focus(owner ? owner->focusWidget() : nullptr),
      m_active(QApplication::activeWindow()) {
    if (g_modalDepth++ == 0 && QCoreApplication::instance()) {
        g_blocker = new InputBlocker;
        QCoreApplication::instance()->installEventFilter(g_blocker);
    }
}

afximpl::ModalScope::~ModalScope() {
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
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    // An OK-only box that names no icon gets the warning icon.
    if ((nType & MB_TYPEMASK) == MB_OK && (nType & MB_ICONMASK) == 0)
        nType |= MB_ICONEXCLAMATION;
    CWnd* owner = AfxGetMainWnd();
    QWidget* parent = afximpl::OwnerWidget(owner);
    CWinApp* app = AfxGetApp();
    QString caption = afximpl::FromUtf8(app && app->m_pszAppName ? app->m_pszAppName : "");
    std::string text = lpszText ? lpszText : "";

    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setIcon(IconFor(nType));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    QTimer::singleShot(0, &box, [&box, text, caption, nType, owner] {
        afximpl::NotifyModal(&box, 0, text, caption.toStdString(), nType, owner);
    });
    afximpl::ModalScope scope(parent);
    box.exec();
    return IDOK;
}
