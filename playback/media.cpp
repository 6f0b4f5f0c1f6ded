// What the desktop's media controls show of the music beyond the window's controls, and
// what they ask of it.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"

void CPlayerDlg::ReportMediaState() {
    AFX_MEDIA_STATE state = {AFX_MEDIA_NONE, 1.0, -1};
    if (BASSMOD_MusicGetPosition() != 0xFFFFFFFF) {
        switch (BASSMOD_MusicIsActive()) {
        case BASS_ACTIVE_PLAYING:
            state.nStatus = AFX_MEDIA_PLAYING;
            break;
        case BASS_ACTIVE_PAUSED:
            state.nStatus = AFX_MEDIA_PAUSED;
            break;
        default:
            state.nStatus = AFX_MEDIA_STOPPED;
            break;
        }
    }
    SetMediaState(&state);
}

LONGLONG CPlayerDlg::OnQueryMediaPosition() {
    return 0;
}

void CPlayerDlg::OnSetMediaVolume(double dVolume) {
    (void)dVolume;
}
