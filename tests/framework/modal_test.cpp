// Modal windows over a dialog: the message box and the open-file dialog.
#include "testdialog.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace {

// Clears the hooks and the main window whatever a test left behind.
class ModalTest : public ::testing::Test {
protected:
    void TearDown() override {
        afxtest::SetModalHandler(nullptr);
        AfxGetApp()->m_pMainWnd = nullptr;
    }
};

TEST_F(ModalTest, MessageBoxIsModalOkOnlyAndTimersTick) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    int shown = 0;
    size_t ticksWhileOpen = 0;
    afxtest::ModalInfo seen{};
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        ++shown;
        seen = info;
        auto* box = qobject_cast<QMessageBox*>(info.widget);
        ASSERT_TRUE(box && box->isVisible());
        EXPECT_TRUE(box->isModal());
        EXPECT_EQ(box->parentWidget(), afxtest::Widget(&dlg));
        EXPECT_EQ(box->windowTitle().toStdString(), std::string(AfxGetApp()->m_pszAppName));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), "Two <b>lines</b>\nhere");
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_TRUE(box->button(QMessageBox::Ok));
        // The dialog behind takes no input, yet its timer keeps ticking.
        QTest::mouseClick(Control(dlg, IDC_GO), Qt::LeftButton);
        size_t before = dlg.ticks.size();
        EXPECT_TRUE(WaitFor([&] { return dlg.ticks.size() >= before + 3; }));
        ticksWhileOpen = dlg.ticks.size() - before;
        afxtest::Answer(info);
    });
    int result = 0;
    afxtest::RunModal(dlg, [&] {
        dlg.SetTimer(1, 10, nullptr);
        result = AfxMessageBox("Two <b>lines</b>\nhere");
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(seen.kind, afxtest::ModalKind::MessageBox);
    EXPECT_EQ(seen.type, UINT(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(seen.owner, &dlg);
    EXPECT_GE(ticksWhileOpen, 3u);
    EXPECT_TRUE(dlg.clicks.empty());
}

TEST_F(ModalTest, MessageBoxBeforeTheWindowShowsStandsAlone) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    QWidget* parent = reinterpret_cast<QWidget*>(1);
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        parent = info.widget->parentWidget();
        afxtest::Answer(info);
    });
    EXPECT_EQ(AfxMessageBox("alone", MB_OK), IDOK);
    EXPECT_EQ(parent, nullptr);
}

