// The position readout, refreshed by the position timer.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"
#include "res/resource.h"

#include <cstdio>

void CPlayerDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == IDT_POSITION) {
        if (!BASSMOD_MusicIsActive()) {
            m_pPosLabel->SetWindowText("Not Opened");
        } else {
            DWORD dwPos = BASSMOD_MusicGetPosition();
            snprintf(m_szPosText, sizeof m_szPosText, "Position: %i, Row: %i, Order: %i",
                     static_cast<int>(dwPos), static_cast<int>(HIWORD(dwPos) / ROW_SCALER),
                     static_cast<int>(LOWORD(dwPos)));
            m_pPosLabel->SetWindowText(m_szPosText);
        }
        // A volume changed in the desktop's sound settings reaches its media controls too,
        // and so does the music coming round into its loop, where their position goes back.
        if (m_bJumpToReport && !BASSMODX_MusicIsJumping()) {
            m_bJumpToReport = FALSE;
            ReportMediaState(TRUE);
        } else if (MediaPass() != m_llMediaPass)
            ReportMediaState(TRUE);
        else if (BASSMODX_GetVolumeSerial() != m_dwVolumeSerial)
            ReportMediaState();
    }
    Default();
}
