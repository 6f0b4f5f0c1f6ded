// The application object and the program's start.
#include "app/PlayerApp.h"

#include "app/PlayerDlg.h"

BEGIN_MESSAGE_MAP(CPlayerApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

// No name: the title is the executable's name.
CPlayerApp::CPlayerApp() {}

CPlayerApp::~CPlayerApp() {}

CPlayerApp theApp;

BOOL CPlayerApp::IsWindowlessCommandLine() {
    ParseCommandLine(m_cmdLine);
    return m_cmdLine.m_nMode != CPlayerCommandLineInfo::ModeWindow;
}

int CPlayerApp::ExitInstance() {
    return m_nExitCode;
}

BOOL CPlayerApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControlsStatic();

    // Export and the table of sections show no window and hand nothing to another start.
    if (m_cmdLine.m_nMode != CPlayerCommandLineInfo::ModeWindow) {
        m_nExitCode = RunCommandLine();
        return FALSE;
    }

    CCommandLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);
    // One window for every start: a start that finds one running hands it its file.
    if (ActivatePreviousInstance(cmdInfo))
        return FALSE;

    CPlayerDlg dlg;
    m_pMainWnd = &dlg;
    // The command line's file opens as soon as the window is up; a load that fails ends this
    // start as a failed choice in the file dialog does. Every later file is handed over.
    if (cmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen)
        m_strStartFile = cmdInfo.m_strFileName;
    ProcessShellCommand(cmdInfo);
    // Once the window exists this does not come back: the window's end ends the process.
    dlg.DoModal();

    // The window could not be created. The framework still looks at the main window after
    // this returns, so it must not point at the dialog that is about to go.
    m_pMainWnd = nullptr;
    return FALSE;
}

BOOL CPlayerApp::OpenDocumentFile(LPCTSTR lpszFileName) {
    auto* pDlg = static_cast<CPlayerDlg*>(m_pMainWnd);
    if (!pDlg)
        return FALSE;
    CString strStartFile = m_strStartFile;
    m_strStartFile = CString();
    if (!strStartFile.IsEmpty() && strStartFile.Str() == lpszFileName)
        pDlg->OpenFile(lpszFileName);
    else
        pDlg->OpenHandedOverFile(lpszFileName);
    return TRUE;
}
