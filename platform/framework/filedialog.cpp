// CFileDialog: the open-file dialog, on Qt's own (non-native) file dialog.
#include "afximpl.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
// One filter of "description|pattern;pattern|...||".
struct NameFilter {
    QString description;
    QStringList patterns;
};

std::vector<NameFilter> ParseFilter(const std::string& filter) {
    QStringList parts = QString::fromStdString(filter).split(u'|');
    std::vector<NameFilter> out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        out.push_back({parts[i], patterns.split(u' ', Qt::SkipEmptyParts)});
    }
    return out;
}

// The filters as Qt's name filters. Qt filters by the parenthesised part and, with
// HideNameFilterDetails, shows what precedes it: the description as given. Each pattern also
// goes in open-ended, so that Qt's own filter keeps names that end in spaces; the proxy
// below then takes exactly the names that match.
QStringList QtNameFilters(const std::vector<NameFilter>& filters) {
    QStringList out;
    for (const NameFilter& f : filters) {
        QStringList patterns;
        for (const QString& p : f.patterns) {
            patterns << p;
            if (!p.endsWith(u'*'))
                patterns << p + u'*';
        }
        out << f.description + QStringLiteral(" (") + patterns.join(u' ') + u')';
    }
    return out;
}

// A name without the spaces at either end. On Linux those spaces belong to the name, so a
// name is always used as it is; only matching it with a pattern sets them aside, as the
// system this dialog comes from does.
QString WithoutEndSpaces(const QString& name) {
    qsizetype from = 0;
    qsizetype to = name.size();
    while (from < to && name[from] == u' ')
        ++from;
    while (to > from && name[to - 1] == u' ')
        --to;
    return name.mid(from, to - from);
}

// Lists the folders and the files whose names match one of the patterns.
class NameFilterProxy : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void SetPatterns(const QStringList& patterns) {
        m_patterns.clear();
        for (const QString& p : patterns)
            m_patterns.push_back(QRegularExpression::fromWildcard(p, Qt::CaseInsensitive));
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!files || m_patterns.empty())
            return true;
        QModelIndex index = files->index(row, 0, parent);
        if (files->isDir(index))
            return true;
        const QString name = WithoutEndSpaces(files->fileName(index));
        for (const QRegularExpression& pattern : m_patterns) {
            if (pattern.match(name).hasMatch())
                return true;
        }
        return false;
    }

private:
    std::vector<QRegularExpression> m_patterns;
};

// The folder a file was last chosen from, kept across starts as the common dialog keeps it
// for each program: in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config),
// in a folder named after the program, as the path's bytes. Files are opened from one place
// and written to another, so saving (files and folders alike) keeps a folder of its own.
enum class Purpose { Open, Save };

QString RememberedFolderFile(Purpose purpose) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    CWinApp* app = AfxGetApp();
    const QString program = app && app->m_pszAppName ? afximpl::FromUtf8(app->m_pszAppName)
                                                     : QCoreApplication::applicationName();
    if (config.isEmpty() || program.isEmpty())
        return QString();
    return config + u'/' + program.toLower() +
           (purpose == Purpose::Open ? QStringLiteral("/last-folder")
                                     : QStringLiteral("/last-save-folder"));
}

// The remembered folder, or nothing when there is none or it is no longer a folder that
// can be listed: the dialog then opens where it would have.
QString RememberedFolder(Purpose purpose) {
    const QString path = RememberedFolderFile(purpose);
    if (path.isEmpty())
        return QString();
    QFile file(path);
    // A path is short; anything longer is not what this file holds.
    constexpr qint64 kLongest = 4096;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLongest)
        return QString();
    const QString folder = QFile::decodeName(file.read(kLongest));
    QFileInfo info(folder);
    if (folder.isEmpty() || !info.isAbsolute() || !info.isDir() || !info.isReadable() ||
        !info.isExecutable())
        return QString();
    return info.absoluteFilePath();
}

// Where a dialog opens: the folder last used for its purpose; before anything was ever
// saved, a save dialog opens where files were last opened from.
QString StartFolder(Purpose purpose) {
    QString folder = RememberedFolder(purpose);
    if (folder.isEmpty() && purpose == Purpose::Save)
        folder = RememberedFolder(Purpose::Open);
    return folder;
}

