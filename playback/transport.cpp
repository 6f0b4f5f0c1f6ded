// Play, Pause and Stop. The enabled controls are the only record of the playback state.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "res/resource.h"

// Each handler makes one library call, ignores its result and sets the buttons: Play is enabled
// exactly when Stop, Pause and the section buttons are not. ReportMediaState comes last because it
// asks the library for the new state.
void CPlayerDlg::OnPlay() {
    BASSMOD_MusicPlay();
    GetDlgItem(IDC_PLAY)->EnableWindow(FALSE);
    GetDlgItem(IDC_STOP)->EnableWindow(TRUE);
    GetDlgItem(IDC_PAUSE)->EnableWindow(TRUE);
    for (CWnd* pButton : m_pSectionButtons)
        pButton->EnableWindow(TRUE);
    ReportMediaState();
}

void CPlayerDlg::OnPause() {
    BASSMOD_MusicPause();
    GetDlgItem(IDC_PLAY)->EnableWindow(TRUE);
    GetDlgItem(IDC_PAUSE)->EnableWindow(FALSE);
    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    for (CWnd* pButton : m_pSectionButtons)
        pButton->EnableWindow(FALSE);
    ReportMediaState();
}

void CPlayerDlg::OnStop() {
    // The buttons end up as after a pause; only the library call differs.
    BASSMOD_MusicStop();
    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    GetDlgItem(IDC_PAUSE)->EnableWindow(FALSE);
    GetDlgItem(IDC_PLAY)->EnableWindow(TRUE);
    for (CWnd* pButton : m_pSectionButtons)
        pButton->EnableWindow(FALSE);
    ReportMediaState();
}
