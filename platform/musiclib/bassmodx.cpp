// The library's own entries of bassmodx.h: the stream's volume (kept by the output), the time
// heard (from the position ring, as BASSMOD_MusicGetPosition reads it) and the length taken at
// load.
#include <algorithm>
#include <cmath>

#include "library.h"
#include "playback/bassmodx.h"

using namespace tunvane::musiclib;

namespace {

constexpr float kMaxVolume = 1.5f;

} // namespace

extern "C" {

BOOL BASSMODX_SetVolume(float volume) {
    Library& s = Lib();
    if (!Check(Need::Init)) {
        return FALSE;
    }
    if (std::isnan(volume)) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    if (!s.output->SetVolume(std::clamp(volume, 0.0f, kMaxVolume))) {
        return Fail(BASS_ERROR_DRIVER); // kept: the output applies it when it is back
    }
    return Ok();
}

float BASSMODX_GetVolume(void) {
    if (!Check(Need::Init)) {
        return -1.0f;
    }
    Ok();
    return Lib().output->Volume();
}

DWORD BASSMODX_GetVolumeSerial(void) {
    if (!Check(Need::Init)) {
        return 0;
    }
    Ok();
    return Lib().output->VolumeSerial();
}

double BASSMODX_MusicGetSeconds(void) {
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return -1.0;
    }
    Reap();
    Position p;
    const bool heard = s.mixer.Positions().At(HeardNow(s), &p);
    Ok();
    if (s.jumpPending) {
        // No fresh instance has been seeked yet, so the time there is not known; what plays
        // on until the jump lands is what is heard.
        return heard ? p.seconds : s.jumpSeconds;
    }
    // The current instance not heard yet: it starts where it was seeked.
    return heard && p.serial == (s.serial & 0xFFFF) ? p.seconds : s.jumpSeconds;
}

double BASSMODX_MusicGetLength(void) {
    if (!Check(Need::Music)) {
        return -1.0;
    }
    Ok();
    return Lib().lengthSeconds;
}

} // extern "C"
