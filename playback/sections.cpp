// The six section buttons: each restarts the music at the first row of its order.
// The orders follow the buttons from top to bottom, not their identifiers.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"

namespace {

const WORD ORDER_AMBIENT = 0;
const WORD ORDER_DEATH = 1;
const WORD ORDER_AMBIENT2 = 2;
const WORD ORDER_COMBAT = 3;
const WORD ORDER_CONVERSATION = 4;
const WORD ORDER_OUTRO = 5;

} // namespace

// Results are not looked at: a music that lacks the order still gets all three calls.
void CPlayerDlg::PlaySection(WORD wOrder) {
    BASSMOD_MusicStop();
    BASSMOD_MusicSetPosition(MAKELONG(wOrder, 0));
    BASSMOD_MusicPlay();
    // The desktop is told of the jump once the time there is known: the library lands it
    // off this thread, and until then the time heard is the music before.
    if (BASSMODX_MusicIsJumping()) {
        m_bJumpToReport = TRUE;
        ReportMediaState();
    } else {
        m_bJumpToReport = FALSE;
        ReportMediaState(TRUE);
    }
}

void CPlayerDlg::OnAmbient() {
    PlaySection(ORDER_AMBIENT);
}

void CPlayerDlg::OnDeath() {
    PlaySection(ORDER_DEATH);
}

void CPlayerDlg::OnAmbient2() {
    PlaySection(ORDER_AMBIENT2);
}

void CPlayerDlg::OnCombat() {
    PlaySection(ORDER_COMBAT);
}

void CPlayerDlg::OnConversation() {
    PlaySection(ORDER_CONVERSATION);
}

void CPlayerDlg::OnOutro() {
    PlaySection(ORDER_OUTRO);
}
