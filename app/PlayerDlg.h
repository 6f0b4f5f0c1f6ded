// The player's main dialog.
#ifndef TUNVANE_PLAYERDLG_H
#define TUNVANE_PLAYERDLG_H

#include "afxwin.h"

class CExportDlg;

// The library reports rows times this; the readout divides it out.
#define ROW_SCALER 10

class CPlayerDlg : public CDialog {
public:
    explicit CPlayerDlg(CWnd* pParent = nullptr);
    ~CPlayerDlg() override;

    // Opens a file as "Open UMX..." does once the file dialog has given it: the start's own
    // command line (playback/open.cpp).
    void OpenFile(LPCTSTR lpszPathName);
    // Opens a file that another program hands to the running window (another start, a drop,
    // the desktop's media controls). One that cannot be loaded leaves the music that was
    // there, as a cancelled "Open UMX..." does.
    void OpenHandedOverFile(LPCTSTR lpszPathName);

protected:
    HICON m_hIcon;
    char m_szPosText[96];
    CWnd* m_pFileLabel = nullptr;
    // In the sections' table's order (playback/sections.h): the top button first.
    CWnd* m_pSectionButtons[6] = {};
    CWnd* m_pNameLabel = nullptr;
    CWnd* m_pPosLabel = nullptr;
    // The library's volume count when the desktop's media controls last heard the volume.
    DWORD m_dwVolumeSerial = 0;
    // How many times the music had come round its length when they last heard the position.
    LONGLONG m_llMediaPass = 0;
    // A section's jump that the media controls are told of once it has landed.
    BOOL m_bJumpToReport = FALSE;
    // The file of the music loaded, which an export reads again; empty until one is.
    CString m_strMusicFile;

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnDestroy();
    afx_msg void OnDropFiles(HDROP hDropInfo);
    afx_msg void OnAppCommand(CWnd* pWnd, UINT nCmd, UINT nDevice, UINT nKey);
    void ClickSectionBeside(int nStep);

    // playback/open.cpp
    afx_msg void OnOpen();
    afx_msg void OnResetNotes();
    void ClearForOpen();
    void LoadAndPlay(LPCTSTR lpszPathName);
    DWORD LoadFlags();
    void ShowLoadError();
    void ShowHandedOverError(LPCTSTR lpszPathName);
    void PlayLoaded();
    // playback/transport.cpp
    afx_msg void OnPlay();
    afx_msg void OnPause();
    afx_msg void OnStop();
    // playback/sections.cpp
    afx_msg void OnAmbient();
    afx_msg void OnDeath();
    afx_msg void OnAmbient2();
    afx_msg void OnCombat();
    afx_msg void OnConversation();
    afx_msg void OnOutro();
    void PlaySection(WORD wOrder);
    // playback/readout.cpp
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    // playback/exportmenu.cpp
    afx_msg void OnContextMenu(CWnd* pWnd, CPoint point);
    afx_msg void OnExportSection();
    afx_msg void OnExportAll();
    int CheckedSection();
    void RunExport(CExportDlg& dlgExport);
    void ShowExportError(LPCTSTR pszFormat, LPCTSTR pszFile, LPCTSTR pszWhy, int nError);
    // playback/media.cpp
    // bJumped: the position has just jumped (a section, a load, the music come round).
    void ReportMediaState(BOOL bJumped = FALSE);
    LONGLONG MediaPass();
    afx_msg LONGLONG OnQueryMediaPosition();
    afx_msg void OnSetMediaVolume(double dVolume);

    DECLARE_MESSAGE_MAP()
};

#endif
