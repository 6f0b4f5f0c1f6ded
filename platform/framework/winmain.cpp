// AfxWinMain: the framework's start-up, which main calls. It makes the one QApplication,
// runs the application object's start-up and ends as the class library ends. Callable on its
// own, so that a probe can start the program exactly as main does.
#include "afximpl.h"

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageLogger>
#include <QTranslator>

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {
// What Qt says while it opens the display, held back until it is known that one opened.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> g_held;
const char* g_program = "";

// Without a display Qt ends the process with an abort, and a core dump, after lines of its
// own: one line instead, and the exit code of a failed start.
void StartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s: no display could be opened (neither X11 nor Wayland)\n",
                     g_program);
        std::fflush(stderr);
        _exit(1);
    }
    g_held.push_back({type, QByteArray(context.category), text});
}

void ReleaseStartupMessages(QtMessageHandler previous) {
    qInstallMessageHandler(previous);
    for (const HeldMessage& m : g_held) {
        QMessageLogger log(nullptr, 0, nullptr,
                           m.category.isEmpty() ? nullptr : m.category.constData());
        switch (m.type) {
        case QtDebugMsg:
            log.debug("%s", qUtf8Printable(m.text));
            break;
        case QtInfoMsg:
            log.info("%s", qUtf8Printable(m.text));
            break;
        case QtWarningMsg:
            log.warning("%s", qUtf8Printable(m.text));
            break;
        default:
            log.critical("%s", qUtf8Printable(m.text));
            break;
        }
    }
    g_held.clear();
}

// Qt's own texts (the file dialog's buttons and columns, the message box's button) in the
// user's language, from the translations Qt ships. The program's texts stay as written.
void LoadQtTranslations(QApplication& qtApp) {
    auto* translator = new QTranslator(&qtApp);
    if (translator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
} // namespace

namespace {
bool g_windowless = false;

// A start that shows no window: a core application, no display, no other start looked for.
int RunWindowless(CWinApp* app, int argc, char** argv) {
    g_windowless = true;
    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QCoreApplication qtApp(qtArgc, qtArgv);
    QCoreApplication::setApplicationName(
        QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
} // namespace

bool afximpl::IsWindowlessStart() {
    return g_windowless;
}

int AfxWinMain(int argc, char** argv) {
    g_program = argc > 0 ? argv[0] : "";
    afximpl::KeepCommandLine(argc, argv);
    CWinApp* app = AfxGetApp();
    bool windowless = app && app->IsWindowlessCommandLine();
    // --help and --version need no display; wrong arguments end here too.
    afximpl::HandleCommandLine(windowless);
    if (windowless)
        return RunWindowless(app, argc, argv);
    QtMessageHandler previous = qInstallMessageHandler(&StartupMessage);
    // The arguments are the program's: a file named like one of Qt's options is a file.
    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication qtApp(qtArgc, qtArgv);
    ReleaseStartupMessages(previous);
    LoadQtTranslations(qtApp);
    // Windows come and go only by the dialogs' own ends.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(
        QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    // Ties the windows to the desktop entry: the Wayland app id is the entry's name.
    QGuiApplication::setDesktopFileName(QStringLiteral(TUNVANE_APP_ID));
    afximpl::DropReaderScope dropReader;

    if (!app)
        return 1;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
