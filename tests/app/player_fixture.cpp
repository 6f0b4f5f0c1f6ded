// Runs the real main dialog on the offscreen platform and answers its modal windows.
#include "player_fixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
// The folder of the test running in this process, for the exit handler: a death test's
// child ends in exit(), past TearDown.
std::string g_liveDir;

// Can run twice, from TearDown and again at process exit, so it clears the name and does nothing
// the second time. The error code overload keeps a failed removal from throwing.
void RemoveLiveDir() {
    if (!g_liveDir.empty()) {
        // QTemporaryDir cannot remove names that are not UTF-8.
        std::error_code ignored;
        std::filesystem::remove_all(g_liveDir, ignored);
        g_liveDir.clear();
    }
}
} // namespace

// The hooks for exit codes and modal windows capture this fixture, so TearDown has to take them
// out before the object goes away.
void PlayerTest::SetUp() {
    ResetLibraryStandIn();
    afxtest::ResetCounters();
    afxtest::SetExitProcessHook([this](UINT code) { m_exitCodes.push_back(code); });
    afxtest::SetHelpLauncher([](const std::string&, DWORD) { return false; });
    afxtest::SetModalHandler([this](const afxtest::ModalInfo& info) { OnModal(info); });
}

void PlayerTest::TearDown() {
    // Whatever is still queued is a window the program never opened, and each one fails the test
    // by name.
    for (const Expected& e : m_expected)
        ADD_FAILURE() << "expected modal window never came: " << e.text;
    afxtest::SetModalHandler(nullptr);
    afxtest::SetExitProcessHook(nullptr);
    afxtest::SetHelpLauncher(nullptr);
    // Lets pending events run, so that windows about to close are gone before the check for
    // visible ones.
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << "window left open: " << w->windowTitle().toStdString();
    RemoveLiveDir();
    m_dir.clear();
}

// The dialog lives on this function's stack. m_pDlg is set only while it runs, so Widget, Text,
// Click and the other helpers that go through it work only inside body.
void PlayerTest::Run(const std::function<void()>& body) {
    CPlayerDlg dlg;
    m_pDlg = &dlg;
    // As the application's start does: message boxes and help look at the main window.
    AfxGetApp()->m_pMainWnd = &dlg;
    afxtest::RunModal(dlg, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowActive(afxtest::Widget(&dlg), 2000));
        body();
    });
    AfxGetApp()->m_pMainWnd = nullptr;
    m_pDlg = nullptr;
}

void PlayerTest::ExpectMessage(const std::string& text) {
    m_expected.push_back({afxtest::ModalKind::MessageBox, text, nullptr, nullptr});
}

void PlayerTest::ExpectFile(const std::string& path) {
    m_expected.push_back({afxtest::ModalKind::FileDialog, path, nullptr, nullptr});
}

void PlayerTest::ExpectFileRefused(const std::string& path) {
    m_expected.push_back({afxtest::ModalKind::FileDialog, path, nullptr, nullptr, true});
}

// The empty path is the mark for cancelling, which OnModal tests before it tries to choose a file.
void PlayerTest::ExpectFileCancel() {
    m_expected.push_back({afxtest::ModalKind::FileDialog, "", nullptr, nullptr});
}

void PlayerTest::ExpectMenu(UINT nID) {
    Expected e{afxtest::ModalKind::Menu, nID ? "menu item " + std::to_string(nID) : "menu", nullptr,
               nullptr};
    e.menuId = nID;
    m_expected.push_back(e);
}

void PlayerTest::ExpectDialog() {
    m_expected.push_back({afxtest::ModalKind::Dialog, "dialog", nullptr, nullptr});
}

// Applies to the window queued last, so it belongs right after its Expect call. With an empty
// queue the assertion fails the test and returns.
void PlayerTest::WhileModal(std::function<void(const afxtest::ModalInfo&)> during) {
    ASSERT_FALSE(m_expected.empty());
    m_expected.back().during = std::move(during);
}

void PlayerTest::AfterModal(std::function<void()> after) {
    ASSERT_FALSE(m_expected.empty());
    m_expected.back().after = std::move(after);
}