// Written whole or not at all, so a crash or a full disc never leaves half a path. Failing
// to remember never stands in the way of opening the file.
void RememberFolder(Purpose purpose, const QString& folder) {
    const QString path = RememberedFolderFile(purpose);
    if (path.isEmpty() || RememberedFolder(purpose) == folder)
        return;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QFile::encodeName(folder));
    file.commit();
}

// The extension a filter's first pattern gives ("*.flac": "flac"), or nothing.
QString PatternExtension(const QStringList& patterns) {
    if (patterns.isEmpty())
        return QString();
    const QString& p = patterns.front();
    if (!p.startsWith(QStringLiteral("*.")) || p.size() < 3 || p.mid(2).contains(u'*') ||
        p.mid(2).contains(u'?') || p.mid(2).contains(u'.'))
        return QString();
    return p.mid(2);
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
        m_proxy = new NameFilterProxy(this);
        setProxyModel(m_proxy);
        connect(this, &QFileDialog::filterSelected, this, [this](const QString& filter) {
            // The user's choice in the list names the filter as the list shows it, without
            // the patterns that HideNameFilterDetails leaves out: the list's place tells.
            qsizetype i = nameFilters().indexOf(filter);
            if (auto* types = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                i < 0 && types)
                i = types->currentIndex();
            if (i >= 0 && std::size_t(i) < m_filters.size()) {
                m_selected = std::size_t(i);
                if (!m_options.bFolder)
                    m_proxy->SetPatterns(m_filters[m_selected].patterns);
                FollowFilterExtension();
            }
        });
    }

    // One dialog per owner, made on first use: Qt keeps a little memory for every file
    // dialog ever made (about 15 KiB here), which a long session of opening files would add
    // up.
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
        m_purpose = m_options.bOpen && !m_options.bFolder ? Purpose::Open : Purpose::Save;
        // A folder is chosen in an open dialog: nothing is written by choosing it.
        setAcceptMode(m_options.bOpen || m_options.bFolder ? QFileDialog::AcceptOpen
                                                           : QFileDialog::AcceptSave);
        setFileMode(m_options.bFolder ? QFileDialog::Directory : QFileDialog::AnyFile);
        setOption(QFileDialog::ShowDirsOnly, m_options.bFolder);
        // A folder's types say what will be written into it; they hide no folder.
        m_filters = ParseFilter(m_options.filter);
        if (m_filters.empty())
            m_filters.push_back({QStringLiteral("All Files"), {QStringLiteral("*")}});
        m_selected = std::min(m_options.filterIndex, m_filters.size() - 1);
        setNameFilters(QtNameFilters(m_filters));
        selectNameFilter(nameFilters().value(qsizetype(m_selected)));
        m_proxy->SetPatterns(m_options.bFolder ? QStringList() : m_filters[m_selected].patterns);
        // A dialog kept for another use must not keep that use's title: Qt's own are given
        // again, in its translations.
        const char* ownTitle = m_options.bFolder            ? "Find Directory"
                               : m_purpose == Purpose::Open ? "Open"
                                                            : "Save As";
        setWindowTitle(m_options.title.empty()
                           ? QCoreApplication::translate("QFileDialog", ownTitle)
                           : QString::fromStdString(m_options.title));
        // A name given with a folder opens in that folder.
        QString name = QString::fromStdString(m_options.fileName);
        QString folder = StartFolder(m_purpose);
        if (QFileInfo given(name); !name.isEmpty() && given.isAbsolute()) {
            if (m_options.bFolder) {
                if (given.isDir())
                    folder = given.absoluteFilePath();
                name.clear();
            } else if (given.absoluteDir().exists()) {
                folder = given.absolutePath();
                name = given.fileName();
            }
        }
        if (!folder.isEmpty())
            setDirectory(folder);
        if (QLineEdit* edit = NameEdit())
            edit->setText(m_options.bFolder ? QString() : name);
    }

    QString Chosen() const { return m_chosen; }
    // The type the list shows when the choice was made: a folder's types hide nothing, so
    // nothing else follows a change of type there.
    std::size_t SelectedFilter() const {
        auto* types = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        if (types && types->currentIndex() >= 0 &&
            std::size_t(types->currentIndex()) < m_filters.size())
            return std::size_t(types->currentIndex());
        return m_selected;
    }

    void accept() override {
        QLineEdit* edit = NameEdit();
        // Spaces at either end are part of a name here: the name is taken as it is.
        QString typed = edit ? edit->text() : QString();
        if (typed.isEmpty()) {
            QStringList files = selectedFiles();
            if (!files.isEmpty())
                typed = files.first();
        }
        if (m_options.bFolder) {
            AcceptFolder(typed);
            return;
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
        if (m_options.bOpen) {
            if (!info.exists() && !m_options.defExt.empty() && !info.fileName().contains(u'.'))
                info.setFile(info.absoluteFilePath() + u'.' +
                             QString::fromStdString(m_options.defExt));
        } else if (!info.exists() && !MatchesAnyFilter(info.fileName())) {
            // A name of none of the types offered gets the chosen type's extension, so
            // "Title 1.2" is saved as "Title 1.2.flac".
            const QString ext = DefaultExtension();
            if (!ext.isEmpty())
                info.setFile(info.absoluteFilePath() + u'.' + ext);
        }
        if ((m_options.flags & OFN_FILEMUSTEXIST) && !info.isFile())
            return;
        if ((m_options.flags & OFN_PATHMUSTEXIST) && !info.absoluteDir().exists())
            return;
        if (!m_options.bOpen && info.isDir())
            return;
        if (!m_options.bOpen && (m_options.flags & OFN_OVERWRITEPROMPT) && info.exists() &&
            !ConfirmReplace(info.fileName()))
            return;
        m_chosen = info.absoluteFilePath();
        RememberFolder(m_purpose, info.absolutePath());
        QDialog::accept();
    }

    // Between uses nothing of the dialog is left where a screen reader reads. Hidden, it
    // would stay among the application's windows on the accessibility bus with the
    // accessible cells of its lists, and a reader that asked a cell for its text after the
    // rows had changed under the hidden dialog (while the owner's message box ran, say)
    // crashed the program. So its window goes, to be made again at the next show, and so do
    // the accessible interfaces of its lists, which own their cells.
    void Release() {
        for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
            if (QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view))
                QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(list));
        }
        destroy();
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
    // A folder dialog takes the folder typed (or selected), else the one it shows.
    void AcceptFolder(const QString& typed) {
        QFileInfo info(typed.isEmpty() ? directory().absolutePath()
                                       : directory().absoluteFilePath(typed));
        if (!info.isDir()) {
            // Qt writes several selected names into the box as a quoted list (the folder
            // shown and the one typed, once the typing has selected it): the one folder
            // selected besides the one shown is the choice.
            QStringList picked;
            for (const QString& file : selectedFiles()) {
                if (QFileInfo(file).isDir() && QDir(file) != directory())
                    picked << file;
            }
            if (picked.size() != 1)
                return;
            info.setFile(picked.front());
        }
        m_chosen = info.absoluteFilePath();
        RememberFolder(m_purpose, m_chosen);
        QDialog::accept();
    }

    bool MatchesAnyFilter(const QString& name) const {
        const QString bare = WithoutEndSpaces(name);
        for (const NameFilter& f : m_filters) {
            for (const QString& p : f.patterns) {
                if (p != u'*' &&
                    QRegularExpression::fromWildcard(p, Qt::CaseInsensitive).match(bare).hasMatch())
                    return true;
            }
        }
        return false;
    }

    // The chosen type's extension, else the one the program gave.
    QString DefaultExtension() const {
        if (m_selected < m_filters.size()) {
            if (QString ext = PatternExtension(m_filters[m_selected].patterns); !ext.isEmpty())
                return ext;
        }
        return QString::fromStdString(m_options.defExt);
    }

    // Choosing another type in a save dialog gives the name in the box that type's
    // extension, when it had the extension of one of the types offered.
    void FollowFilterExtension() {
        QLineEdit* edit = NameEdit();
        if (m_options.bOpen || m_options.bFolder || !edit)
            return;
        const QString ext = DefaultExtension();
        QString name = edit->text();
        const qsizetype dot = name.lastIndexOf(u'.');
        if (ext.isEmpty() || dot <= 0 || !MatchesAnyFilter(name))
            return;
        edit->setText(name.left(dot + 1) + ext);
    }

    // The common dialog's question before a file is replaced; No keeps the dialog open.
    bool ConfirmReplace(const QString& name) {
        QMessageBox box(this);
        box.setWindowTitle(windowTitle());
        box.setTextFormat(Qt::PlainText);
        box.setIcon(QMessageBox::Warning);
        box.setText(name + QStringLiteral(" already exists.\nDo you want to replace it?"));
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        box.setWindowModality(Qt::ApplicationModal);
        QTimer::singleShot(0, &box, [&box] {
            afximpl::NotifyModal(&box, afxtest::ModalKind::MessageBox, box.text().toStdString(),
                                 box.windowTitle().toStdString(), MB_YESNO | MB_ICONEXCLAMATION,
                                 nullptr);
        });
        return box.exec() == QMessageBox::Yes;
    }

    // The file-name box of Qt's own dialog.
    QLineEdit* NameEdit() const { return findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

    CFileDialog::Options m_options;
    Purpose m_purpose = Purpose::Open;
    std::vector<NameFilter> m_filters;
    std::size_t m_selected = 0; // the filter chosen
    NameFilterProxy* m_proxy = nullptr;
    QString m_chosen;
};
} // namespace

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName,
                         DWORD dwFlags, LPCTSTR lpszFilter, CWnd* pParentWnd)
    : CDialog(0, pParentWnd), m_options{bOpenFileDialog,
                                        lpszDefExt ? lpszDefExt : "",
                                        lpszFileName ? lpszFileName : "",
                                        dwFlags | OFN_ENABLEHOOK | OFN_ENABLESIZING | OFN_EXPLORER,
                                        lpszFilter ? lpszFilter : "",
                                        false,
                                        "",
                                        0} {}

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
    m_options.title = m_ofn.lpstrTitle ? m_ofn.lpstrTitle : "";
    if (m_ofn.lpstrFilter)
        m_options.filter = m_ofn.lpstrFilter;
    m_options.filterIndex = m_ofn.nFilterIndex > 0 ? m_ofn.nFilterIndex - 1 : 0;
    dialog->Prepare(m_options);
    if (parent) {
        // Over the window it belongs to, as the common dialog opens, wherever it was last.
        QWidget* window = parent->window();
        QRect area = window->screen() ? window->screen()->availableGeometry() : QRect();
        QPoint at =
            window->frameGeometry().center() - QPoint(dialog->width(), dialog->height()) / 2;
        if (area.isValid()) {
            at.setX(std::clamp(at.x(), area.left(),
                               std::max(area.left(), area.right() - dialog->width())));
            at.setY(std::clamp(at.y(), area.top(),
                               std::max(area.top(), area.bottom() - dialog->height())));
        }
        dialog->move(at);
    }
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
    if (!unowned)
        dialog->Release();

    if (code != QDialog::Accepted || dialog->Chosen().isEmpty())
        return IDCANCEL;
    m_pathName = dialog->Chosen().toStdString();
    m_ofn.nFilterIndex = DWORD(dialog->SelectedFilter() + 1);
    return IDOK;
}

CString CFileDialog::GetPathName() const {
    return CString(m_pathName);
}

CString CFileDialog::GetFolderPath() const {
    if (m_options.bFolder || m_pathName.empty())
        return CString(m_pathName);
    const std::size_t slash = m_pathName.rfind('/');
    return CString(slash == 0 ? std::string("/") : m_pathName.substr(0, slash));
}

CString CFileDialog::GetFileName() const {
    if (m_options.bFolder)
        return CString();
    return CString(m_pathName.substr(m_pathName.rfind('/') + 1));
}

CFolderPickerDialog::CFolderPickerDialog(LPCTSTR lpszFolder, DWORD dwFlags, CWnd* pParentWnd, DWORD,
                                         BOOL)
    : CFileDialog(TRUE, nullptr, lpszFolder, dwFlags, nullptr, pParentWnd) {
    m_options.bFolder = true;
}

CFolderPickerDialog::~CFolderPickerDialog() = default;