// A folder with the files the file-dialog cases pick from.
class FileDialogTest : public ModalTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        Touch("song.umx");
        Touch("readme.txt");
    }
    void Touch(const QString& relative) {
        QFileInfo info(m_dir.filePath(relative));
        ASSERT_TRUE(QDir().mkpath(info.absolutePath()));
        QFile file(info.absoluteFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    std::string Path(const QString& relative) const {
        return m_dir.filePath(relative).toStdString();
    }

    // Runs the program's kind of open dialog over the test dialog; answer gets it shown.
    INT_PTR Open(const std::function<void(const afxtest::ModalInfo&)>& answer,
                 std::string* path = nullptr) {
        CTestDlg dlg;
        AfxGetApp()->m_pMainWnd = &dlg;
        INT_PTR result = 0;
        afxtest::SetModalHandler(answer);
        afxtest::RunModal(dlg, [&] {
            QWidget* focused = QApplication::focusWidget();
            CFileDialog files(TRUE, "umx", "*.umx", OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||",
                              &dlg);
            result = files.DoModal();
            if (path)
                *path = files.GetPathName().Str();
            EXPECT_EQ(QApplication::focusWidget(), focused) << "the focus comes back";
        });
        return result;
    }

    QTemporaryDir m_dir;
};

TEST_F(FileDialogTest, ShowsTheFilterAndTheInitialName) {
    int shown = 0;
    INT_PTR result = Open([&](const afxtest::ModalInfo& info) {
        ++shown;
        auto* dialog = qobject_cast<QFileDialog*>(info.widget);
        ASSERT_TRUE(dialog && dialog->isVisible());
        EXPECT_EQ(info.kind, afxtest::ModalKind::FileDialog);
        EXPECT_EQ(dialog->parentWidget(), afxtest::Widget(info.owner));
        EXPECT_TRUE(dialog->isModal());
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_TRUE(types);
        EXPECT_EQ(types->count(), 1);
        EXPECT_EQ(types->itemText(0), "UMX files (*.umx)");
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_TRUE(model);
        EXPECT_TRUE(model->nameFilters().contains("*.umx")) << "the pattern filters";
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->text(), "*.umx");
        afxtest::Answer(info);
    });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(FileDialogTest, ChosenNamesComeBackAsFullPaths) {
    // Longer than the 260 characters of the class library's path buffer, in short folders.
    QString deep;
    for (int i = 0; i < 12; ++i)
        deep += QStringLiteral("folder-of-some-length-%1/").arg(i);
    Touch(deep + "deep.umx");
    Touch("plain");
    Touch("plain.umx");
    struct Case {
        const char* name;
        std::string typed;
        INT_PTR result;
        std::string path;
    };
    const Case cases[] = {
        {"existing file", Path("song.umx"), IDOK, Path("song.umx")},
        {"default extension", Path("song"), IDOK, Path("song.umx")},
        {"a name as typed wins", Path("plain"), IDOK, Path("plain")},
        {"long path", Path(deep + "deep.umx"), IDOK, Path(deep + "deep.umx")},
    };
    ASSERT_GT(cases[3].path.size(), 260u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        INT_PTR result = Open(
            [&](const afxtest::ModalInfo& info) { afxtest::ChooseFile(info, c.typed); }, &path);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(path, c.path);
    }
}

// Qt's file dialog keeps its history and last folder in the user's configuration. The
// tests' launcher gives every test folders of its own under the build tree, so the history
// lands there and never in the real user's.
TEST_F(FileDialogTest, HistoryLandsInTheTestsOwnConfiguration) {
    const QString homes = QDir(QStringLiteral(TUNVANE_TEST_HOMES)).absolutePath();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        SCOPED_TRACE(name);
        const QString value = QDir(qEnvironmentVariable(name)).absolutePath();
        EXPECT_TRUE(value.startsWith(homes + u'/')) << value.toStdString();
    }
    const QString settings = qEnvironmentVariable("XDG_CONFIG_HOME") + "/QtProject.conf";
    QFile::remove(settings);

    ASSERT_EQ(
        Open([&](const afxtest::ModalInfo& info) { afxtest::ChooseFile(info, Path("song.umx")); }),
        IDOK);
    // The test dialog, and the file dialog it kept, are gone: Qt has written its settings.
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << settings.toStdString();
    EXPECT_TRUE(file.readAll().contains(QDir(m_dir.path()).dirName().toUtf8()))
        << "the last folder is in the settings";
}

// Where the folder of the last choice is kept: the test's own configuration folder, in a
// folder named after the program.
QString RememberedFolderFile() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + u'/' +
           QString::fromUtf8(AfxGetApp()->m_pszAppName).toLower() + QStringLiteral("/last-folder");
}

