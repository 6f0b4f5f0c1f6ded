// A recording stand-in for the music library.
#include "fake_bassmod.h"

#include "player_fixture.h"

#include <cstdio>

namespace fakebass {

State& Get() {
    static State state;
    return state;
}

void Reset() {
    Get() = State();
}

std::vector<std::string> Calls() {
    return Get().calls;
}

void Clear() {
    Get().calls.clear();
}

} // namespace fakebass

void ResetLibraryStandIn() {
    fakebass::Reset();
}

using fakebass::Get;

namespace {

void Log(std::string call) {
    Get().calls.push_back(std::move(call));
}

} // namespace

extern "C" {

BOOL BASSMOD_Init(int device, DWORD freq, DWORD flags) {
    Log("Init(" + std::to_string(device) + "," + std::to_string(freq) + "," +
        std::to_string(flags) + ")");
    return Get().initResult;
}

const char* BASSMOD_GetDeviceDescription(int device) {
    Log("GetDeviceDescription(" + std::to_string(device) + ")");
    return Get().description;
}

void BASSMOD_Free(void) {
    Log("Free");
}

int BASSMOD_ErrorGetCode(void) {
    Log("ErrorGetCode");
    return Get().loadResult ? BASS_OK : Get().loadError;
}

BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags) {
    Log("MusicLoad(" + std::string(mem ? "TRUE" : "FALSE") + "," +
        (mem ? "?" : static_cast<const char*>(file)) + "," + std::to_string(offset) + "," +
        std::to_string(length) + "," + std::to_string(flags) + ")");
    if (Get().onLoad)
        Get().onLoad();
    // As the library: a failed load keeps the music that was loaded.
    if (Get().loadResult) {
        Get().loaded = true;
        Get().active = BASS_ACTIVE_STOPPED;
        Get().scaler = 1;
        Get().order = 0;
        Get().row = 0;
    }
    return Get().loadResult;
}

void BASSMOD_MusicFree(void) {
    Log("MusicFree");
    Get().loaded = false;
    Get().active = BASS_ACTIVE_STOPPED;
}

const char* BASSMOD_MusicGetName(void) {
    Log("MusicGetName");
    return Get().name.c_str();
}

BOOL BASSMOD_MusicPlay(void) {
    Log("MusicPlay");
    if (Get().onPlay)
        Get().onPlay();
    if (!Get().loaded || !Get().playResult)
        return FALSE;
    Get().active = BASS_ACTIVE_PLAYING;
    return TRUE;
}

BOOL BASSMOD_MusicStop(void) {
    Log("MusicStop");
    Get().active = BASS_ACTIVE_STOPPED;
    return Get().loaded;
}

BOOL BASSMOD_MusicPause(void) {
    Log("MusicPause");
    if (Get().active == BASS_ACTIVE_PLAYING)
        Get().active = BASS_ACTIVE_PAUSED;
    return Get().loaded;
}

DWORD BASSMOD_MusicIsActive(void) {
    ++Get().pollCount;
    return Get().activeOverride >= 0 ? DWORD(Get().activeOverride) : Get().active;
}

DWORD BASSMOD_MusicGetPosition(void) {
    ++Get().pollCount;
    if (!Get().loaded && Get().activeOverride < 0)
        return 0xFFFFFFFF;
    if (Get().scaledPosition)
        return (DWORD(Get().row) * Get().scaler) << 16 | Get().order;
    return Get().position;
}

BOOL BASSMOD_MusicSetPosition(DWORD pos) {
    Log("MusicSetPosition(" + std::to_string(pos) + ")");
    if (Get().loaded) {
        Get().order = uint16_t(pos & 0xFFFF);
        Get().row = uint16_t(pos >> 16);
    }
    return Get().loaded;
}

BOOL BASSMOD_MusicSetPositionScaler(DWORD scale) {
    Log("MusicSetPositionScaler(" + std::to_string(scale) + ")");
    if (Get().loaded)
        Get().scaler = scale;
    return Get().loaded;
}

BOOL BASSMODX_SetVolume(float volume) {
    char text[32];
    snprintf(text, sizeof text, "SetVolume(%.2f)", double(volume));
    Log(text);
    Get().volume = volume < 0 ? 0.0f : volume > 1.5f ? 1.5f : volume;
    ++Get().volumeSerial;
    return TRUE;
}

float BASSMODX_GetVolume(void) {
    return Get().volume;
}

DWORD BASSMODX_GetVolumeSerial(void) {
    return Get().volumeSerial;
}

double BASSMODX_MusicGetSeconds(void) {
    return Get().loaded ? Get().seconds : -1.0;
}

double BASSMODX_MusicGetLength(void) {
    return Get().loaded ? Get().length : -1.0;
}

// Sections and export: not available until a test scripts them.
BOOL BASSMODX_GetSections(const char*, BASSMODX_SECTIONINFO*) {
    Log("GetSections");
    return FALSE;
}

DWORD BASSMODX_ExportStart(const char*, const char*, const BASSMODX_EXPORT*) {
    Log("ExportStart");
    return 0;
}

DWORD BASSMODX_ExportIsActive(DWORD) {
    return 0;
}

float BASSMODX_ExportGetProgress(DWORD) {
    return -1.0f;
}

int BASSMODX_ExportGetError(DWORD) {
    return BASS_ERROR_HANDLE;
}

BOOL BASSMODX_ExportCancel(DWORD) {
    return FALSE;
}

BOOL BASSMODX_ExportFree(DWORD) {
    return FALSE;
}

} // extern "C"
