// The music library the player drives: one music at a time, no handles, C functions.
#ifndef TUNVANE_BASSMOD_H
#define TUNVANE_BASSMOD_H

#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// Load flags
#define BASS_MUSIC_LOOP 4       // the music starts over at its end
#define BASS_MUSIC_POSRESET 256 // sounding notes stop when the position changes

// BASSMOD_MusicIsActive
#define BASS_ACTIVE_STOPPED 0
#define BASS_ACTIVE_PLAYING 1
#define BASS_ACTIVE_PAUSED 3

// BASSMOD_ErrorGetCode
#define BASS_OK 0
#define BASS_ERROR_MEM 1
#define BASS_ERROR_FILEOPEN 2
#define BASS_ERROR_DRIVER 3
#define BASS_ERROR_FORMAT 6
#define BASS_ERROR_INIT 8
#define BASS_ERROR_ALREADY 14
#define BASS_ERROR_ILLPARAM 20
#define BASS_ERROR_DEVICE 23
#define BASS_ERROR_NOPLAY 24
#define BASS_ERROR_FREQ 25
#define BASS_ERROR_UNKNOWN -1

#ifdef __cplusplus
extern "C" {
#endif

// Each function sets the last error (BASS_OK on success); the codes it can set are listed
// beside it. Every function but BASSMOD_Init can also set BASS_ERROR_INIT, and every Music
// function but MusicLoad and MusicFree BASS_ERROR_NOPLAY.

// device: -1 or 0 the system's default output, 1..n the others.
// ALREADY, DEVICE (no such device), FREQ (outside 8000-192000 Hz), DRIVER (no output opens).
BOOL BASSMOD_Init(int device, DWORD freq, DWORD flags);
// NULL when the device does not exist. DEVICE.
const char* BASSMOD_GetDeviceDescription(int device);
void BASSMOD_Free(void);
// The last error; sets none itself.
int BASSMOD_ErrorGetCode(void);

// mem FALSE: file is a path (UTF-8); TRUE: file points at length bytes in memory.
// length 0 with a file: to its end.
// ILLPARAM (no file, or no bytes), FILEOPEN (missing, unreadable, a directory, FIFO or
// device), MEM (out of memory, or over the 512 MiB cap), FORMAT (no playable music),
// UNKNOWN. A failed load keeps the music that was loaded.
BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags);
void BASSMOD_MusicFree(void);
// UTF-8, valid until the next load or free; "" when the music has no name.
const char* BASSMOD_MusicGetName(void);

// DRIVER (the output is gone and not back yet); MEM or UNKNOWN when a music that played to
// its end cannot start over.
BOOL BASSMOD_MusicPlay(void);
BOOL BASSMOD_MusicStop(void);
// ALREADY (paused), NOPLAY also when stopped or played to its end.
BOOL BASSMOD_MusicPause(void);
// 0 none or stopped, 1 playing, 3 paused. Sets no error.
DWORD BASSMOD_MusicIsActive(void);

// Position word: order in bits 0-15, row x scaler (+ the elapsed part of the row) in 16-31.
// 0xFFFFFFFF when no music is loaded.
DWORD BASSMOD_MusicGetPosition(void);
// order in bits 0-15, row in bits 16-31. ILLPARAM (no such order or row: nothing changes);
// MEM or UNKNOWN when no fresh instance can be made (the music that plays goes on).
BOOL BASSMOD_MusicSetPosition(DWORD pos);
// ILLPARAM (outside 1-256).
BOOL BASSMOD_MusicSetPositionScaler(DWORD scale);

#ifdef __cplusplus
}
#endif

#endif
