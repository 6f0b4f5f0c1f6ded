// The program's entry point: the one QApplication, then the application object's start-up,
// ending as the class library ends.
#include "afxwin.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv) {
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
