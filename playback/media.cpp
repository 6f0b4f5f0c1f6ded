// What the desktop's media controls show of the music beyond the window's controls (whether
// it plays, its volume, its length, the time heard), and the volume they set.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"

namespace {
const double MICROSECONDS = 1e6;
} // namespace

void CPlayerDlg::ReportMediaState() {
    AFX_MEDIA_STATE state = {AFX_MEDIA_NONE, 1.0, -1};
    m_dwVolumeSerial = BASSMODX_GetVolumeSerial();
    float fVolume = BASSMODX_GetVolume();
    if (fVolume >= 0)
        state.dVolume = fVolume;
    double dLength = BASSMODX_MusicGetLength();
    if (dLength >= 0) {
        state.llLength = static_cast<LONGLONG>(dLength * MICROSECONDS);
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
    double dSeconds = BASSMODX_MusicGetSeconds();
    return dSeconds > 0 ? static_cast<LONGLONG>(dSeconds * MICROSECONDS) : 0;
}

void CPlayerDlg::OnSetMediaVolume(double dVolume) {
    // The library clamps: what it kept is what the desktop is told.
    BASSMODX_SetVolume(static_cast<float>(dVolume));
    ReportMediaState();
}
