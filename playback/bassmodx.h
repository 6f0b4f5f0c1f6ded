// The music library's own entries beyond bassmod.h, for the desktop (the media keys and the
// sound settings): the stream's volume, the time heard and the music's length. The dialog
// reports them to the framework's media controls; the command-line modes use them too.
#ifndef TUNVANE_BASSMODX_H
#define TUNVANE_BASSMODX_H

#include "bassmod.h"

#ifdef __cplusplus
extern "C" {
#endif

// The stream's volume on the scale the desktop's sound settings show (1 = 100 %, 0.5 = 50 %):
// on PulseAudio the stream's own volume relative to the server's normal (what pactl prints
// as a percentage); on SDL the mix's gain on that same scale, the cube of the value as an
// amplitude as PulseAudio's software volume makes it (0.5 = -18 dB). Set clamps to 0..1.5.
// Errors: BASS_ERROR_INIT (not initialised), BASS_ERROR_ILLPARAM (NaN), BASS_ERROR_DRIVER
// (the output is gone: remembered, applied when it returns).
BOOL BASSMODX_SetVolume(float volume);
// -1 with BASS_ERROR_INIT.
float BASSMODX_GetVolume(void);
// A count that moves at every change of the volume, ours or the desktop's, so a caller polling
// it (the readout's 100 ms tick) learns of a change made in the desktop's sound settings.
// 0 with BASS_ERROR_INIT.
DWORD BASSMODX_GetVolumeSerial(void);
// The time into the music, in seconds, of the audio the listener hears now (heard, not rendered
// ahead; after a jump, the time at the new section as libopenmpt counts it: a music that loops
// counts on past its length, which the desktop's media controls map back into the music). Stands
// still while paused or stopped. -1 with BASS_ERROR_NOPLAY when no music is loaded.
double BASSMODX_MusicGetSeconds(void);
// The music's length to its loop point in seconds (libopenmpt's get_duration_seconds of the
// loaded module, order 0 onwards). -1 with BASS_ERROR_NOPLAY.
double BASSMODX_MusicGetLength(void);
// TRUE while the last BASSMOD_MusicSetPosition has not landed: the worker is still seeking its
// instance (a fraction of a millisecond) or building one. Until then the time heard is the
// music that plays on, not the new position's. FALSE with BASS_ERROR_NOPLAY.
BOOL BASSMODX_MusicIsJumping(void);
// Whether the loaded music has a pattern at the order (a section it can play): at once, from
// what the load read. FALSE with BASS_ERROR_POSITION when it has none, BASS_ERROR_NOPLAY when
// no music is loaded.
BOOL BASSMODX_MusicHasOrder(DWORD order);

// ---------------------------------------------------------------------------------------------
// Sections and export: what each of the six sections of a music file is, and an offline render
// of one section into an audio file, on a thread of its own so that it never touches what
// plays. Both work from a file (not the loaded music) and need no BASSMOD_Init. The same rule
// says when a section has looped for both: the music is played as the player plays it with
// BASS_MUSIC_LOOP (at the end of its order list it goes on at its restart position), and a
// loop is the music coming back to a row it has already played since the section's first
// row, through a jump or that restart alike.

// Errors beyond bassmod.h's (the library's codes).
#define BASS_ERROR_HANDLE 5   // no such export
#define BASS_ERROR_POSITION 7 // the music has no such order (a section it does not have)
#define BASS_ERROR_CREATE                                                                          \
    33                         // the audio file could not be written: created, filled or renamed
                               // (BASSMODX_ErrorGetSystemCode / ExportGetSystemError: why)
#define BASS_ERROR_NOTAVAIL 37 // a format this build cannot write
#define BASSMODX_ERROR_CANCELLED 1000 // the export was cancelled: nothing was left behind
// The section does not come back within an hour (BASSMODX_SECTION.followed is FALSE): it is
// not exported, since nothing bounds what it would write.
#define BASSMODX_ERROR_NOT_FOLLOWED 1001

#define BASSMODX_SECTIONS 6 // orders 0 to 5: Ambient, Death, Ambient #2, Combat, ...
#define BASSMODX_NO_ORDER 0xFFFFFFFF

typedef struct {
    BOOL present;      // the music has this order
    DWORD next;        // the order played after this one's own (BASSMODX_NO_ORDER: none)
    BOOL loops;        // TRUE: it comes back to a row it played; FALSE: it ends, or see followed
    BOOL followed;     // FALSE: not back within an hour, and not followed further
    double firstPass;  // seconds from its first row until it returns (or ends, or that hour)
    double loopStart;  // seconds from its first row to the row it returns to (0 if none)
    double loopLength; // seconds of one loop: firstPass - loopStart (0 if none)
    DWORD loopOrder;   // where it returns: order and row (BASSMODX_NO_ORDER if none)
    DWORD loopRow;
    // The span an export with a pass after the first tags (LOOPSTART, LOOPLENGTH, the WAV
    // loop): the first pass of the loop after which the music, played on, is what the pass's
    // start was. seamless FALSE: no pass of the first three was (random effects, say); the
    // span is then the one whose end differs least from its start. 0 where it does not loop.
    DWORD tagPass; // 1 is the first pass, from loopStart
    double tagStart;
    double tagLength;
    BOOL seamless;
    // The same times in frames at BASSMODX_SECTIONS_RATE, as the export's loop tags count them
    // at that rate (exact, where the seconds above are rounded by the caller's printing).
    DWORD firstPassFrames;
    DWORD loopStartFrame;
    DWORD loopFrames;
    DWORD tagStartFrame;
    DWORD tagFrames;
} BASSMODX_SECTION;
#define BASSMODX_SECTIONS_RATE 44100

typedef struct {
    char name[256];   // the music's name as BASSMOD_MusicGetName gives it (UTF-8)
    char format[128]; // e.g. "UMX: Impulse Tracker" (UTF-8)
    DWORD orders;     // the number of orders in the music
    BASSMODX_SECTION sections[BASSMODX_SECTIONS];
    // For a UMX package, what it holds: its version and each export's class and name, the
    // Music exports with their format name, content and size, the one that plays marked
    // "plays" (UTF-8 with the names as the package spells them; "" for a bare module).
    char package[512];
    // For a package whose music is a recording (Ogg Vorbis, MPEG audio, WAV): its file's
    // extension ("ogg", "mp3", "mp2", "wav"; "" for tracker music), its rate and length, and
    // the loop its tags mark (LOOPSTART/LOOPLENGTH comments, a WAV smpl loop), in frames of the
    // recording; loopTagged FALSE where it has none that lies inside it, and it loops at its
    // end. Its one section is order 0, which plays the loop (sections[0]).
    char recording[8];
    DWORD recordingRate;
    DWORD recordingFrames;
    double recordingSeconds;
    BOOL loopTagged;
    DWORD loopTagStart;
    DWORD loopTagFrames;
} BASSMODX_SECTIONINFO;

// The system's error number (errno: ENOENT, EACCES, ENOSPC, EISDIR, ...) behind the library's
// last error, 0 when that error had none. It tells BASS_ERROR_FILEOPEN's and
// BASS_ERROR_CREATE's causes apart (a missing file, no permission, a full disk, a folder): the
// codes stay what they are, the cause comes beside them. For a file to read that is no regular
// file it is EISDIR (a folder) or ESPIPE (a FIFO or a device); for a target that a format
// cannot be streamed to, ESPIPE.
int BASSMODX_ErrorGetSystemCode(void);

// Fills info for a music file. Errors: BASS_ERROR_ILLPARAM (null), BASS_ERROR_FILEOPEN,
// BASS_ERROR_MEM, BASS_ERROR_FORMAT, as BASSMOD_MusicLoad reports them.
BOOL BASSMODX_GetSections(const char* file, BASSMODX_SECTIONINFO* info);

// The formats an export writes, by their index in the library's table of them (a format the
// library adds later gets the next index, and needs no name here to be used).
#define BASSMODX_FORMAT_WAV 0
#define BASSMODX_FORMAT_FLAC 1
#define BASSMODX_FORMAT_OGG 2
#define BASSMODX_FORMAT_MP3 3
// Not a row of the table: a recording's own bytes, copied as they are (for a package whose
// music is a recording, BASSMODX_SECTIONINFO.recording; BASS_ERROR_FORMAT for tracker
// music). The copy ignores loops, fade, freq, bits, dither and tags; it streams to a pipe.
#define BASSMODX_FORMAT_AS_IS 0xFFFFFFFF

// Sample formats an export can be written in (BASSMODX_EXPORT.bits), and as a mask of them
// (BASSMODX_FORMATINFO.depths): 16 or 24-bit integers, or 32-bit floats.
#define BASSMODX_BITS_FLOAT 32
#define BASSMODX_DEPTH_16 1
#define BASSMODX_DEPTH_24 2
#define BASSMODX_DEPTH_FLOAT 4

typedef struct {
    const char* name;       // as a person names it: "FLAC", "Ogg Vorbis"
    const char* extensions; // "ogg oga": the first is the one written, each names the format
    const char* filter;     // a file dialog's type: "Ogg Vorbis files (*.ogg)"
    BOOL lossy;             // a lossy coder: no bit depth of its own (depths is 0)
    BOOL stream;            // can go down a pipe (WAV cannot: its writer seeks back)
    DWORD depths;           // BASSMODX_DEPTH_* it can be written in
    DWORD bits;             // what it is written in when none is asked: 16, 24 (0: lossy)
    BOOL available;         // this build's libsndfile writes it
} BASSMODX_FORMATINFO;

// The export format at index (BASSMODX_FORMAT_*) from the library's one table of them, so a
// caller lists, names and parses formats from it. FALSE with BASS_ERROR_ILLPARAM past the
// last (or info null): 0 upwards until FALSE is every format. The strings are the library's,
// for the life of the process.
BOOL BASSMODX_GetExportFormat(DWORD index, BASSMODX_FORMATINFO* info);

typedef struct {
    DWORD order;       // the section: 0 to 5
    DWORD loops;       // how many times the music loops before the fade (0: the first pass)
    float fade;        // seconds of fade-out, over which the music plays on (0: none)
    DWORD format;      // BASSMODX_FORMAT_*
    DWORD freq;        // sample rate; 0 is the player's 44100
    const char* title; // tags (UTF-8, may be null): the section's name, the music's name
    const char* album;
    DWORD track; // track number (0: none)
    // 0: the format's own (BASSMODX_FORMATINFO.bits); 16, 24 or BASSMODX_BITS_FLOAT where the
    // format's depths have it, else BASS_ERROR_ILLPARAM (and for any value on a lossy one).
    DWORD bits;
    // TPDF dither (seeded by the section, so an export is the same each time) where the file
    // is written in 16 bits; otherwise the float render is rounded. Ignored for other depths.
    BOOL dither;
} BASSMODX_EXPORT;
// The music's message (libopenmpt's "message": the song text, else the sample names) goes into
// the comment tag of every export that has one: Vorbis COMMENT in FLAC and Ogg, ID3v2 COMM in
// MP3, the INFO ICMT chunk in WAV.

// The target of an export:
// - a regular file, a name that is not there yet, or a symlink to either (the file it names
//   is replaced, the link kept): written as a file of no name in the folder it goes to, and
//   given its name once complete, so that nothing shows under any name until then; the file
//   it replaces keeps its mode. Where the file system makes no unnamed files, a hidden
//   ".NAME.tunvane-PID-N.part" beside it stands in, and the next export into that folder
//   removes those whose process no longer runs.
// - anything else that takes writes (a device, a FIFO) and "-" (standard output): written to
//   directly as a stream, with the tags libsndfile writes itself (not the loop comments of
//   FLAC, Ogg and MP3). WAV rewrites its header: it needs a target it can seek in, and a
//   FIFO or pipe fails with BASS_ERROR_CREATE and ESPIPE.
// Whether an export of format could be written to target, judged as the export will judge it
// and writing nothing: TRUE, or FALSE with BASS_ERROR_CREATE (and the system's cause: ENOENT
// for a folder that is not there, EACCES, EROFS, EISDIR for a folder, ESPIPE, ...),
// BASS_ERROR_NOTAVAIL or BASS_ERROR_ILLPARAM. A FIFO is not opened: its reader sees nothing.
BOOL BASSMODX_ExportCheckTarget(const char* target, DWORD format);

// Starts writing one section of a music file to target (see above; a failed or cancelled
// export leaves nothing). Returns the
// export's handle, or 0 with BASS_ERROR_ILLPARAM, BASS_ERROR_FILEOPEN, BASS_ERROR_FORMAT,
// BASS_ERROR_MEM, BASS_ERROR_POSITION or BASS_ERROR_NOTAVAIL (reported at once: the music is
// loaded before this returns). Any thread; several exports may run at once.
DWORD BASSMODX_ExportStart(const char* file, const char* target, const BASSMODX_EXPORT* how);
// BASS_ACTIVE_PLAYING while it writes, BASS_ACTIVE_STOPPED once finished, failed or
// cancelled. 0 with BASS_ERROR_HANDLE for no such export.
DWORD BASSMODX_ExportIsActive(DWORD handle);
// The share written so far, 0 to 1. -1 with BASS_ERROR_HANDLE.
float BASSMODX_ExportGetProgress(DWORD handle);
// Once it has stopped: BASS_OK when the file is complete, else why not (BASS_ERROR_CREATE,
// BASSMODX_ERROR_CANCELLED, BASSMODX_ERROR_NOT_FOLLOWED, BASS_ERROR_MEM). -1 while it runs;
// BASS_ERROR_HANDLE for none.
int BASSMODX_ExportGetError(DWORD handle);
// The system's error number behind a BASS_ERROR_CREATE of the export (ENOSPC, EFBIG for a
// file-size limit, EPIPE for a pipe whose reader left, ...), 0 for none.
int BASSMODX_ExportGetSystemError(DWORD handle);
// Asks a running export to stop; it stops within one render block and removes its file.
BOOL BASSMODX_ExportCancel(DWORD handle);
// Cancels it if it runs, waits for its thread and forgets it.
BOOL BASSMODX_ExportFree(DWORD handle);

#ifdef __cplusplus
}
#endif

#endif
