// Writing files: the save dialog (types, default extension, the question before a file is
// replaced), the folder picker, the folder each remembers, and the progress control in a
// dialog run over another.
#include "testdialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the framework's save, open and folder dialogs and its progress control through their Qt
// widgets, with a handler playing the user. SaveTest gives a test a fresh temporary folder and
// forgets the remembered ones; its Run puts a file dialog over a test dialog and lets the handler
// inspect, choose and answer. Outcomes are read from the dialog object, the widget and small files
// in the configuration folder. The progress tests use a dialog defined here that a timer steps and
// ends. The handler has to be set before DoModal, which returns only once the dialog has ended.
const char kFilter[] = "FLAC files (*.flac)|*.flac|WAV files (*.wav)|*.wav||";

// The remembered folders are files in a directory named after the application in lower case. The
// name comes from the running application object, so this needs that object to exist.
QString ConfigFile(const char* name) {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + u'/' +
           QString::fromUtf8(AfxGetApp()->m_pszAppName).toLower() + u'/' + QLatin1String(name);
}

// A file that cannot be opened gives "(none)", so a comparison tells a missing file from an empty
// one.
QByteArray ReadWhole(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// Makes the parent folders first, so a caller may name a path whose folder does not exist yet. A
// file already there is emptied. A failed assertion leaves only this helper; the calling test runs
// on.
void Touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Picks a type in the dialog's list as the user does: the list's signals of a choice.
void ChooseType(QComboBox* types, int index) {
    ASSERT_TRUE(types);
    // Setting the index from code does not emit activated or textActivated, which Qt keeps for a
    // user's choice, so both are sent by hand. The index goes first, so a slot that reads the
    // current type sees the new one.
    types->setCurrentIndex(index);
    emit types->activated(index);
    emit types->textActivated(types->itemText(index));
}

class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The configuration folder outlasts a test, unlike m_dir, so a folder remembered by an
        // earlier test would otherwise decide where this one's dialogs open.
        QFile::remove(ConfigFile("last-folder"));
        QFile::remove(ConfigFile("last-save-folder"));
    }
    // A failed assertion can leave a test early, so the handler, which refers to that test's
    // locals, is dropped here as well. The main window was set to a dialog on the stack, and that
    // pointer must not reach the next test.
    void TearDown() override {
        afxtest::SetModalHandler(nullptr);
        AfxGetApp()->m_pMainWnd = nullptr;
    }
    // absoluteFilePath joins without tidying: Path(".") still ends in "/.", so it has to go
    // through QDir::absolutePath before it is compared with a dialog's folder.
    std::string Path(const QString& relative) const {
        return QDir(m_dir.path()).absoluteFilePath(relative).toStdString();
    }

    // Runs a dialog of the kind given over the test dialog; answer gets it shown.
    INT_PTR Run(CFileDialog& files, const std::function<void(const afxtest::ModalInfo&)>& answer) {
        CTestDlg dlg;
        AfxGetApp()->m_pMainWnd = &dlg;
        // Zero is neither IDOK nor IDCANCEL, so a DoModal that never ran cannot pass for either
        // answer.
        INT_PTR result = 0;
        afxtest::SetModalHandler(answer);
        // The file dialog is started from the body that RunModal runs, so it has a live window
        // beneath it. The handler is expected to be called for the file dialog alone, not for dlg.
        afxtest::RunModal(dlg, [&] { result = files.DoModal(); });
        afxtest::SetModalHandler(nullptr);
        return result;
    }

    QTemporaryDir m_dir;
};

