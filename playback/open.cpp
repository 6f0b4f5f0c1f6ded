// Opening a music file, and the "Reset Notes" notice.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "res/resource.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void CPlayerDlg::OnOpen() {
    ClearForOpen();

    CFileDialog dlgFile(TRUE, "umx", "*.umx", OFN_FILEMUSTEXIST, "UMX files (*.umx)|*.umx||", this);
    // Cancelled: the music that was loaded plays on, and nothing above is undone.
    if (dlgFile.DoModal() != IDOK)
        return;

    LoadAndPlay(dlgFile.GetPathName());
}

void CPlayerDlg::OpenFile(LPCTSTR lpszPathName) {
    // The start's own file goes the way of one chosen in the file dialog, from the same start.
    ClearForOpen();
    LoadAndPlay(lpszPathName);
}

void CPlayerDlg::OpenHandedOverFile(LPCTSTR lpszPathName) {
    ClearForOpen();
    // Loaded before anything is stopped: a failed load keeps the music that was loaded, so
    // the music plays on and the window stays as after a cancelled "Open UMX...". Another
    // program's file must never end the player.
    if (!BASSMOD_MusicLoad(FALSE, lpszPathName, 0, 0, LoadFlags())) {
        ShowHandedOverError(lpszPathName);
        ReportMediaState();
        return;
    }
    // The music before has gone with the load.
    m_pFileLabel->SetWindowText(lpszPathName);
    m_strMusicFile = lpszPathName;
    PlayLoaded();
}

void CPlayerDlg::ClearForOpen() {
    GetDlgItem(IDC_AMBIENT)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
    GetDlgItem(IDC_AMBIENT2)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
    GetDlgItem(IDC_DEATH)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
    GetDlgItem(IDC_COMBAT)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
    GetDlgItem(IDC_CONVERSATION)->SendMessage(BM_SETCHECK, BST_UNCHECKED);
    GetDlgItem(IDC_OUTRO)->SendMessage(BM_SETCHECK, BST_UNCHECKED);

    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    GetDlgItem(IDC_PAUSE)->EnableWindow(FALSE);
    GetDlgItem(IDC_PLAY)->EnableWindow(FALSE);
}

void CPlayerDlg::LoadAndPlay(LPCTSTR lpszPathName) {
    BASSMOD_MusicStop();
    BASSMOD_MusicFree();

    CString strPath = lpszPathName;
    m_pFileLabel->SetWindowText(strPath);

    if (!BASSMOD_MusicLoad(FALSE, static_cast<LPCSTR>(strPath), 0, 0, LoadFlags())) {
        ShowLoadError();
        // The output's threads are joined before the process ends, not left to exit().
        BASSMOD_Free();
        exit(1);
    }
    m_strMusicFile = strPath;
    PlayLoaded();
}

DWORD CPlayerDlg::LoadFlags() {
    DWORD dwFlags = BASS_MUSIC_LOOP;
    if (GetDlgItem(IDC_RESET_NOTES)->SendMessage(BM_GETCHECK))
        dwFlags |= BASS_MUSIC_POSRESET;
    return dwFlags;
}

void CPlayerDlg::ShowLoadError() {
    char szMessage[100];
    snprintf(szMessage, sizeof szMessage, "Failed to open UMX file.\nError code is: %i",
             BASSMOD_ErrorGetCode());
    AfxMessageBox(szMessage);
}

// A file from another program: the user did not pick it here, so the message says which it
// was and, where the library's code tells it, why it cannot be played.
void CPlayerDlg::ShowHandedOverError(LPCTSTR lpszPathName) {
    const int nError = BASSMOD_ErrorGetCode();
    const char* pszWhy = nullptr;
    switch (nError) {
    case BASS_ERROR_MEM:
        pszWhy = "The file is larger than Tunvane can hold (512 MiB), or memory ran out.";
        break;
    case BASS_ERROR_FILEOPEN:
        pszWhy = "The file cannot be read: it does not exist, it is a folder, a device or a "
                 "pipe, or you have no permission to read it.";
        break;
    case BASS_ERROR_FORMAT:
        pszWhy = "It holds no music Tunvane can play: a UMX package (of tracker music or of "
                 "a recording), or a MOD, S3M, XM or IT module.";
        break;
    }
    std::string strMessage(std::char_traits<char>::length(lpszPathName) + 300, '\0');
    int nLength = snprintf(strMessage.data(), strMessage.size(),
                           "Failed to open UMX file.\nError code is: %i\n\n%s%s%s", nError,
                           lpszPathName, pszWhy ? "\n" : "", pszWhy ? pszWhy : "");
    strMessage.resize(size_t(nLength > 0 ? nLength : 0));
    AfxMessageBox(strMessage.c_str());
}

void CPlayerDlg::PlayLoaded() {
    // The library starts each load with its own scaler: set ours before anything can start
    // the music, so the readout is right even when a section button starts it later.
    BASSMOD_MusicSetPositionScaler(ROW_SCALER);

    // A load starts the music over, the same file as much as another.
    if (!BASSMOD_MusicPlay()) {
        ReportMediaState(TRUE);
        return;
    }

    for (CWnd* pButton : m_pSectionButtons)
        pButton->EnableWindow(TRUE);
    CheckRadioButton(IDC_AMBIENT, IDC_AMBIENT, IDC_AMBIENT);
    GetDlgItem(IDC_STOP)->EnableWindow(TRUE);
    GetDlgItem(IDC_PAUSE)->EnableWindow(TRUE);
    m_pNameLabel->SetWindowText(BASSMOD_MusicGetName());
    ReportMediaState(TRUE);
}

void CPlayerDlg::OnResetNotes() {
    // The check box has toggled itself; the new state counts at the next load.
    AfxMessageBox("Changes will be applied when you reopen the UMX file.");
}