void WriteWhole(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray ReadWhole(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

TEST_F(FileDialogTest, AChoiceRemembersItsFolderInTheTestsOwnConfiguration) {
    const QString kept = RememberedFolderFile();
    const QString homes = QDir(QStringLiteral(TUNVANE_TEST_HOMES)).absolutePath();
    ASSERT_TRUE(QFileInfo(kept).absoluteFilePath().startsWith(homes + u'/')) << kept.toStdString();
    QFile::remove(kept);
    Touch("deeper/tune.umx");

    // Cancelled, nothing is remembered.
    ASSERT_EQ(Open([](const afxtest::ModalInfo& info) { afxtest::Answer(info); }), IDCANCEL);
    EXPECT_FALSE(QFileInfo::exists(kept));

    ASSERT_EQ(Open([&](const afxtest::ModalInfo& info) {
                  afxtest::ChooseFile(info, Path("deeper/tune.umx"));
              }),
              IDOK);
    EXPECT_EQ(ReadWhole(kept), QFile::encodeName(QDir(m_dir.filePath("deeper")).absolutePath()));
    // Written whole through a temporary that is gone again.
    EXPECT_EQ(QDir(QFileInfo(kept).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("last-folder")});

    // The next dialog, as at the next start, opens there, though Qt last showed another.
    Touch("elsewhere/other.umx");
    ASSERT_EQ(Open([&](const afxtest::ModalInfo& info) {
                  afxtest::ChooseFile(info, Path("elsewhere/other.umx"));
              }),
              IDOK);
    WriteWhole(kept, QFile::encodeName(m_dir.filePath("deeper")));
    QString shown;
    Open([&](const afxtest::ModalInfo& info) {
        shown = qobject_cast<QFileDialog*>(info.widget)->directory().absolutePath();
        afxtest::Answer(info);
    });
    EXPECT_EQ(shown, QDir(m_dir.filePath("deeper")).absolutePath());
}

// A remembered folder that can't be used is passed over: the dialog opens where it would
// without one, and the file is left for the next choice to replace.
TEST_F(FileDialogTest, AnUnusableRememberedFolderIsPassedOver) {
    const QString kept = RememberedFolderFile();
    QFile::remove(kept);
    auto shownFolder = [&] {
        QString shown;
        INT_PTR result = Open([&](const afxtest::ModalInfo& info) {
            shown = qobject_cast<QFileDialog*>(info.widget)->directory().absolutePath();
            afxtest::Answer(info);
        });
        EXPECT_EQ(result, IDCANCEL);
        return shown;
    };
    const QString usual = shownFolder();
    ASSERT_FALSE(usual.isEmpty());
    ASSERT_NE(usual, QDir(m_dir.path()).absolutePath());

    QTemporaryDir gone;
    const QString goneFolder = gone.path();
    gone.remove();
    struct Case {
        const char* name;
        QByteArray bytes;
    } const cases[] = {
        {"a folder that is gone", QFile::encodeName(goneFolder)},
        {"a file, not a folder", QFile::encodeName(m_dir.filePath("song.umx"))},
        {"a relative path", QByteArray("tests")},
        {"empty", QByteArray()},
        {"longer than any path", '/' + QByteArray(8192, 'a')},
        {"a folder and more lines", QFile::encodeName(m_dir.path()) + "\n/etc\n"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Permissions bind everyone but root.
    QTemporaryDir locked;
    if (geteuid() != 0 && locked.isValid() &&
        QFile::setPermissions(locked.path(), QFileDevice::WriteOwner))
        all.push_back({"a folder that can't be listed", QFile::encodeName(locked.path())});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        WriteWhole(kept, c.bytes);
        EXPECT_EQ(shownFolder(), usual);
        EXPECT_EQ(ReadWhole(kept), c.bytes);
    }
    QFile::setPermissions(locked.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(FileDialogTest, ANameThatDoesNotExistKeepsItOpen) {
    bool openAfterRefusal = false;
    std::string path = "unset";
    INT_PTR result = Open(
        [&](const afxtest::ModalInfo& info) {
            for (const char* name : {"missing.umx", "missing", "*.umx"}) {
                afxtest::ChooseFile(info, Path(name));
                QApplication::processEvents();
            }
            openAfterRefusal = info.widget->isVisible();
            afxtest::Answer(info);
        },
        &path);
    EXPECT_TRUE(openAfterRefusal);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(path, "");
}

TEST_F(FileDialogTest, AnswerCanComeLaterFromTheLoop) {
    std::string path;
    std::string wanted = Path("song.umx");
    INT_PTR result = Open(
        [&](const afxtest::ModalInfo& info) {
            QPointer<QWidget> widget = info.widget;
            QTimer::singleShot(20, widget, [info, wanted] { afxtest::ChooseFile(info, wanted); });
        },
        &path);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(path, wanted);
}

// One owner opening the dialog again and again, as a long session does: each time it starts
// as a new one would, and nothing of the last time is left over the owner.
TEST_F(FileDialogTest, OpeningAgainStartsAfresh) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    std::vector<QWidget*> widgets;
    std::vector<QString> initialNames;
    bool popupShown = false;
    const QString folder = QFileInfo(QString::fromStdString(Path("song.umx"))).path();

    // Types the start of a name until the name box's completion list is up, then takes the
    // whole name while the list is still showing.
    auto typeAndTake = [&](QFileDialog* dialog) {
        dialog->setDirectory(folder);
        auto* model = dialog->findChild<QFileSystemModel*>();
        WaitFor([&] { return model->rowCount(model->index(folder)) > 0; });
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, "so");
        // Not every platform puts the list up on its own for typed keys.
        if (QCompleter* completer = edit->completer())
            completer->complete();
        popupShown = WaitFor([&] {
            QCompleter* completer = edit->completer();
            return completer && completer->popup() && completer->popup()->isVisible();
        });
        edit->setText("song.umx");
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    };
    auto cancel = [](QFileDialog* dialog) { dialog->reject(); };

    struct Use {
        const char* initial;
        std::function<void(QFileDialog*)> answer;
        INT_PTR result;
        std::string path;
    };
    const Use uses[] = {
        {"*.umx", typeAndTake, IDOK, Path("song.umx")},
        {"other.umx", cancel, IDCANCEL, ""},
    };
    afxtest::RunModal(dlg, [&] {
        for (const Use& use : uses) {
            SCOPED_TRACE(use.initial);
            afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
                auto* dialog = qobject_cast<QFileDialog*>(info.widget);
                ASSERT_TRUE(dialog);
                widgets.push_back(dialog);
                initialNames.push_back(dialog->findChild<QLineEdit*>("fileNameEdit")->text());
                use.answer(dialog);
            });
            CFileDialog files(TRUE, "umx", use.initial, OFN_FILEMUSTEXIST,
                              "UMX files (*.umx)|*.umx||", &dlg);
            EXPECT_EQ(files.DoModal(), use.result);
            EXPECT_EQ(files.GetPathName().Str(), use.path);
            ASSERT_FALSE(widgets.empty());
            EXPECT_EQ(widgets.back()->windowHandle(), nullptr)
                << "the hidden dialog keeps a window";
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a popup is left open";
        }
    });
    ASSERT_EQ(widgets.size(), 2u);
    EXPECT_EQ(widgets[0], widgets[1]) << "the owner keeps one dialog";
    EXPECT_EQ(initialNames, (std::vector<QString>{"*.umx", "other.umx"}));
    if (!popupShown)
        GTEST_SKIP() << "this platform showed no completion list";
}

// A screen reader walks the application's windows, hidden ones too, and reads the cells of
// their lists. Between uses the kept dialog is none of them, and the cells it showed are
// gone: a reader that asked one for its text after its row had changed under the hidden
// dialog crashed the program.
TEST_F(FileDialogTest, LeavesNothingForAScreenReaderBetweenUses) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    std::vector<QAccessible::Id> cells;
    QPointer<QWidget> shown;
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        shown = info.widget;
        auto* dialog = qobject_cast<QFileDialog*>(info.widget);
        ASSERT_TRUE(dialog);
        dialog->setDirectory(m_dir.path());
        auto* list = dialog->findChild<QAbstractItemView*>("listView");
        ASSERT_TRUE(list);
        WaitFor([&] { return list->model()->rowCount(list->rootIndex()) > 0; });
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
        ASSERT_TRUE(table);
        for (int i = 0; i < table->childCount(); ++i) {
            if (QAccessibleInterface* cell = table->child(i)) {
                EXPECT_FALSE(cell->text(QAccessible::Name).isNull());
                cells.push_back(QAccessible::uniqueId(cell));
            }
        }
        afxtest::ChooseFile(info, Path("song.umx"));
    });
    afxtest::RunModal(dlg, [&] {
        CFileDialog files(TRUE, "umx", "*.umx", OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||",
                          &dlg);
        EXPECT_EQ(files.DoModal(), IDOK);
        // The owner is still up, as the program's window is while its message box runs.
        ASSERT_TRUE(shown);
        QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
        ASSERT_TRUE(app);
        for (int i = 0; i < app->childCount(); ++i) {
            QAccessibleInterface* window = app->child(i);
            EXPECT_TRUE(window && window->object() != shown.data()) << "a reader finds the dialog";
        }
        ASSERT_FALSE(cells.empty()) << "the list showed no cells";
        for (QAccessible::Id id : cells)
            EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr) << "a cell outlives its use";
    });
}

} // namespace
