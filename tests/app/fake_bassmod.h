// A recording stand-in for the music library: logs every call in order and answers with
// results the test chooses.
#ifndef TUNVANE_FAKE_BASSMOD_H
#define TUNVANE_FAKE_BASSMOD_H

#include "playback/bassmod.h"
#include "playback/bassmodx.h"

#include <functional>
#include <string>
#include <vector>

namespace fakebass {

// How one export the program starts goes, as a test scripts it.
struct ExportScript {
    int startError = 0;   // non-zero: ExportStart fails with this code
    int polls = 3;        // IsActive answers "writing" this many times, then "stopped"
    int result = BASS_OK; // GetError once it has stopped by itself
    int systemError = 0;  // the cause behind startError or result
};

// An export the program started, as the stand-in saw it.
struct ExportRecord {
    DWORD handle;
    std::string file, target;
    BASSMODX_EXPORT how;
    std::string title, album; // copies of what how points at
    int polls = 0;
    bool cancelled = false, freed = false;
};

struct State {
    // Every call except the two the readout makes ten times a second and the reads of the
    // library's own entries.
    std::vector<std::string> calls;
    int pollCount = 0; // IsActive and GetPosition calls

    BOOL initResult = TRUE;
    const char* description = "Fake Output Device";
    BOOL loadResult = TRUE;
    int loadError = BASS_ERROR_FORMAT;
    BOOL playResult = TRUE;
    std::string name = "Fake Music";
    DWORD position = 0;
    // When set, the position word is made as the library makes it: the order, and the row
    // times the scaler, which each load resets to 1.
    bool scaledPosition = false;
    uint16_t order = 0, row = 0;
    DWORD scaler = 1;
    int activeOverride = -1; // >= 0: what IsActive answers
    // The library's own entries: the volume and its count, the time heard, the length.
    float volume = 1.0f;
    DWORD volumeSerial = 1;
    double seconds = 0.0;
    double length = 60.0; // while a music is loaded
    DWORD orders = 6;     // the loaded music has orders 0 to orders - 1
    bool jumping = false; // a jump asked has not landed yet

    // What the library would make of the calls: loaded, playing or paused.
    bool loaded = false;
    DWORD active = BASS_ACTIVE_STOPPED;

    // Sections and export. GetSections answers sectionsResult with sections (the music's
    // name, format and orders, and which of the six it has), else fails with sectionsError.
    BOOL sectionsResult = TRUE;
    int sectionsError = BASS_ERROR_FILEOPEN;
    int sectionsSystemError = 0; // ENOENT, say: the cause behind sectionsError
    BASSMODX_SECTIONINFO sections = {};
    // The next exports, in order; once they run out each goes as a default ExportScript.
    std::vector<ExportScript> exportScripts;
    std::vector<ExportRecord> exports;
    int errorOverride = -1; // >= 0: what ErrorGetCode answers (set by a failed export call)
    int systemError = 0;    // what ErrorGetSystemCode answers

    std::function<void()> onLoad; // runs inside MusicLoad
    std::function<void()> onPlay; // runs inside MusicPlay
};

State& Get();
void Reset();

// The calls since the last Clear.
std::vector<std::string> Calls();
void Clear();

} // namespace fakebass

#endif
