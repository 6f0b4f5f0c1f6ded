// The six section buttons: each restarts the music at the first row of its order.
// The orders follow the buttons from top to bottom, not their identifiers.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"

namespace {

const WORD ORDER_AMBIENT = 0;
const WORD ORDER_DEATH = 1;
const WORD ORDER_AMBIENT2 = 2;
const WORD ORDER_COMBAT = 3;
const WORD ORDER_CONVERSATION = 4;
const WORD ORDER_OUTRO = 5;

// Results are not looked at: a music that lacks the order still gets all three calls.
void PlaySection(WORD wOrder) {
    BASSMOD_MusicStop();
    BASSMOD_MusicSetPosition(MAKELONG(wOrder, 0));
    BASSMOD_MusicPlay();
}

} // namespace

void CPlayerDlg::OnAmbient() {
    PlaySection(ORDER_AMBIENT);
    ReportMediaState();
}

void CPlayerDlg::OnDeath() {
    PlaySection(ORDER_DEATH);
    ReportMediaState();
}

void CPlayerDlg::OnAmbient2() {
    PlaySection(ORDER_AMBIENT2);
    ReportMediaState();
}

void CPlayerDlg::OnCombat() {
    PlaySection(ORDER_COMBAT);
    ReportMediaState();
}

void CPlayerDlg::OnConversation() {
    PlaySection(ORDER_CONVERSATION);
    ReportMediaState();
}

void CPlayerDlg::OnOutro() {
    PlaySection(ORDER_OUTRO);
    ReportMediaState();
}
