// The six section buttons: each restarts the music at the first row of its order.
// Each plays the order its row of the sections' table gives.
#include "playback/sections.h"

#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "res/resource.h"

const SECTIONENTRY g_sections[SECTION_COUNT] = {
    {"Ambient", 0, IDC_AMBIENT},           {"Death", 1, IDC_DEATH},
    {"Ambient #2", 2, IDC_AMBIENT2},       {"Combat", 3, IDC_COMBAT},
    {"Conversation", 4, IDC_CONVERSATION}, {"Outro", 5, IDC_OUTRO},
};

int SectionOfButton(int nButton) {
    for (int i = 0; i < SECTION_COUNT; ++i)
        if (g_sections[i].nButton == nButton)
            return i;
    return -1;
}

WORD SectionOrderOfButton(int nButton) {
    const int nSection = SectionOfButton(nButton);
    return nSection < 0 ? 0 : g_sections[nSection].wOrder;
}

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
    PlaySection(SectionOrderOfButton(IDC_AMBIENT));
}

void CPlayerDlg::OnDeath() {
    PlaySection(SectionOrderOfButton(IDC_DEATH));
}

void CPlayerDlg::OnAmbient2() {
    PlaySection(SectionOrderOfButton(IDC_AMBIENT2));
}

void CPlayerDlg::OnCombat() {
    PlaySection(SectionOrderOfButton(IDC_COMBAT));
}

void CPlayerDlg::OnConversation() {
    PlaySection(SectionOrderOfButton(IDC_CONVERSATION));
}

void CPlayerDlg::OnOutro() {
    PlaySection(SectionOrderOfButton(IDC_OUTRO));
}
