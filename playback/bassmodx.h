// The music library's own entries beyond bassmod.h, for the desktop (the media keys and the
// sound settings): the stream's volume, the time heard and the music's length. The program's
// dialog code never uses them; the framework and the command-line modes do.
#ifndef TUNVANE_BASSMODX_H
#define TUNVANE_BASSMODX_H

#include "bassmod.h"

#ifdef __cplusplus
extern "C" {
#endif

// The stream's volume as a linear amplitude factor (1 = unchanged, 0.5 = -6 dB): on PulseAudio
// the stream's own volume (the one the desktop's sound settings show for Tunvane); on SDL the
// mix's gain. Set clamps to 0..1.5. Errors: BASS_ERROR_INIT (not initialised),
// BASS_ERROR_ILLPARAM (NaN), BASS_ERROR_DRIVER (the output is gone: remembered, applied when it
// returns).
BOOL BASSMODX_SetVolume(float volume);
// -1 with BASS_ERROR_INIT.
float BASSMODX_GetVolume(void);
// A count that moves at every change of the volume, ours or the desktop's, so a caller polling
// it (the readout's 100 ms tick) learns of a change made in the desktop's sound settings.
// 0 with BASS_ERROR_INIT.
DWORD BASSMODX_GetVolumeSerial(void);
// The time into the music, in seconds, of the audio the listener hears now (heard, not rendered
// ahead; after a jump, the time at the new section as libopenmpt counts it: a music that loops
// counts on past its length). Stands still while paused or stopped. -1 with BASS_ERROR_NOPLAY
// when no music is loaded.
double BASSMODX_MusicGetSeconds(void);
// The music's length to its loop point in seconds (libopenmpt's get_duration_seconds of the
// loaded module, order 0 onwards). -1 with BASS_ERROR_NOPLAY.
double BASSMODX_MusicGetLength(void);

#ifdef __cplusplus
}
#endif

#endif
