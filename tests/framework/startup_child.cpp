// A program of the framework's own start-up with an application object that does nothing:
// what the process tests run to see how the framework's main begins and ends. Its first
// argument "--windowless" makes it a start without a window, which prints what the
// command-line info was handed and what it runs on, and ends with exit code 7.
#include "afxwin.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
class CRecordingInfo : public CCommandLineInfo {
public:
    void ParseParam(LPCTSTR pszParam, BOOL bFlag, BOOL bLast) override {
        m_strSeen +=
            std::string(bFlag ? "flag:" : "plain:") + pszParam + (bLast ? " (last)" : "") + "\n";
        CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
    }
    std::string m_strSeen;
};

class CStartupApp : public CWinApp {
public:
    BOOL IsWindowlessCommandLine() override {
        CRecordingInfo info;
        ParseCommandLine(info);
        return info.m_strSeen.rfind("flag:windowless\n", 0) == 0 ||
               info.m_strSeen == "flag:windowless (last)\n";
    }
    BOOL InitInstance() override {
        if (!IsWindowlessCommandLine())
            return FALSE;
        m_nCode = 7;
        CRecordingInfo info;
        ParseCommandLine(info);
        std::printf("%s", info.m_strSeen.c_str());
        std::printf("file:%s\n", info.m_strFileName.Str().c_str());
        std::printf("gui:%s\n",
                    qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? "yes" : "no");
        std::printf("previous:%s\n", ActivatePreviousInstance(info) ? "yes" : "no");
        // The name that other starts look for stays free: this start is no window for them.
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && bus.interface()) {
            const QString name = QStringLiteral("org.mpris.MediaPlayer2.framework_startup_child");
            std::printf("owned:%s\n",
                        bus.interface()->isServiceRegistered(name).value() ? "yes" : "no");
        }
        std::fflush(stdout);
        return FALSE;
    }
    int ExitInstance() override { return m_nCode; }
    int m_nCode = 0;
};
CStartupApp theApp;
} // namespace