// Matches each modal window with the front of the queue, so windows have to come in the order they
// were announced. Except for a program dialog, which is left to run, each window is answered even
// after a mismatch; otherwise its loop would wait for input and the test would hang.
void PlayerTest::OnModal(const afxtest::ModalInfo& info) {
    m_modalsSeen.push_back(info);
    if (m_expected.empty()) {
        ADD_FAILURE() << "unexpected modal window: " << info.caption << ": " << info.text;
        afxtest::Answer(info);
        return;
    }
    Expected e = m_expected.front();
    // Taken off the queue before the hooks run, so a second modal window opened from inside one is
    // matched with the next entry. The copy keeps this entry usable meanwhile.
    m_expected.pop_front();
    EXPECT_EQ(int(info.kind), int(e.kind)) << info.text;
    if (e.during)
        e.during(info);
    if (info.kind != e.kind) {
        afxtest::Answer(info);
    } else if (info.kind == afxtest::ModalKind::MessageBox) {
        EXPECT_EQ(info.text, e.text);
        afxtest::Answer(info);
    } else if (info.kind == afxtest::ModalKind::Menu) {
        // With menuId 0 the menu is simply dismissed and the check below passes, since 0 equals 0.
        // With any other id that the menu does not take, the check fails and the menu is dismissed
        // all the same.
        if (!e.menuId || !afxtest::ChooseMenuItem(info, e.menuId)) {
            EXPECT_EQ(e.menuId, 0u) << "the menu did not take item " << e.menuId;
            afxtest::Answer(info);
        }
    } else if (info.kind == afxtest::ModalKind::Dialog) {
        // It runs on by itself.
    } else if (e.text.empty()) {
        afxtest::Answer(info);
    } else {
        afxtest::ChooseFile(info, e.text);
        // A file dialog that took the name has closed, so one still visible has refused it. It is
        // then answered below, whether or not the refusal was expected.
        bool refused = info.widget->isVisible();
        if (refused != e.refused)
            ADD_FAILURE() << "the file dialog " << (refused ? "refused " : "took ") << e.text;
        if (refused)
            afxtest::Answer(info);
    }
    if (e.after)
        e.after();
}

QWidget* PlayerTest::Widget(int id) const {
    return afxtest::Widget(m_pDlg->GetDlgItem(id));
}

bool PlayerTest::Enabled(int id) const {
    return m_pDlg->GetDlgItem(id)->IsWindowEnabled();
}

bool PlayerTest::Checked(int id) const {
    return m_pDlg->GetDlgItem(id)->SendMessage(BM_GETCHECK) == BST_CHECKED;
}

std::string PlayerTest::Text(int id) const {
    char buf[4096];
    // Text longer than the buffer would be cut to 4095 characters.
    m_pDlg->GetDlgItem(id)->GetWindowText(buf, sizeof buf);
    return buf;
}

void PlayerTest::Click(int id) {
    QWidget* w = Widget(id);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

void PlayerTest::Key(int qtKey, int modifiers) {
    QWidget* target = QApplication::focusWidget();
    // With no focused control the key goes to the dialog itself.
    if (!target)
        target = afxtest::Widget(m_pDlg);
    QTest::keyClick(target, Qt::Key(qtKey), Qt::KeyboardModifiers(modifiers));
}

std::string PlayerTest::Dir() {
    if (m_dir.empty()) {
        // A static initializer runs once per process, so the exit handler is registered a single
        // time however many tests ask for a folder.
        static const bool registered = std::atexit(RemoveLiveDir) == 0;
        (void)registered;
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tunvane-test-XXXXXX"));
        EXPECT_TRUE(dir.isValid());
        // The QTemporaryDir object ends with this block and would delete the folder at once. From
        // here RemoveLiveDir owns it, through g_liveDir.
        dir.setAutoRemove(false);
        m_dir = dir.path().toStdString();
        g_liveDir = m_dir;
    }
    return m_dir;
}

std::string PlayerTest::MakeFile(const std::string& name, const std::string& content) {
    std::string path = Dir() + "/" + name;
    // Binary mode keeps the bytes exactly as given, including zeros and line ends.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), std::streamsize(content.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
}

bool PlayerTest::WaitFor(const std::function<bool()>& cond, int ms) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so it is tried at least once even with ms at 0,
    // and a success during the last wait still counts.
    while (!cond()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}
