// The application object: runs the player's dialog as its main window.
#ifndef TUNVANE_PLAYERAPP_H
#define TUNVANE_PLAYERAPP_H

#include "afxwin.h"

#include "app/PlayerCmdLine.h"

#include <string>

class CPlayerApp : public CWinApp {
public:
    CPlayerApp();
    ~CPlayerApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;
    BOOL OpenDocumentFile(LPCTSTR lpszFileName) override;
    BOOL IsWindowlessCommandLine() override;
    CString GetUsage(LPCTSTR pszProgram) override;

protected:
    // The modes without a window (playback/commandline.cpp); each returns the exit code.
    int RunCommandLine();
    int RunExport();
    int RunSections();
    // The file (or "-") a section goes to.
    std::string ExportTarget(const BASSMODX_SECTIONINFO& info, int nSection);
    // A recording is copied as it is unless another format is asked (ExportFormatFor).
    void ChooseExportFormat(const BASSMODX_SECTIONINFO& info);
    // --dir made when it is not there. FALSE, said why, when it cannot be.
    BOOL MakeExportDir();
    // Every target looked at before the first is written: FALSE, said why, for the first
    // that cannot be written or would replace a file without --force.
    BOOL CheckTargets(const std::string* pstrTargets, int nTargets);
    BOOL ExportOne(const BASSMODX_SECTIONINFO& info, int nSection, const std::string& strTarget,
                   BOOL bProgress);
    void PrintReadError(int nError, int nSystemError);
    void PrintWriteError(const std::string& strTarget, int nError, int nSystemError);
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
