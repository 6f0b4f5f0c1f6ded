// What the desktop's media controls show of the music beyond the window's controls (whether
// it plays, its volume, its length, the time heard), and the volume they set.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"

#include <cmath>

namespace {
const double MICROSECONDS = 1e6;

// The desktop's position never passes the length it is told. The library's time counts on
// across the loop; the music, come to its end, starts over from its beginning (the loop
// flag), so the time is taken as into the pass the music plays now: the time modulo the
// length, and the pass is how many times it has come round.
double PassSeconds(double dSeconds, double dLength, LONGLONG* pllPass) {
    *pllPass = 0;
    if (dSeconds <= 0 || dLength <= 0)
        return dSeconds > 0 ? dSeconds : 0;
    double dPass = std::floor(dSeconds / dLength);
    *pllPass = static_cast<LONGLONG>(dPass);
    return dSeconds - dPass * dLength;
}
} // namespace

void CPlayerDlg::ReportMediaState(BOOL bJumped) {
    AFX_MEDIA_STATE state = {AFX_MEDIA_NONE, 1.0, -1, bJumped};
    m_dwVolumeSerial = BASSMODX_GetVolumeSerial();
    m_llMediaPass = MediaPass();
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

// The pass the music plays now: when it changes, the desktop's position has gone back.
LONGLONG CPlayerDlg::MediaPass() {
    LONGLONG llPass;
    PassSeconds(BASSMODX_MusicGetSeconds(), BASSMODX_MusicGetLength(), &llPass);
    return llPass;
}

LONGLONG CPlayerDlg::OnQueryMediaPosition() {
    LONGLONG llPass;
    double dSeconds = PassSeconds(BASSMODX_MusicGetSeconds(), BASSMODX_MusicGetLength(), &llPass);
    return static_cast<LONGLONG>(dSeconds * MICROSECONDS);
}

void CPlayerDlg::OnSetMediaVolume(double dVolume) {
    // The library clamps: what it kept is what the desktop is told.
    BASSMODX_SetVolume(static_cast<float>(dVolume));
    ReportMediaState();
}
