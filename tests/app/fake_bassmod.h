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

    // What the library would make of the calls: loaded, playing or paused.
    bool loaded = false;
    DWORD active = BASS_ACTIVE_STOPPED;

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
