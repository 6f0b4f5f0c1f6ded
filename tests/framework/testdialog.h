// A small dialog of the tests' own: its template, a class that records what reaches its
// message map, and the helpers the tests share.
#ifndef TUNVANE_TESTS_FRAMEWORK_TESTDIALOG_H
#define TUNVANE_TESTS_FRAMEWORK_TESTDIALOG_H

#include "afxtest.h"
#include "afxwin.h"

#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

enum : UINT { IDD_TEST = 200, IDD_LABELS = 201, IDD_MISSING = 299 };

enum : int {
    IDC_BOX = 100,
    IDC_ONE = 101,
    IDC_TWO = 102,
    IDC_THREE = 103, // disabled
    IDC_PREFIX = 104,
    IDC_NOPREFIX = 105,
    IDC_GO = 106,
    IDC_OFF = 107, // disabled tab stop
    IDC_NEXT = 108,
    IDC_CHECK = 109,
    IDC_SOLO = 110, // a radio button in a group of its own
};

extern const DLGTEMPLATEEX kTestTemplate;
extern const DLGTEMPLATEEX kLabelTemplate;

class CTestApp : public CWinApp {
    DECLARE_MESSAGE_MAP()
};

class CTestDlg : public CDialog {
public:
    explicit CTestDlg(UINT id = IDD_TEST, CWnd* parent = nullptr) : CDialog(id, parent) {}

    std::vector<int> clicks;     // BN_CLICKED ids in the order they came
    std::vector<UINT_PTR> ticks; // WM_TIMER ids
    int okCalls = 0, cancelCalls = 0;
    bool controlsAtDestroy = false; // a control was still there when WM_DESTROY came
    int destroyCalls = 0;

protected:
    void OnOK() override;
    void OnCancel() override;
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();
    void Click(int id) { clicks.push_back(id); }
    afx_msg void OnOne() { Click(IDC_ONE); }
    afx_msg void OnTwo() { Click(IDC_TWO); }
    afx_msg void OnThree() { Click(IDC_THREE); }
    afx_msg void OnGo() { Click(IDC_GO); }
    afx_msg void OnOff() { Click(IDC_OFF); }
    afx_msg void OnNext() { Click(IDC_NEXT); }
    afx_msg void OnCheck() { Click(IDC_CHECK); }
    afx_msg void OnSolo() { Click(IDC_SOLO); }

    DECLARE_MESSAGE_MAP()
};

// The widget of a control of the dialog.
QWidget* Control(const CWnd& dlg, int id);

// The pixel rectangle the dialog manager gives a dialog-unit rectangle, measured here from
// the font the dialog's widget really got.
QRect ExpectedPixels(const QWidget* dialog, int x, int y, int cx, int cy);

// Processes events until done() holds or about five seconds have passed.
bool WaitFor(const std::function<bool()>& done);

#endif
