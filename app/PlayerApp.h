// The application object: runs the player's dialog as its main window.
#ifndef TUNVANE_PLAYERAPP_H
#define TUNVANE_PLAYERAPP_H

#include "afxwin.h"

#include "app/PlayerCmdLine.h"

class CPlayerApp : public CWinApp {
public:
    CPlayerApp();
    ~CPlayerApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;
    BOOL OpenDocumentFile(LPCTSTR lpszFileName) override;
    BOOL IsWindowlessCommandLine() override;

protected:
    // The modes without a window (playback/commandline.cpp); each returns the exit code.
    int RunCommandLine();
    int RunExport();
    int RunSections();
    BOOL ExportOne(const BASSMODX_SECTIONINFO& info, int nSection, BOOL bProgress);
    void PrintError(LPCTSTR pszFormat, ...);

    CPlayerCommandLineInfo m_cmdLine;
    int m_nExitCode = 0;

    // The start's own file until it has been opened: the one file whose failed load ends
    // the program.
    CString m_strStartFile;

    DECLARE_MESSAGE_MAP()
};

extern CPlayerApp theApp;

#endif
