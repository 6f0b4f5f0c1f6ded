// CDialog: windows built from dialog templates, their keys, and the modal loop.
#include "afximpl.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace {
struct BaseUnits {
    int x, y;
};

// The dialog manager's measure: the average width of the 52 letters, rounded as the system
// rounds it, and the font's full height.
BaseUnits MeasureBaseUnits(const QFont& font) {
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect ToPixels(const BaseUnits& units, int x, int y, int cx, int cy) {
    return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(cx, units.x, 4),
                 MulDiv(cy, units.y, 8));
}

QFont TemplateFont(const DLGTEMPLATEEX& tmpl) {
    QFont font;
    if (tmpl.typeface && *tmpl.typeface)
        font.setFamily(QString::fromUtf8(tmpl.typeface));
    if (tmpl.pointSize > 0)
        font.setPointSize(tmpl.pointSize);
    if (tmpl.weight >= 700)
        font.setWeight(QFont::Bold);
    font.setItalic(tmpl.italic != 0);
    return font;
}

// To assistive technologies a dialog's window is a dialog, as the class library's dialogs
// are; Qt would call a plain top-level widget a client area ("filler").
QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
    if (auto* dialog = qobject_cast<AfxDialogWidget*>(object))
        return new QAccessibleWidget(dialog, QAccessible::Dialog);
    return nullptr;
}

void SendClick(CWnd* dialog, int id) {
    dialog->SendMessage(WM_COMMAND, MAKELONG(id, BN_CLICKED), 0);
}

QWidget* MakeControl(const DLGITEMTEMPLATEEX& item, QWidget* parent, AfxControlKind& kind) {
    QString text = afximpl::FromUtf8(item.title);
    if (item.windowClass == AfxControlClass::Progress) {
        kind = AfxControlKind::Progress;
        auto* bar = new QProgressBar(parent);
        // The class library's bar starts at 0 of 0..100 and shows no text of its own.
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        bar->setFocusPolicy(Qt::NoFocus);
        if (!text.isEmpty())
            bar->setAccessibleName(text);
        return bar;
    }
    if (item.windowClass == AfxControlClass::Static) {
        kind = AfxControlKind::Static;
        DWORD type = item.style & SS_TYPEMASK;
        auto* label =
            new AfxStaticLabel(!(item.style & SS_NOPREFIX), type != SS_LEFTNOWORDWRAP, parent);
        label->SetLabelText(text);
        if (item.exStyle & WS_EX_STATICEDGE) {
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setLineWidth(1);
        }
        label->setFocusPolicy(Qt::NoFocus);
        return label;
    }
    switch (item.style & BS_TYPEMASK) {
    case BS_AUTORADIOBUTTON: {
        kind = AfxControlKind::RadioButton;
        // Exclusive through its QButtonGroup. Turning auto-exclusive off would make screen
        // readers call it a check box.
        return new QRadioButton(text, parent);
    }
    case BS_AUTOCHECKBOX:
        kind = AfxControlKind::CheckBox;
        return new QCheckBox(text, parent);
    case BS_GROUPBOX: {
        kind = AfxControlKind::GroupBox;
        auto* box = new AfxGroupBox(text, parent);
        box->setFocusPolicy(Qt::NoFocus);
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        return box;
    }
    default: {
        kind = AfxControlKind::PushButton;
        auto* button = new QPushButton(text, parent);
        // The dialog itself decides what Enter does.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------

AfxStaticLabel::AfxStaticLabel(bool prefix, bool wrap, QWidget* parent)
    : QLabel(parent), m_prefix(prefix), m_wrap(wrap) {
    setTextFormat(Qt::PlainText);
    setWordWrap(wrap);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The readout changes ten times a second: a label that paints its own background spares
    // the dialog and its siblings a repaint on every change.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void AfxStaticLabel::SetLabelText(const QString& text) {
    setText(text);
    if (!m_prefix)
        return;
    // "&&" shows one ampersand; a lone "&" only marks the next character.
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&')
                shown += u'&', ++i;
            continue;
        }
        shown += text[i];
    }
    setAccessibleName(shown);
}

void AfxGroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFontMetrics metrics(font());
    int top = metrics.height() / 2;
    // An etched line, as the classic box has it; the style's own frame would leave room
    // for the title above the line.
    QRect line = rect().adjusted(0, top, -2, -2);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(line);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(line.translated(1, 1));
    QString text = title();
    if (text.isEmpty())
        return;
    int indent = metrics.averageCharWidth();
    QRect titleRect(indent, 0, metrics.horizontalAdvance(QString(text).remove(u'&')) + indent,
                    metrics.height());
    painter.fillRect(titleRect, palette().brush(backgroundRole()));
    style()->drawItemText(&painter, titleRect, Qt::AlignCenter | Qt::TextShowMnemonic, palette(),
                          isEnabled(), text, QPalette::WindowText);
}

void AfxStaticLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().brush(backgroundRole()));
    drawFrame(&painter);
    int flags = Qt::AlignLeft | Qt::AlignTop | (m_wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    // Without either mnemonic flag Qt draws ampersands as they are.
    if (m_prefix)
        flags |= Qt::TextShowMnemonic;
    painter.setClipRect(contentsRect());
    style()->drawItemText(&painter, contentsRect(), flags, palette(), isEnabled(), text(),
                          foregroundRole());
}

// ---------------------------------------------------------------------------------------------

AfxDialogWidget::AfxDialogWidget(CWnd* wnd, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_wnd(wnd) {}

void AfxDialogWidget::Watch(QWidget* control) {
    control->installEventFilter(this);
}

void AfxDialogWidget::paintEvent(QPaintEvent*) {
    AfxWindowImpl* impl = m_wnd->Impl();
    impl->painting = true;
    m_wnd->WindowProc(WM_PAINT, 0, 0);
    impl->painting = false;
}

void AfxDialogWidget::contextMenuEvent(QContextMenuEvent* event) {
    // Reaches the dialog from its own area and from every control that has no menu of its
    // own. The window clicked: the control under the pointer, else the dialog.
    CWnd* clicked = m_wnd;
    LPARAM point;
    if (event->reason() == QContextMenuEvent::Keyboard) {
        point = LPARAM(MAKELONG(WORD(-1), WORD(-1)));
        if (CWnd* focused = AfxWndFromWidget(QApplication::focusWidget());
            focused && QApplication::focusWidget()->window() == this)
            clicked = focused;
    } else {
        const QPoint global = event->globalPos();
        point = LPARAM(MAKELONG(WORD(short(global.x())), WORD(short(global.y()))));
        for (QWidget* w = childAt(event->pos()); w && w != this; w = w->parentWidget()) {
            if (CWnd* wnd = AfxWndFromWidget(w)) {
                clicked = wnd;
                break;
            }
        }
    }
    event->accept();
    m_wnd->SendMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(clicked), point);
}

void AfxDialogWidget::closeEvent(QCloseEvent* event) {
    // The window goes only when the dialog ends; the request becomes a message.
    event->ignore();
    m_wnd->WindowProc(WM_CLOSE, 0, 0);
}

void AfxDialogWidget::keyPressEvent(QKeyEvent* event) {
    if (!HandleKey(event))
        QWidget::keyPressEvent(event);
}

