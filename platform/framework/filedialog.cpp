// CFileDialog: the open-file dialog, on Qt's own (non-native) file dialog.
#include "afximpl.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <memory>

namespace {
// "description|pattern|...||" as Qt's name filters. Qt filters by the parenthesised part and,
// with HideNameFilterDetails, shows what precedes it: the description as given.
QStringList NameFilters(const std::string& filter) {
    QStringList parts = QString::fromStdString(filter).split(u'|');
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        out << parts[i] + QStringLiteral(" (") + patterns.simplified() + u')';
    }
    return out;
}

bool HasWildcard(const QString& name) {
    return name.contains(u'*') || name.contains(u'?');
}

// Accepts only the names the common dialog would: a typed name without an extension gets
// the default one unless it names a file as typed, and a file that must exist must exist.
class OpenFileDialog : public QFileDialog {
public:
    explicit OpenFileDialog(QWidget* parent) : QFileDialog(parent) {
        setOption(QFileDialog::DontUseNativeDialog);
        // Folder icons from the desktop theme cost start-up time and memory for no gain here.
        setOption(QFileDialog::DontUseCustomDirectoryIcons);
        setOption(QFileDialog::HideNameFilterDetails);
        // The dialog's own checks run in accept(); Qt's would refuse a name before the
        // default extension is added.
        setFileMode(QFileDialog::AnyFile);
        setWindowModality(Qt::ApplicationModal);
    }

    // One dialog per owner, made on first use: Qt keeps a little memory for every file
    // dialog ever made, which a long session of opening files would add up.
    static OpenFileDialog* For(QWidget* owner) {
        const auto name = QStringLiteral("afx_open_file_dialog");
        if (auto* kept = owner->findChild<OpenFileDialog*>(name, Qt::FindDirectChildrenOnly))
            return kept;
        auto* dialog = new OpenFileDialog(owner);
        dialog->setObjectName(name);
        return dialog;
    }

    // Makes the dialog as a new one for these options would be.
    void Prepare(const CFileDialog::Options& options) {
        m_options = options;
        m_chosen.clear();
        setAcceptMode(m_options.bOpen ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        QStringList filters = NameFilters(m_options.filter);
        setNameFilters(filters.isEmpty() ? QStringList{QStringLiteral("All Files (*)")} : filters);
        if (QLineEdit* edit = NameEdit())
            edit->setText(QString::fromStdString(m_options.fileName));
    }

    QString Chosen() const { return m_chosen; }

    void accept() override {
        QLineEdit* edit = NameEdit();
        QString typed = edit ? edit->text().trimmed() : QString();
        if (typed.isEmpty()) {
            QStringList files = selectedFiles();
            if (!files.isEmpty())
                typed = files.first();
        }
        if (typed.isEmpty() || HasWildcard(typed))
            return;
        QFileInfo info(directory().absoluteFilePath(typed));
        if (info.isDir()) {
            setDirectory(info.absoluteFilePath());
            if (edit)
                edit->clear();
            return;
        }
        if (!info.exists() && !m_options.defExt.empty() && !info.fileName().contains(u'.'))
            info.setFile(info.absoluteFilePath() + u'.' + QString::fromStdString(m_options.defExt));
        if ((m_options.flags & OFN_FILEMUSTEXIST) && !info.isFile())
            return;
        if ((m_options.flags & OFN_PATHMUSTEXIST) && !info.absoluteDir().exists())
            return;
        m_chosen = info.absoluteFilePath();
        QDialog::accept();
    }

protected:
    // The name box's completion list is a popup of its own that grabs the mouse; it would
    // outlive the hidden dialog and swallow the next click on the owner.
    void hideEvent(QHideEvent* event) override {
        if (QLineEdit* edit = NameEdit()) {
            if (QCompleter* completer = edit->completer(); completer && completer->popup())
                completer->popup()->hide();
        }
        QFileDialog::hideEvent(event);
    }

private:
    // The file-name box of Qt's own dialog.
    QLineEdit* NameEdit() const { return findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

    CFileDialog::Options m_options;
    QString m_chosen;
};
} // namespace

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName,
                         DWORD dwFlags, LPCTSTR lpszFilter, CWnd* pParentWnd)
    : CDialog(0, pParentWnd), m_options{bOpenFileDialog, lpszDefExt ? lpszDefExt : "",
                                        lpszFileName ? lpszFileName : "",
                                        dwFlags | OFN_ENABLEHOOK | OFN_ENABLESIZING | OFN_EXPLORER,
                                        lpszFilter ? lpszFilter : ""} {}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    QWidget* parent = afximpl::OwnerWidget(owner);

    // Without an owner there is nothing to keep the dialog with, so it lives for this call.
    std::unique_ptr<OpenFileDialog> unowned;
    OpenFileDialog* dialog;
    if (parent) {
        dialog = OpenFileDialog::For(parent);
    } else {
        unowned = std::make_unique<OpenFileDialog>(nullptr);
        dialog = unowned.get();
    }
    dialog->Prepare(m_options);
    m_pImpl->widget = dialog;
    AfxBindWidget(dialog, this);

    QTimer::singleShot(0, dialog, [this, dialog, owner] {
        afximpl::NotifyModal(dialog, afxtest::ModalKind::FileDialog, std::string(),
                             dialog->windowTitle().toStdString(), 0, owner);
        if (m_pImpl->onShown)
            m_pImpl->onShown();
    });
    int code;
    {
        afximpl::ModalScope scope(parent);
        code = dialog->exec();
    }
    m_pImpl->widget = nullptr;
    AfxBindWidget(dialog, nullptr);

    if (code != QDialog::Accepted || dialog->Chosen().isEmpty())
        return IDCANCEL;
    m_pathName = dialog->Chosen().toStdString();
    return IDOK;
}

CString CFileDialog::GetPathName() const {
    return CString(m_pathName);
}