TEST_F(SaveTest, ASaveDialogOffersTheTypesAndTheNameGiven) {
    CFileDialog files(FALSE, "flac", "Tune - 1 Ambient.flac", OFN_OVERWRITEPROMPT, kFilter);
    // Counted because the checks inside the handler would be skipped without a failure if no
    // dialog were shown.
    int shown = 0;
    Run(files, [&](const afxtest::ModalInfo& info) {
        ++shown;
        auto* dialog = qobject_cast<QFileDialog*>(info.widget);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
        // fileTypeCombo and fileNameEdit are the object names of children in Qt's own widget
        // dialog. A native dialog would have no such children, hence the asserts before they are
        // used.
        auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_TRUE(types);
        // The filter holds two pairs of label and pattern; the double bar that closes it must not
        // become a third, empty type.
        ASSERT_EQ(types->count(), 2);
        EXPECT_EQ(types->itemText(1), "WAV files (*.wav)");
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->text(), "Tune - 1 Ambient.flac");
        // Another type takes the name along to its extension.
        ChooseType(types, 1);
        EXPECT_EQ(name->text(), "Tune - 1 Ambient.wav");
        afxtest::Answer(info);
    });
    EXPECT_EQ(shown, 1);
}

TEST_F(SaveTest, TheChosenTypeGivesANameWithoutOneItsExtension) {
    struct Case {
        const char* typed;
        int type; // the filter chosen
        const char* saved;
    };
    // An extension is kept only if one of the listed types has it, in either case of letters and
    // whichever type is chosen: "out.wav" stays under FLAC, "OUT.FLAC" under WAV. Any other ending
    // counts as part of the name, so "Mr. X 1.2" gains ".flac" and "notes.txt" becomes
    // "notes.txt.wav".
    const Case cases[] = {
        {"out", 0, "out.flac"},
        {"out", 1, "out.wav"},
        {"out.wav", 0, "out.wav"},
        {"OUT.FLAC", 1, "OUT.FLAC"},
        {"Mr. X 1.2", 0, "Mr. X 1.2.flac"},
        {"notes.txt", 1, "notes.txt.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The default extension is "flac" in all cases, so the ".wav" of the second can come only
        // from the type chosen.
        CFileDialog files(FALSE, "flac", nullptr, OFN_OVERWRITEPROMPT, kFilter);
        INT_PTR result = Run(files, [&](const afxtest::ModalInfo& info) {
            auto* dialog = qobject_cast<QFileDialog*>(info.widget);
            // The type is chosen before the name is given, because a later change of type would
            // rewrite the name's extension, and because ChooseFile also accepts the dialog.
            ChooseType(dialog->findChild<QComboBox*>("fileTypeCombo"), c.type);
            afxtest::ChooseFile(info, Path(c.typed));
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(files.GetPathName().Str(), Path(c.saved));
        EXPECT_EQ(files.GetFileName().Str(), c.saved);
        EXPECT_EQ(files.GetFolderPath().Str(), QDir(m_dir.path()).absolutePath().toStdString());
    }
}

TEST_F(SaveTest, AFileThatExistsIsReplacedOnlyAfterYes) {
    Touch(QString::fromStdString(Path("there.flac")));
    struct Case {
        const char* name;
        DWORD flags;
        QMessageBox::StandardButton answer; // NoButton: no question expected
        INT_PTR result;
    };
    const Case cases[] = {
        {"No keeps the dialog", OFN_OVERWRITEPROMPT, QMessageBox::No, IDCANCEL},
        {"Yes replaces", OFN_OVERWRITEPROMPT, QMessageBox::Yes, IDOK},
        {"not asked without the flag", 0, QMessageBox::NoButton, IDOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileDialog files(FALSE, "flac", nullptr, c.flags, kFilter);
        int questions = 0;
        QWidget* fileDialog = nullptr;
        INT_PTR result = Run(files, [&](const afxtest::ModalInfo& info) {
            // The question is a modal box of its own, so this same handler is called again for it;
            // the kind tells the two calls apart.
            if (info.kind == afxtest::ModalKind::MessageBox) {
                ++questions;
                EXPECT_EQ(info.text, "there.flac already exists.\nDo you want to replace it?");
                auto* box = qobject_cast<QMessageBox*>(info.widget);
                // No is the default, so pressing Enter without reading does not replace the file.
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
                box->button(c.answer)->click();
                return;
            }
            fileDialog = info.widget;
            afxtest::ChooseFile(info, Path("there.flac"));
            // After No the file dialog is still up and would wait for ever, so it is answered
            // here, which gives IDCANCEL. After Yes, or when nothing was asked, it has already
            // closed.
            if (info.widget->isVisible())
                afxtest::Answer(info);
        });
        EXPECT_EQ(questions, c.answer == QMessageBox::NoButton ? 0 : 1);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(fileDialog);
    }
}

TEST_F(SaveTest, SavingKeepsAFolderOfItsOwn) {
    Touch(m_dir.filePath("music/tune.umx"));
    QDir().mkpath(m_dir.filePath("exports"));
    // Files were opened from music/: the first save starts there.
    {
        CFileDialog open(TRUE, "umx", nullptr, OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||");
        ASSERT_EQ(Run(open,
                      [&](const afxtest::ModalInfo& info) {
                          afxtest::ChooseFile(info, Path("music/tune.umx"));
                      }),
                  IDOK);
    }
    QString shown;
    {
        // SetUp removed last-save-folder, so this dialog has no folder of its own yet and falls
        // back to the one the open dialog left.
        CFileDialog save(FALSE, "flac", "x.flac", 0, kFilter);
        Run(save, [&](const afxtest::ModalInfo& info) {
            shown = qobject_cast<QFileDialog*>(info.widget)->directory().absolutePath();
            afxtest::ChooseFile(info, Path("exports/x.flac"));
        });
    }
    EXPECT_EQ(shown, QDir(m_dir.filePath("music")).absolutePath());
    // The file holds the bare path in the file system's encoding, with no newline, so the
    // comparison is byte for byte.
    EXPECT_EQ(ReadWhole(ConfigFile("last-save-folder")),
              QFile::encodeName(QDir(m_dir.filePath("exports")).absolutePath()));
    EXPECT_EQ(ReadWhole(ConfigFile("last-folder")),
              QFile::encodeName(QDir(m_dir.filePath("music")).absolutePath()))
        << "saving leaves the open dialog's folder alone";

    // Each opens in its own.
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "save");
        CFileDialog files(open, "flac", nullptr, 0, kFilter);
        Run(files, [&](const afxtest::ModalInfo& info) {
            shown = qobject_cast<QFileDialog*>(info.widget)->directory().absolutePath();
            afxtest::Answer(info);
        });
        EXPECT_EQ(shown, QDir(m_dir.filePath(open ? "music" : "exports")).absolutePath());
    }
}

TEST_F(SaveTest, TheFolderPickerGivesAFolder) {
    QDir().mkpath(m_dir.filePath("out"));
    Touch(m_dir.filePath("file.flac"));
    struct Case {
        const char* name;
        std::string typed; // empty: the folder shown
        INT_PTR result;
        std::string folder;
    };
    // The last two choices are refused, and a refused choice leaves both the path and the folder
    // of the picker empty.
    const Case cases[] = {
        {"a folder", Path("out"), IDOK, Path("out")},
        {"the folder shown", "", IDOK, Path(".")},
        {"a file is no folder", Path("file.flac"), IDCANCEL, ""},
        {"a folder that is not there", Path("nowhere"), IDCANCEL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFolderPickerDialog picker(m_dir.path().toUtf8().constData());
        INT_PTR result = Run(picker, [&](const afxtest::ModalInfo& info) {
            auto* dialog = qobject_cast<QFileDialog*>(info.widget);
            ASSERT_TRUE(dialog);
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_EQ(dialog->directory().absolutePath(), QDir(m_dir.path()).absolutePath());
            // QFileDialog::accept is protected, so it is called by name through the meta-object.
            // This stands for pressing the button with nothing typed.
            if (c.typed.empty())
                QMetaObject::invokeMethod(dialog, "accept");
            else
                afxtest::ChooseFile(info, c.typed);
            // A refused choice keeps the dialog open; answering it ends the run with IDCANCEL.
            if (dialog->isVisible())
                afxtest::Answer(info);
        });
        EXPECT_EQ(result, c.result);
        // absolutePath drops the "/." of the second case, which the picker does not report.
        const std::string folder =
            c.folder.empty() ? ""
                             : QDir(QString::fromStdString(c.folder)).absolutePath().toStdString();
        EXPECT_EQ(picker.GetPathName().Str(), folder);
        EXPECT_EQ(picker.GetFolderPath().Str(), folder);
    }
    // The picker shares the save dialog's file. The second case was the last one accepted, so its
    // folder has replaced "out", and the two refusals after it changed nothing.
    EXPECT_EQ(ReadWhole(ConfigFile("last-save-folder")),
              QFile::encodeName(QDir(m_dir.path()).absolutePath()));
}

// The dialog is kept for its owner between uses: a folder chosen after a file was opened
// from the same place is taken, whatever the list still shows selected.
TEST_F(SaveTest, AFolderAfterAFileInTheSameDialog) {
    Touch(m_dir.filePath("tune.umx"));
    QDir().mkpath(m_dir.filePath("out"));
    // Run would make a new owner for each dialog, and the kept dialog would not be met again; here
    // one owner serves both.
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    std::string opened, folder;
    afxtest::RunModal(dlg, [&] {
        CFileDialog open(TRUE, "umx", nullptr, OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||",
                         &dlg);
        afxtest::SetModalHandler(
            [&](const afxtest::ModalInfo& info) { afxtest::ChooseFile(info, Path("tune.umx")); });
        ASSERT_EQ(open.DoModal(), IDOK);
        opened = open.GetPathName().Str();
        CFolderPickerDialog picker(nullptr, 0, &dlg);
        afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
            afxtest::ChooseFile(info, Path("out"));
            // If the folder were refused, this ends the dialog, so the test fails on an empty path
            // below and does not hang.
            if (info.widget->isVisible())
                afxtest::Answer(info);
        });
        picker.DoModal();
        folder = picker.GetPathName().Str();
    });
    EXPECT_EQ(opened, Path("tune.umx"));
    EXPECT_EQ(folder, Path("out"));
}

// ---------------------------------------------------------------------------------------------
// The progress control, in a dialog run over the test dialog

enum : UINT { IDD_PROGRESS = 210 };
enum : int { IDC_BAR = 120, IDT_STEP = 7 };

// The numbers after the text are x, y, width and height in dialog units. The bar shows no
// "Written" itself; the text becomes its accessible name. Cancel is the only button, which lets a
// test find it by type alone.
const DLGITEMTEMPLATEEX kProgressItems[] = {
    {AfxControlClass::Progress, IDC_BAR, "Written", 4, 4, 100, 10, WS_CHILD | WS_VISIBLE, 0},
    {AfxControlClass::Button, IDCANCEL, "Cancel", 54, 20, 50, 14,
     WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 0},
};
const DLGTEMPLATEEX kProgressTemplate = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
    0,
    0,
    0,
    110,
    40,
    "Progress",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kProgressItems,
    int(std::size(kProgressItems)),
};
// Only the side effect matters: the template is registered during static initialisation, before a
// test can construct a CProgressDlg with its identifier.
const bool kRegistered = [] {
    AfxRegisterDialogTemplate(IDD_PROGRESS, &kProgressTemplate);
    return true;
}();

// Steps its bar on a timer of its own and ends itself at the top.
class CProgressDlg : public CDialog {
public:
    explicit CProgressDlg(CWnd* parent) : CDialog(IDD_PROGRESS, parent) {}
    int cancels = 0;
    std::vector<int> positions;

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(IDC_BAR));
        bar->SetRange32(0, 5);
        // Five steps of 20 ms carry the bar from 0 to 5, so the dialog lives for roughly a tenth
        // of a second unless it is cancelled.
        SetTimer(IDT_STEP, 20, nullptr);
        return TRUE;
    }
    void OnCancel() override {
        ++cancels;
        CDialog::OnCancel();
    }
    afx_msg void OnTimer(UINT_PTR) {
        auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(IDC_BAR));
        bar->SetPos(bar->GetPos() + 1);
        // The position is read back from the control, not computed, so the list shows what the bar
        // really took: 1, 2, 3, 4, 5.
        positions.push_back(bar->GetPos());
        if (bar->GetPos() == 5)
            EndDialog(IDOK);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CProgressDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(ProgressControl, RangeAndPositionAsTheCommonControlKeepsThem) {
    CTestDlg owner;
    CProgressDlg dlg(&owner);
    afxtest::RunModal(dlg, [&] {
        CWnd* wnd = dlg.GetDlgItem(IDC_BAR);
        auto* bar = dynamic_cast<CProgressCtrl*>(wnd);
        ASSERT_TRUE(bar) << "the control's window object is a CProgressCtrl";
        // Without this the dialog's own timer could move the bar between two checks, or end the
        // dialog.
        dlg.KillTimer(IDT_STEP);
        auto* widget = qobject_cast<QProgressBar*>(afxtest::Widget(bar));
        ASSERT_TRUE(widget);
        EXPECT_EQ(widget->accessibleName(), "Written");
        int lower = -1, upper = -1;
        bar->GetRange(lower, upper);
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, 5);
        struct Step {
            int set, previous, now;
        };
        bar->SetRange32(-10, 2000000);
        // The position is clamped to the range, and SetPos returns the one before: -50 gives -10,
        // then 3000000 returns -10 and gives 2000000. The upper limit does not fit in 16 bits, so
        // a narrowed value would show.
        const Step steps[] = {{5, 0, 5}, {-50, 5, -10}, {3000000, -10, 2000000}, {7, 2000000, 7}};
        for (const Step& s : steps) {
            SCOPED_TRACE(s.set);
            EXPECT_EQ(bar->SetPos(s.set), s.previous);
            EXPECT_EQ(bar->GetPos(), s.now);
            EXPECT_EQ(widget->value(), s.now);
        }
    });
}

