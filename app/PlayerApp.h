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

protected:
    // The start's own file until it has been opened: the one file whose failed load ends
    // the program.
    CString m_strStartFile;

    DECLARE_MESSAGE_MAP()
};

extern CPlayerApp theApp;

#endif
