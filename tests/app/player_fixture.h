// Runs the real main dialog on the offscreen platform and answers its modal windows: the one
// fixture of the app tests (stand-in and real library) and the hostile-file tests.
#ifndef TUNVANE_PLAYER_FIXTURE_H
#define TUNVANE_PLAYER_FIXTURE_H

#include "app/PlayerDlg.h"
#include "res/resource.h"

#include "afxtest.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// Each test binary defines it: the recording stand-in forgets its calls, the real library
// needs nothing.
void ResetLibraryStandIn();

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Runs the dialog; body runs inside its modal loop. A body that leaves the dialog open
    // ends it as Escape would.
    void Run(const std::function<void()>& body);

    // Modal windows the next steps must bring, in order, with the answer to give.
    void ExpectMessage(const std::string& text);
    void ExpectFile(const std::string& path);
    // The file dialog must refuse the name (it stays open); it is then cancelled.
    void ExpectFileRefused(const std::string& path);
    void ExpectFileCancel();
    // The context menu: the item to choose by its command id (it must be enabled), or 0 to
    // dismiss it.
    void ExpectMenu(UINT nID);
    // A dialog of the program's over the main window (the export's progress): left to run,
    // after what WhileModal gives it has run inside it.
    void ExpectDialog();
    // Every modal window expected so far has come.
    bool AllAnswered() const { return m_expected.empty(); }
    // Runs inside the last expected modal window's loop, before it is answered.
    void WhileModal(std::function<void(const afxtest::ModalInfo&)> during);
    // Runs once the last expected modal window has been answered, before its loop returns.
    void AfterModal(std::function<void()> after);

    QWidget* Widget(int id) const;
    bool Enabled(int id) const;
    bool Checked(int id) const;
    std::string Text(int id) const;
    void Click(int id);
    void Key(int qtKey, int modifiers = 0);

    // Waits, handling events, until cond holds or ms have passed; whether it held.
    static bool WaitFor(const std::function<bool()>& cond, int ms);

    // A file that exists, in a folder of the test's own.
    std::string MakeFile(const std::string& name, const std::string& content = "x");
    // That folder, made on first use and removed with everything in it (whatever the
    // names' encoding) when the test ends, also in a death test's child.
    std::string Dir();

    CPlayerDlg* m_pDlg = nullptr;
    std::vector<afxtest::ModalInfo> m_modalsSeen;
    std::vector<UINT> m_exitCodes;

private:
    struct Expected {
        afxtest::ModalKind kind;
        std::string text; // message text, or the file to choose ("" cancels)
        std::function<void(const afxtest::ModalInfo&)> during;
        std::function<void()> after;
        bool refused = false; // the dialog must not take the file
        UINT menuId = 0;      // the menu item to choose
    };
    void OnModal(const afxtest::ModalInfo& info);

    std::deque<Expected> m_expected;
    std::string m_dir;
};

#endif