bool AfxDialogWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(event)))
        return true;
    // A disabled control takes no input, so Qt would drop its right click; the dialog gets
    // it, as the click over a disabled control reaches the dialog under the class library.
    if (event->type() == QEvent::ContextMenu) {
        auto* control = qobject_cast<QWidget*>(watched);
        if (control && !control->isEnabled() && control->window() == this) {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            QContextMenuEvent mapped(menu->reason(), control->mapTo(this, menu->pos()),
                                     menu->globalPos(), menu->modifiers());
            contextMenuEvent(&mapped);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool AfxDialogWidget::SendAppCommand(Qt::KeyboardModifiers mods, int command) {
    WORD keys = 0;
    if (mods & Qt::ShiftModifier)
        keys |= 0x0004; // MK_SHIFT
    if (mods & Qt::ControlModifier)
        keys |= 0x0008; // MK_CONTROL
    m_wnd->SendMessage(WM_APPCOMMAND, reinterpret_cast<WPARAM>(m_wnd),
                       LPARAM(MAKELONG(keys, WORD(command | FAPPCOMMAND_KEY))));
    return true;
}

bool AfxDialogWidget::HandleKey(QKeyEvent* event) {
    Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    switch (event->key()) {
    case Qt::Key_Escape:
        if (mods)
            return false;
        SendClick(m_wnd, IDCANCEL);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        if (mods & ~Qt::ShiftModifier)
            return false;
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (button && button->window() == this && button->isEnabled())
            button->click();
        else
            SendClick(m_wnd, IDOK);
        return true;
    }
    case Qt::Key_Menu:
    case Qt::Key_F10: {
        // The menu key, and Shift+F10, ask for the context menu.
        if (event->key() == Qt::Key_F10 ? mods != Qt::ShiftModifier : mods != 0)
            return false;
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint(), event->modifiers());
        contextMenuEvent(&menu);
        return true;
    }
    case Qt::Key_F1:
        if (mods)
            return false;
        m_wnd->SendMessage(WM_COMMAND, MAKELONG(ID_HELP, 0), 0);
        return true;
    // The keyboard's media keys, as the system turns them into application commands. The
    // one play key of most keyboards plays and pauses.
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaTogglePlayPause:
        return SendAppCommand(mods, APPCOMMAND_MEDIA_PLAY_PAUSE);
    case Qt::Key_MediaPause:
        return SendAppCommand(mods, APPCOMMAND_MEDIA_PAUSE);
    case Qt::Key_MediaStop:
        return SendAppCommand(mods, APPCOMMAND_MEDIA_STOP);
    case Qt::Key_MediaNext:
        return SendAppCommand(mods, APPCOMMAND_MEDIA_NEXTTRACK);
    case Qt::Key_MediaPrevious:
        return SendAppCommand(mods, APPCOMMAND_MEDIA_PREVIOUSTRACK);
    case Qt::Key_F4:
        // Without a window manager (a bare X server) the keys reach the program itself.
        if (mods != Qt::AltModifier)
            return false;
        m_wnd->WindowProc(WM_CLOSE, 0, 0);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

void afximpl::BuildDialog(CWnd* wnd, const DLGTEMPLATEEX& tmpl, QWidget* parent) {
    static const bool accessibleDialogs = (QAccessible::installFactory(&DialogAccessible), true);
    (void)accessibleDialogs;
    AfxWindowImpl* impl = wnd->Impl();
    auto* dialog = new AfxDialogWidget(wnd, parent);
    impl->widget = dialog;
    AfxBindWidget(dialog, wnd);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowTitle(FromUtf8(tmpl.caption));
    // The template places its controls left to right; Qt's translations for a right-to-left
    // language would otherwise mirror their texts and marks inside those places.
    dialog->setLayoutDirection(Qt::LeftToRight);
    QFont font = TemplateFont(tmpl);
    dialog->setFont(font);
    BaseUnits units = MeasureBaseUnits(dialog->font());
    QRect frame = ToPixels(units, tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
    dialog->setFixedSize(frame.size());
    impl->centre = (tmpl.x == 0 && tmpl.y == 0) || (tmpl.style & DS_CENTER);
    impl->position = frame.topLeft();

    QWidget* previousStop = nullptr;
    QButtonGroup* group = nullptr;
    // A static text the program never addresses is a caption; a static it addresses shows a
    // value. As the system's accessibility names a control by the static text just before
    // it in the template, a value right after a caption is labelled by that caption, so that
    // a screen reader reads "Name: Tunvane Example" rather than a bare value.
    AfxStaticLabel* caption = nullptr;
    for (int i = 0; i < tmpl.itemCount && tmpl.items; ++i) {
        const DLGITEMTEMPLATEEX& item = tmpl.items[i];
        // The first control begins the first group; each WS_GROUP control the next.
        if (i == 0 || (item.style & WS_GROUP))
            group = nullptr;

        // A control's window object is of its class, so that the program may take it as one.
        std::unique_ptr<CWnd> control;
        if (item.windowClass == AfxControlClass::Progress)
            control = std::make_unique<CProgressCtrl>();
        else
            control = std::make_unique<CWnd>();
        AfxWindowImpl* cimpl = control->Impl();
        cimpl->id = item.id;
        QWidget* w = MakeControl(item, dialog, cimpl->kind);
        cimpl->widget = w;
        AfxBindWidget(w, control.get());
        // A control keeps the size its template gives it; fixed, a text change does not ask
        // the dialog to lay itself out again.
        QRect geometry = ToPixels(units, item.x, item.y, item.cx, item.cy);
        w->setFixedSize(geometry.size());
        w->move(geometry.topLeft());

        auto* label = qobject_cast<AfxStaticLabel*>(w);
        if (label && item.id != -1 && caption)
            caption->setBuddy(label);
        caption = label && item.id == -1 ? label : nullptr;

        if (cimpl->kind == AfxControlKind::RadioButton) {
            if (!group) {
                group = new QButtonGroup(dialog);
                group->setExclusive(true);
            }
            group->addButton(static_cast<QAbstractButton*>(w));
            cimpl->group = group;
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            int id = item.id;
            QObject::connect(button, &QAbstractButton::clicked, dialog,
                             [wnd, id] { SendClick(wnd, id); });
            button->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        }
        if (cimpl->kind != AfxControlKind::GroupBox && cimpl->kind != AfxControlKind::Static &&
            (item.style & WS_TABSTOP)) {
            if (previousStop)
                QWidget::setTabOrder(previousStop, w);
            previousStop = w;
        }
        w->setEnabled(!(item.style & WS_DISABLED));
        w->setVisible((item.style & WS_VISIBLE) != 0);
        dialog->Watch(w);
        impl->controls.push_back(std::move(control));
    }
}

void afximpl::CentreOnScreen(QWidget* widget) {
    QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect area = screen->availableGeometry();
    QSize frame = widget->frameGeometry().size();
    widget->move(area.x() + (area.width() - frame.width()) / 2,
                 area.y() + (area.height() - frame.height()) / 2);
}

// ---------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    const DLGTEMPLATEEX* tmpl = AfxFindDialogTemplate(m_nIDTemplate);
    if (!tmpl || m_pImpl->widget)
        return -1;
    AfxWindowImpl* impl = m_pImpl.get();
    CWnd* parentWnd = m_pParentWnd;
    QWidget* parent = parentWnd && parentWnd->Impl() ? parentWnd->Impl()->widget.data() : nullptr;
    afximpl::BuildDialog(this, *tmpl, parent);
    impl->ended = false;
    impl->result = IDCANCEL;
    impl->helpId = m_nIDHelp;
    QWidget* widget = impl->widget;

    if (OnInitDialog()) {
        for (const auto& control : impl->controls) {
            QWidget* w = control->Impl()->widget;
            if (w && w->focusPolicy() == Qt::StrongFocus && w->isEnabled() && !w->isHidden()) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }

    if (!impl->ended) {
        // A dialog run over a shown one (the main window's) is modal to it: the one below
        // takes no input until this one ends, and the desktop's requests wait.
        std::optional<afximpl::ModalScope> scope;
        if (QWidget* over = afximpl::OwnerWidget(parentWnd); over && over != widget) {
            widget->setWindowModality(Qt::ApplicationModal);
            scope.emplace(over, widget);
            QTimer::singleShot(0, widget, [widget, parentWnd] {
                afximpl::NotifyModal(widget, afxtest::ModalKind::Dialog, std::string(),
                                     widget->windowTitle().toStdString(), 0,
                                     parentWnd ? parentWnd : AfxGetMainWnd());
            });
        }
        if (impl->centre)
            afximpl::CentreOnScreen(widget);
        else
            widget->move(impl->position);
        widget->show();
        // Only a shown window knows its frame; centre it again with the frame.
        if (impl->centre)
            afximpl::CentreOnScreen(widget);
        widget->raise();
        widget->activateWindow();
        // Files the desktop asked to open before the window was up (the command line's).
        QTimer::singleShot(0, widget, &afximpl::DeliverPending);
        if (impl->onShown)
            QTimer::singleShot(0, widget, impl->onShown);
        QEventLoop loop;
        impl->loop = &loop;
        if (!impl->ended)
            loop.exec(QEventLoop::DialogExec);
        impl->loop = nullptr;
        widget->hide();
    }

    // The handlers of WM_DESTROY still see every control.
    WindowProc(WM_DESTROY, 0, 0);
    impl->timers.clear();
    impl->DestroyChildren();
    delete impl->widget.data();
    return impl->result;
}

void CDialog::EndDialog(int nResult) {
    m_pImpl->result = nResult;
    m_pImpl->ended = true;
    if (m_pImpl->loop)
        m_pImpl->loop->exit(nResult);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL) {
    CDataExchange exchange;
    DoDataExchange(&exchange);
    return TRUE;
}
