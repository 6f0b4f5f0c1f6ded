// AfxWinMain: the framework's start-up, which main calls. It makes the one QApplication,
// runs the application object's start-up and ends as the class library ends. Callable on its
// own, so that a probe can start the program exactly as main does.
#include "afxwin.h"

#include <QApplication>
#include <QFileInfo>

int AfxWinMain(int argc, char** argv) {
    QApplication qtApp(argc, argv);
    // Windows come and go only by the dialogs' own ends.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(
        QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    // Ties the windows to the desktop entry: the Wayland app id is the entry's name.
    QGuiApplication::setDesktopFileName(QStringLiteral(TUNVANE_APP_ID));

    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
