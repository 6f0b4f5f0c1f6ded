// File names as they are: spaces at either end belong to a name on Linux. The open-file
// dialog lists such files under the filter and gives back exactly the name chosen in the
// list or typed, never a neighbour that differs only by those spaces.
#include "testdialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The first two names differ only by the leading space, so mixing them up gives a wrong file that
// exists. The third has no trimmed twin, so trimming it gives a file that does not.
const QStringList kListed = {QStringLiteral(" lead.umx"), QStringLiteral("lead.umx"),
                             QStringLiteral("trail.umx ")};

class FileNames : public ::testing::Test {
protected:
    // The text file is there to be filtered out: it must not turn up in a list filtered by *.umx.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        for (const QString& name : kListed + QStringList{QStringLiteral("notes.txt")}) {
            QFile file(m_dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        }
    }
    // Open leaves a handler that refers to its local variables and a main window pointer to its
    // local dialog. Both must be cleared before anything else uses them.
    void TearDown() override {
        afxtest::SetModalHandler(nullptr);
        AfxGetApp()->m_pMainWnd = nullptr;
    }

    // The names the list shows in the folder, once it has read it.
    static QStringList Listed(QFileDialog* dialog) {
        auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        if (!view)
            return {};
        // The names are sorted so that a comparison does not depend on the order in which the view
        // shows them.
        auto names = [view] {
            QStringList out;
            QAbstractItemModel* model = view->model();
            for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
                out << model->index(row, 0, view->rootIndex()).data().toString();
            std::sort(out.begin(), out.end());
            return out;
        };
        // The folder is read in the background, so the rows arrive some time after the dialog
        // opens. If the wait runs out, the names found so far are returned and the caller's
        // comparison fails.
        WaitFor([&] { return names().size() >= kListed.size(); });
        return names();
    }

    // Runs the program's kind of open dialog in the folder; act answers it.
    INT_PTR Open(const std::function<void(QFileDialog*)>& act, std::string* path) {
        // The file dialog runs nested inside a test dialog, as in a program that opens it from its
        // main window. The result returned is that of the file dialog, and the path is stored
        // after a cancel too.
        CTestDlg dlg;
        AfxGetApp()->m_pMainWnd = &dlg;
        INT_PTR result = 0;
        afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
            auto* dialog = qobject_cast<QFileDialog*>(info.widget);
            ASSERT_TRUE(dialog);
            // The folder is set before act runs, so act finds the list already pointed at the
            // test's files.
            dialog->setDirectory(m_dir.path());
            act(dialog);
        });
        afxtest::RunModal(dlg, [&] {
            CFileDialog files(TRUE, "umx", "*.umx", OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||",
                              &dlg);
            result = files.DoModal();
            *path = files.GetPathName().Str();
        });
        return result;
    }

    std::string PathOf(const QString& name) const { return m_dir.filePath(name).toStdString(); }

    // A new fixture object is built for each test, so each one gets its own folder, which is
    // removed with the object.
    QTemporaryDir m_dir;
};

// A failing ASSERT returns from this helper only. The dialog then stays open, and it is up to the
// caller to reject it.
void ClickOpen(QFileDialog* dialog) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->isEnabled());
    open->click();
}

// The list must have been read before this is called, as it looks just once. Names are compared
// without trimming, so " lead.umx" cannot select "lead.umx".
void ChooseInList(QFileDialog* dialog, const QString& name) {
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_TRUE(view);
    QModelIndex found;
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
        QModelIndex index = view->model()->index(row, 0, view->rootIndex());
        if (index.data().toString() == name)
            found = index;
    }
    ASSERT_TRUE(found.isValid()) << "not listed: '" << name.toStdString() << "'";
    view->scrollTo(found);
    // A click takes the focus from the name box, which Qt fills from the list only when it
    // has not got the focus; a synthetic click on the offscreen platform moves no focus.
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->clearFocus();
    // The rectangle of an item is in the coordinates of the viewport, so the click goes there and
    // not to the view itself.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(found).center());
    ClickOpen(dialog);
}

// The box may already hold a name, so its content is selected and deleted first. Return then
// submits the typed name without the Open button.
void Type(QFileDialog* dialog, const QString& name) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(edit);
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, name);
    QTest::keyClick(edit, Qt::Key_Return);
}

TEST_F(FileNames, FilesWithSpacesAtEitherEndAreListedUnderTheFilter) {
    std::string path;
    QStringList listed;
    Open(
        [&](QFileDialog* dialog) {
            listed = Listed(dialog);
            dialog->reject();
        },
        &path);
    QStringList expected = kListed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(FileNames, EachNameComesBackAsItself) {
    for (const QString& name : kListed) {
        for (bool typed : {false, true}) {
            SCOPED_TRACE("'" + name.toStdString() + (typed ? "' typed" : "' chosen in the list"));
            std::string path;
            INT_PTR result = Open(
                [&](QFileDialog* dialog) {
                    // Called only for its wait: the list must be filled before a name is chosen.
                    Listed(dialog);
                    if (typed)
                        Type(dialog, name);
                    else
                        ChooseInList(dialog, name);
                    // DoModal would not return while the dialog is open. Rejecting it turns a name
                    // that was not accepted into IDCANCEL, which fails the check below instead of
                    // hanging the test.
                    if (dialog->isVisible())
                        dialog->reject();
                },
                &path);
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(path, PathOf(name));
        }
    }
}

TEST_F(FileNames, ATypedNameThatDiffersOnlyBySpacesIsRefused) {
    // None of these files exists, but trimming the spaces, or adding one at the end of
    // "trail.umx", would lead to one that does.
    for (const char* name : {"lead.umx ", "  lead.umx", " trail.umx", "trail.umx  "}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        bool stayedOpen = false;
        // The starting value shows that Open really stored an empty path and did not just leave
        // the string alone.
        std::string path = "unset";
        INT_PTR result = Open(
            [&](QFileDialog* dialog) {
                Listed(dialog);
                Type(dialog, QString::fromUtf8(name));
                // Events are processed first so that a dialog about to close has done so before
                // its visibility is read.
                QApplication::processEvents();
                stayedOpen = dialog->isVisible();
                dialog->reject();
            },
            &path);
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(path, "");
    }
}

} // namespace
