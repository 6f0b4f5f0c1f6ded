// A recording stand-in for the music library.
#include "fake_bassmod.h"

#include "platform/musiclib/exportformats.h"
#include "player_fixture.h"

#include <algorithm>
#include <cstdio>

namespace fakebass {

// The one State that the entries below and the tests share, built at the first call. The reference
// stays good for the whole run, because Reset assigns into the same object rather than making
// another.
State& Get() {
    static State state;
    return state;
}

void Reset() {
    // A whole new State also drops the onLoad and onPlay hooks and the export records, so handles
    // count from 1 again.
    Get() = State();
}

std::vector<std::string> Calls() {
    return Get().calls;
}

void Clear() {
    // Empties the log alone: the loaded music, the volume and the exports stay as the calls so far
    // left them.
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
    // -1 stands for no override, so BASS_OK can be one too. After a GetSections that went well
    // this answers BASS_OK whatever loadResult says, until the next MusicLoad takes the override
    // away.
    if (Get().errorOverride >= 0)
        return Get().errorOverride;
    return Get().loadResult ? BASS_OK : Get().loadError;
}

BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags) {
    // With mem set, file points at bytes that need not end in a zero, so they are logged as "?"
    // and not read as text.
    Log("MusicLoad(" + std::string(mem ? "TRUE" : "FALSE") + "," +
        (mem ? "?" : static_cast<const char*>(file)) + "," + std::to_string(offset) + "," +
        std::to_string(length) + "," + std::to_string(flags) + ")");
    Get().errorOverride = -1;
    // The hook runs before the result is read: it still sees the music loaded before, and a
    // loadResult it sets counts for this very load.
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
    // Also before the result is decided, so a hook can make this same call fail.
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
    // Music that is stopped stays stopped; the answer tells only whether a music is loaded, not
    // whether anything was paused.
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
    // A test that scripts activeOverride without loading a music still gets its scripted position
    // here, not the error value.
    if (!Get().loaded && Get().activeOverride < 0)
        return 0xFFFFFFFF;
    // Row 3 of order 2 under a scaler of 10 gives 30 << 16 | 2 = 1966082. The readout takes 30
    // from the high word and divides by its own scaler, so its row is right only if that scaler
    // was set after the load.
    if (Get().scaledPosition)
        return (DWORD(Get().row) * Get().scaler) << 16 | Get().order;
    return Get().position;
}

