// AfxMessageBox: a modal Qt message box owned by the main window.
#include "afximpl.h"

#include <QMessageBox>
#include <QTimer>

namespace {
// Shows a text in an application-modal box with an OK button and returns IDOK however the box is
// closed. AfxMessageBox settles the icon bits first, and IconFor then maps them to Qt's icon. A
// main window that is not visible gives no parent, and the box then stands alone.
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
    // Fires inside exec's event loop, when the box is already up; text and caption are copied into
    // the callback.
    QTimer::singleShot(0, &box, [&box, text, caption, nType, owner] {
        afximpl::NotifyModal(&box, afxtest::ModalKind::MessageBox, text, caption.toStdString(),
                             nType, owner);
    });
    // Declared after the box, so it ends first and hands the focus back.
    afximpl::ModalScope scope(parent);
    box.exec();
    return IDOK;
}
