// CWinApp: the one application object, its title, command routing, help and process end.
#include "afximpl.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace {
CWinApp* g_app = nullptr;

// The desktop's viewer for the help file, when there is one. The context has no meaning to
// it: it opens the file at its start.
bool LaunchDesktopHelp(const std::string& path) {
    QString file = QString::fromStdString(path);
    if (!QFileInfo(file).isFile())
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}
} // namespace

QString afximpl::FromUtf8(LPCTSTR text) {
    return QString::fromUtf8(text ? text : "");
}

std::string afximpl::ExecutablePath() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath().toStdString();
    // Static initialisation runs before Qt knows the program's file.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) {
    g_app = this;
    std::filesystem::path exe(afximpl::ExecutablePath());
    if (lpszAppName)
        m_strAppName = lpszAppName;
    else
        m_strAppName = exe.stem().string();
    m_pszAppName = m_strAppName.c_str();
    m_strHelpFilePath = (exe.parent_path() / (exe.stem().string() + ".HLP")).string();
    m_pszHelpFilePath = m_strHelpFilePath.c_str();
}

CWinApp::~CWinApp() {
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    // With no main window there is nothing that could ever end a message loop.
    if (m_pMainWnd && QCoreApplication::instance())
        QCoreApplication::exec();
    return ExitInstance();
}

int CWinApp::ExitInstance() {
    return 0;
}

BOOL CWinApp::Enable3dControlsStatic() {
    return TRUE;
}

BOOL CWinApp::OnCmdMsg(UINT nID, UINT nCode) {
    return OnWndMsg(WM_COMMAND, MAKELONG(nID, nCode), 0, nullptr);
}

void CWinApp::OnHelp() {
    DWORD context = 0;
    if (m_pMainWnd && m_pMainWnd->Impl())
        context = m_pMainWnd->Impl()->helpId;
    WinHelp(HID_BASE_RESOURCE + context);
}

void CWinApp::WinHelp(DWORD dwData) {
    std::string path = m_pszHelpFilePath ? m_pszHelpFilePath : "";
    bool started = false;
    if (!afximpl::HelpHooked(path, dwData, started))
        started = LaunchDesktopHelp(path);
    if (!started)
        AfxMessageBox("Failed to launch help.", MB_OK);
}

CWinApp* AfxGetApp() {
    return g_app;
}

CWnd* AfxGetMainWnd() {
    return g_app ? g_app->m_pMainWnd : nullptr;
}

BOOL AfxEnableControlContainer() {
    return TRUE;
}

void ExitProcess(UINT uExitCode) {
    if (afximpl::ExitHooked(uExitCode))
        return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(int(uExitCode));
}