BOOL BASSMOD_MusicSetPosition(DWORD pos) {
    Log("MusicSetPosition(" + std::to_string(pos) + ")");
    if (Get().loaded) {
        // The low word is the order and the high word the row, unscaled. PlaySection sends
        // MAKELONG(wOrder, 0), so order 3 arrives as plain 3 and lands at row 0.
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
    // The log keeps the volume as asked, before the clamp: 2.0 is logged as "SetVolume(2.00)"
    // while 1.5 is kept.
    Log(text);
    Get().volume = volume < 0 ? 0.0f : volume > 1.5f ? 1.5f : volume;
    // Counts up even when the volume comes out the same. The position timer compares this count
    // with the one last reported, so a test can raise it alone to play a change made in the
    // desktop's settings.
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
    // The negative answer is what makes ReportMediaState leave the status at none and the length
    // at -1.
    return Get().loaded ? Get().length : -1.0;
}

BOOL BASSMODX_MusicIsJumping(void) {
    return Get().loaded && Get().jumping;
}

BOOL BASSMODX_MusicHasOrder(DWORD order) {
    return Get().loaded && order < Get().orders;
}

// Sections and export, as a test scripts them: each export "writes" for a number of polls of
// IsActive and then ends with its scripted result.
BOOL BASSMODX_GetSections(const char* file, BASSMODX_SECTIONINFO* info) {
    Log(std::string("GetSections(") + (file ? file : "null") + ")");
    if (!Get().sectionsResult || !file || !info) {
        // On failure info is left untouched, and both codes are set together so that the caller
        // reads a matching pair.
        Get().errorOverride = Get().sectionsError;
        Get().systemError = Get().sectionsSystemError;
        return FALSE;
    }
    *info = Get().sections;
    Get().errorOverride = BASS_OK;
    Get().systemError = 0;
    return TRUE;
}

int BASSMODX_ErrorGetSystemCode(void) {
    return Get().systemError;
}

// The library's own table of formats: the program reads its formats from it, and a second
// copy here could drift from it. Not logged: it is no call the order of which matters.
BOOL BASSMODX_GetExportFormat(DWORD index, BASSMODX_FORMATINFO* info) {
    return tunvane::musiclib::GetExportFormatInfo(index, info) ? TRUE : FALSE;
}

BOOL BASSMODX_ExportCheckTarget(const char* target, DWORD format) {
    Log(std::string("ExportCheckTarget(") + (target ? target : "null") + "," +
        std::to_string(format) + ")");
    Get().errorOverride = BASS_OK;
    Get().systemError = 0;
    return TRUE;
}

DWORD BASSMODX_ExportStart(const char* file, const char* target, const BASSMODX_EXPORT* how) {
    char settings[160];
    snprintf(settings, sizeof settings, "order=%u,loops=%u,fade=%.1f,format=%u,freq=%u,track=%u",
             unsigned(how ? how->order : 0), unsigned(how ? how->loops : 0),
             double(how ? how->fade : 0), unsigned(how ? how->format : 0),
             unsigned(how ? how->freq : 0), unsigned(how ? how->track : 0));
    Log(std::string("ExportStart(") + (file ? file : "null") + "," + (target ? target : "null") +
        "," + settings + ")");
    // Counts the starts so far, failed ones too, so script n belongs to the nth start whatever
    // became of those before it.
    const std::size_t index = Get().exports.size();
    fakebass::ExportScript script =
        index < Get().exportScripts.size() ? Get().exportScripts[index] : fakebass::ExportScript();
    if (script.startError || !file || !target || !how) {
        // A scripted code goes before the one for a missing argument.
        Get().errorOverride = script.startError ? script.startError : BASS_ERROR_ILLPARAM;
        Get().systemError = script.systemError;
        // A failed start leaves a record too, with no handle, so tests see what was asked.
        Get().exports.push_back(
            {0, file ? file : "", target ? target : "", how ? *how : BASSMODX_EXPORT{},
             how && how->title ? how->title : "", how && how->album ? how->album : ""});
        return 0;
    }
    Get().errorOverride = BASS_OK;
    // One above the index: 0 stays free to mean failure, and handle - 1 leads back to both the
    // record and its script.
    const DWORD handle = DWORD(index + 1);
    // title and album are copied as strings because the pointers inside how are the caller's and
    // may not outlive the call.
    Get().exports.push_back(
        {handle, file, target, *how, how->title ? how->title : "", how->album ? how->album : ""});
    return handle;
}

namespace {
// A freed export is as unknown as one never started. The pointer is good only until the next
// ExportStart, which may move the records.
fakebass::ExportRecord* FindExport(DWORD handle) {
    if (handle == 0 || handle > Get().exports.size())
        return nullptr;
    fakebass::ExportRecord& record = Get().exports[handle - 1];
    return record.freed ? nullptr : &record;
}

fakebass::ExportScript ScriptOf(DWORD handle) {
    return handle - 1 < Get().exportScripts.size() ? Get().exportScripts[handle - 1]
                                                   : fakebass::ExportScript();
}

bool Writing(const fakebass::ExportRecord& record) {
    // The one test of "still writing", used by each entry below, so that state, progress and error
    // agree. Reading it does not count a poll; only IsActive does.
    return !record.cancelled && record.polls < ScriptOf(record.handle).polls;
}
} // namespace

DWORD BASSMODX_ExportIsActive(DWORD handle) {
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record)
        return 0;
    // With polls at 3, three calls answer playing and the fourth stopped. The count rises after
    // the test, so polls at 0 is stopped at once.
    if (!Writing(*record))
        return BASS_ACTIVE_STOPPED;
    ++record->polls;
    return BASS_ACTIVE_PLAYING;
}

float BASSMODX_ExportGetProgress(DWORD handle) {
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record)
        return -1.0f;
    const int polls = ScriptOf(handle).polls;
    // A script of no polls is done from the start, which also avoids dividing by zero. After one
    // poll of three the answer is about 0.33.
    return polls <= 0 ? 1.0f : std::min(1.0f, float(record->polls) / float(polls));
}

int BASSMODX_ExportGetError(DWORD handle) {
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record)
        return BASS_ERROR_HANDLE;
    // Asked first: a cancelled export no longer counts as writing and would otherwise report its
    // scripted result.
    if (record->cancelled)
        return BASSMODX_ERROR_CANCELLED;
    if (Writing(*record))
        return -1;
    return ScriptOf(handle).result;
}

int BASSMODX_ExportGetSystemError(DWORD handle) {
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record || record->cancelled || Writing(*record))
        return 0;
    return ScriptOf(handle).systemError;
}

BOOL BASSMODX_ExportCancel(DWORD handle) {
    Log("ExportCancel(" + std::to_string(handle) + ")");
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record)
        return FALSE;
    // Cancelling an export that has already ended changes nothing and still answers TRUE, so its
    // result stands.
    if (Writing(*record))
        record->cancelled = true;
    return TRUE;
}

BOOL BASSMODX_ExportFree(DWORD handle) {
    Log("ExportFree(" + std::to_string(handle) + ")");
    fakebass::ExportRecord* record = FindExport(handle);
    if (!record)
        return FALSE;
    // Freeing in mid-write cancels, so the record shows a test whether the program let go before
    // or after the end.
    if (Writing(*record))
        record->cancelled = true;
    // The record is marked, not erased: erasing would shift the others away from their handles,
    // and tests read it afterwards.
    record->freed = true;
    return TRUE;
}

} // extern "C"
