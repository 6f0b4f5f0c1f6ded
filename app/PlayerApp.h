// The application object: runs the player's dialog as its main window.
#ifndef TUNVANE_PLAYERAPP_H
#define TUNVANE_PLAYERAPP_H

#include "afxwin.h"

class CPlayerApp : public CWinApp {
public:
    CPlayerApp();
    ~CPlayerApp() override;

    BOOL InitInstance() override;
    BOOL OpenDocumentFile(LPCTSTR lpszFileName) override;

    DECLARE_MESSAGE_MAP()
};

extern CPlayerApp theApp;

#endif
