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

// device: -1 or 0 the system's default output, 1..n the others.
BOOL BASSMOD_Init(int device, DWORD freq, DWORD flags);
// NULL when the device does not exist.
const char* BASSMOD_GetDeviceDescription(int device);
void BASSMOD_Free(void);
int BASSMOD_ErrorGetCode(void);

// mem FALSE: file is a path (UTF-8); TRUE: file points at length bytes in memory.
// length 0 with a file: to its end.
BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags);
void BASSMOD_MusicFree(void);
// UTF-8, valid until the next load or free; "" when the music has no name.
const char* BASSMOD_MusicGetName(void);

BOOL BASSMOD_MusicPlay(void);
BOOL BASSMOD_MusicStop(void);
BOOL BASSMOD_MusicPause(void);
DWORD BASSMOD_MusicIsActive(void);

// Position word: order in bits 0-15, row x scaler (+ the elapsed part of the row) in 16-31.
// 0xFFFFFFFF when no music is loaded.
DWORD BASSMOD_MusicGetPosition(void);
// order in bits 0-15, row in bits 16-31.
BOOL BASSMOD_MusicSetPosition(DWORD pos);
BOOL BASSMOD_MusicSetPositionScaler(DWORD scale);

#ifdef __cplusplus
}
#endif

#endif