TEST(ProgressControl, ADialogOverAnotherIsModalAndRunsItsTimer) {
    CTestDlg owner;
    AfxGetApp()->m_pMainWnd = &owner;
    CProgressDlg progress(&owner);
    int shown = 0;
    afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
        ++shown;
        EXPECT_EQ(info.kind, afxtest::ModalKind::Dialog);
        EXPECT_EQ(info.owner, &owner);
        EXPECT_EQ(info.widget, afxtest::Widget(&progress));
        EXPECT_TRUE(info.widget->isModal());
        // The one below takes no input; this one does.
        QTest::mouseClick(Control(owner, IDC_GO), Qt::LeftButton);
        QTest::keyClick(Control(owner, IDC_GO), Qt::Key_Escape);
    });
    INT_PTR result = 0;
    afxtest::RunModal(owner, [&] {
        owner.SetTimer(1, 10, nullptr);
        // Taken just before DoModal, so only ticks that arrive while the upper dialog runs can
        // raise the count.
        const size_t ticks = owner.ticks.size();
        result = progress.DoModal();
        EXPECT_GT(owner.ticks.size(), ticks) << "the timer below ticks on";
    });
    AfxGetApp()->m_pMainWnd = nullptr;
    afxtest::SetModalHandler(nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(progress.positions, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(owner.clicks.empty());
    EXPECT_EQ(owner.cancelCalls, 0) << "Escape never reached the dialog below";

    // Its Cancel button and Escape end it.
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        CTestDlg below;
        AfxGetApp()->m_pMainWnd = &below;
        CProgressDlg dlg(&below);
        afxtest::SetModalHandler([&](const afxtest::ModalInfo& info) {
            // Both ways must pass through OnCancel exactly once. Either comes before the fifth
            // step, which would have ended the dialog with IDOK.
            if (escape)
                QTest::keyClick(info.widget, Qt::Key_Escape);
            else
                QTest::mouseClick(info.widget->findChild<QPushButton*>(), Qt::LeftButton);
        });
        afxtest::RunModal(below, [&] { result = dlg.DoModal(); });
        AfxGetApp()->m_pMainWnd = nullptr;
        afxtest::SetModalHandler(nullptr);
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(dlg.cancels, 1);
        EXPECT_LT(dlg.positions.size(), 5u);
    }
}

} // namespace
