// The library's own entries of bassmodx.h: the stream's volume (kept by the output), the time
// heard (from the position ring, as BASSMOD_MusicGetPosition reads it) and the length taken at
// load; the sections' table (looprule.h) and the exports (exportjob.h), each export a job with a
// handle.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exportformats.h"
#include "exportjob.h"
#include "exporttarget.h"
#include "filereader.h"
#include "library.h"
#include "looprule.h"
#include "package.h"
#include "playback/bassmodx.h"
#include "recording.h"

using namespace tunvane::musiclib;

namespace {

constexpr float kMaxVolume = 1.5f;

} // namespace

extern "C" {

BOOL BASSMODX_SetVolume(float volume) {
    CallLock lock(Lib().lock);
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
    CallLock lock(Lib().lock);
    if (!Check(Need::Init)) {
        return -1.0f;
    }
    Ok();
    return Lib().output->Volume();
}

DWORD BASSMODX_GetVolumeSerial(void) {
    CallLock lock(Lib().lock);
    if (!Check(Need::Init)) {
        return 0;
    }
    Ok();
    return Lib().output->VolumeSerial();
}

double BASSMODX_MusicGetSeconds(void) {
    CallLock lock(Lib().lock);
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
    CallLock lock(Lib().lock);
    if (!Check(Need::Music)) {
        return -1.0;
    }
    Ok();
    return Lib().lengthSeconds;
}

BOOL BASSMODX_MusicIsJumping(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE;
    }
    Ok();
    return s.jumpPending ? TRUE : FALSE;
}

BOOL BASSMODX_MusicHasOrder(DWORD order) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE;
    }
    if (order >= s.rowsPerOrder.size() || s.rowsPerOrder[order] <= 0) {
        return Fail(BASS_ERROR_POSITION);
    }
    return Ok();
}

} // extern "C"

// ---- sections and export

namespace {

// The library's last error, set from whichever thread calls: these entries need no Init
// and hold the library's lock only for that.
BOOL Report(int code, int systemError = 0) {
    CallLock lock(Lib().lock);
    BOOL r = code == BASS_OK ? Ok() : Fail(code);
    Lib().systemError = systemError;
    return r;
}

void CopyText(char* to, std::size_t size, const std::string& from) {
    std::size_t n = std::min(from.size(), size - 1);
    // Never half a UTF-8 sequence at the cut.
    while (n > 0 && n < from.size() && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) {
        --n;
    }
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// A music file read and loaded as BASSMOD_MusicLoad does it (same reader, cap and errors),
// with the loop flag the player loads with.
struct LoadedFile {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::unique_ptr<Engine> engine;
    std::vector<int> rows;
    int systemError = 0; // behind BASS_ERROR_FILEOPEN
};

int LoadFile(const char* file, LoadedFile* out) {
    int err = ReadWholeFile(file, 0, 0, &out->bytes, &out->size, &out->systemError);
    if (err != BASS_OK) {
        return err;
    }
    err = BASS_ERROR_FORMAT;
    out->engine = Engine::Create(out->bytes.get(), out->size, true, &err);
    if (!out->engine) {
        return err;
    }
    try {
        out->rows = out->engine->RowsPerOrder();
    } catch (...) {
        return BASS_ERROR_MEM;
    }
    return BASS_OK;
}

bool Present(const std::vector<int>& rows, std::uint32_t order) {
    return order < rows.size() && rows[order] > 0;
}

constexpr std::uint32_t kMaxLoops = 1000;
constexpr float kMaxFade = 3600.0f;

// Exports by handle. Made on the heap and never destroyed (a thread may still run while the
// C library's exit processing destroys static objects); the jobs are stopped at exit instead.
struct Exports {
    std::mutex lock;
    std::map<DWORD, std::unique_ptr<ExportJob>> jobs;
    DWORD last = 0;
};

Exports& Jobs() {
    static Exports* e = [] {
        auto* x = new Exports;
        // Registered after libopenmpt's own statics are made, so this runs before they go.
        std::atexit([] {
            Exports& j = Jobs();
            std::lock_guard<std::mutex> l(j.lock);
            j.jobs.clear();
        });
        return x;
    }();
    return *e;
}

DWORD AddJob(std::unique_ptr<ExportJob> job) {
    DWORD handle = 0;
    {
        Exports& j = Jobs();
        std::lock_guard<std::mutex> l(j.lock);
        handle = ++j.last;
        if (handle == 0) {
            handle = ++j.last; // wrapped: 0 is never a handle
        }
        j.jobs.emplace(handle, std::move(job));
    }
    Report(BASS_OK);
    return handle;
}

} // namespace

namespace {

// Runs fn on the job while the registry is held (so that Free cannot take it away meanwhile).
template <typename Fn, typename R> R WithJob(DWORD handle, R none, Fn fn) {
    Exports& j = Jobs();
    std::unique_lock<std::mutex> l(j.lock);
    auto it = j.jobs.find(handle);
    if (it == j.jobs.end()) {
        l.unlock();
        Report(BASS_ERROR_HANDLE);
        return none;
    }
    R r = fn(*it->second);
    l.unlock();
    Report(BASS_OK);
    return r;
}

} // namespace

extern "C" {

BOOL BASSMODX_GetSections(const char* file, BASSMODX_SECTIONINFO* info) {
    if (file == nullptr || info == nullptr) {
        return Report(BASS_ERROR_ILLPARAM);
    }
    LoadedFile f;
    int err = LoadFile(file, &f);
    if (err != BASS_OK) {
        return Report(err, f.systemError);
    }
    BASSMODX_SECTIONINFO out{};
    try {
        CopyText(out.name, sizeof out.name, f.engine->Title());
        CopyText(out.format, sizeof out.format, f.engine->FormatName());
        Package package;
        if (IsPackage(f.bytes.get(), f.size) &&
            ReadPackage(f.bytes.get(), f.size, &package) == BASS_OK) {
            CopyText(out.package, sizeof out.package, DescribePackage(package));
        }
        if (const Recording* rec = f.engine->AsRecording()) {
            const auto clamp = [](std::size_t n) {
                return static_cast<DWORD>(std::min<std::size_t>(n, 0xFFFFFFFFu));
            };
            CopyText(out.recording, sizeof out.recording, rec->extension);
            out.recordingRate = static_cast<DWORD>(rec->rate);
            out.recordingFrames = clamp(rec->count);
            out.recordingSeconds = static_cast<double>(rec->count) / rec->rate;
            out.loopTagged = rec->tagged ? TRUE : FALSE;
            if (rec->tagged) {
                out.loopTagStart = clamp(rec->loopStart);
                out.loopTagFrames = clamp(rec->loopEnd - rec->loopStart);
            }
        }
    } catch (...) {
        return Report(BASS_ERROR_MEM);
    }
    out.orders = static_cast<DWORD>(f.rows.size());
    f.engine.reset(); // each section is followed on a fresh instance of its own
    constexpr double kRate = BASSMODX_SECTIONS_RATE;
    const auto frames = [](std::uint64_t n) {
        return static_cast<DWORD>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
    };
    for (std::uint32_t order = 0; order < BASSMODX_SECTIONS; ++order) {
        BASSMODX_SECTION& s = out.sections[order];
        s.next = BASSMODX_NO_ORDER;
        s.loopOrder = BASSMODX_NO_ORDER;
        s.loopRow = BASSMODX_NO_ORDER;
        if (!Present(f.rows, order)) {
            continue;
        }
        SectionPlan plan;
        err = PlanSection(f.bytes.get(), f.size, static_cast<int>(order), static_cast<int>(kRate),
                          &plan, kPassesJudged);
        if (err != BASS_OK) {
            return Report(err);
        }
        SeamSpan span;
        if (plan.Loops()) {
            err = JudgeSection(f.bytes.get(), f.size, static_cast<int>(order),
                               static_cast<int>(kRate), plan, &span);
            if (err != BASS_OK) {
                return Report(err);
            }
        }
        s.present = TRUE;
        s.next = plan.next < 0 ? BASSMODX_NO_ORDER : static_cast<DWORD>(plan.next);
        s.loops = plan.Loops() ? TRUE : FALSE;
        s.followed = plan.end == SectionEnd::kNotFollowed ? FALSE : TRUE;
        s.firstPass = static_cast<double>(plan.firstPass) / kRate;
        s.firstPassFrames = frames(plan.firstPass);
        if (plan.Loops()) {
            s.loopStart = static_cast<double>(plan.loopStart) / kRate;
            s.loopLength = static_cast<double>(plan.LoopLength()) / kRate;
            s.loopOrder = static_cast<DWORD>(plan.loopOrder);
            s.loopRow = static_cast<DWORD>(plan.loopRow);
            s.loopStartFrame = frames(plan.loopStart);
            s.loopFrames = frames(plan.LoopLength());
        }
        if (span.found) {
            s.tagPass = static_cast<DWORD>(span.pass);
            s.tagStart = static_cast<double>(span.start) / kRate;
            s.tagLength = static_cast<double>(span.length) / kRate;
            s.seamless = span.settled ? TRUE : FALSE;
            s.tagStartFrame = frames(span.start);
            s.tagFrames = frames(span.length);
        }
    }
    *info = out;
    return Report(BASS_OK);
}

namespace {

// Where the chosen recording lies in a package's bytes; false for tracker music.
bool RecordingBytes(const std::uint8_t* data, std::size_t size, std::size_t* offset,
                    std::size_t* length) {
    Package package;
    if (!IsPackage(data, size) || ReadPackage(data, size, &package) != BASS_OK ||
        package.chosen < 0) {
        return false;
    }
    const PackageMusic& music = package.music[static_cast<std::size_t>(package.chosen)];
    *offset = music.offset;
    *length = music.size;
    return music.kind != MusicKind::Module;
}

DWORD CopyStart(const char* file, const char* target, const BASSMODX_EXPORT* how) {
    if (file == nullptr || target == nullptr || how == nullptr || *target == '\0' ||
        how->order >= BASSMODX_SECTIONS) {
        Report(BASS_ERROR_ILLPARAM);
        return 0;
    }
    ExportRequest req;
    LoadedFile f;
    int err = LoadFile(file, &f); // what plays is what is copied: it must load
    if (err != BASS_OK) {
        Report(err, f.systemError);
        return 0;
    }
    if (!RecordingBytes(f.bytes.get(), f.size, &req.copyOffset, &req.copySize)) {
        Report(BASS_ERROR_FORMAT);
        return 0;
    }
    if (!Present(f.rows, how->order)) {
        Report(BASS_ERROR_POSITION);
        return 0;
    }
    req.bytes = std::move(f.bytes);
    req.size = f.size;
    req.target = target;
    req.order = static_cast<int>(how->order);
    req.format = BASSMODX_FORMAT_AS_IS;
    return AddJob(std::make_unique<ExportJob>(std::move(req)));
}

} // namespace

DWORD BASSMODX_ExportStart(const char* file, const char* target, const BASSMODX_EXPORT* how) {
    if (how != nullptr && how->format == BASSMODX_FORMAT_AS_IS) {
        try {
            return CopyStart(file, target, how);
        } catch (const std::bad_alloc&) {
            Report(BASS_ERROR_MEM);
        } catch (...) {
            Report(BASS_ERROR_UNKNOWN); // no thread to be had
        }
        return 0;
    }
    const ExportFormat* row = how != nullptr ? FindExportFormat(how->format) : nullptr;
    if (file == nullptr || target == nullptr || row == nullptr || *target == '\0' ||
        how->loops > kMaxLoops || !(how->fade >= 0.0f) || how->fade > kMaxFade ||
        (how->freq != 0 && (how->freq < kMinFreq || how->freq > kMaxFreq)) ||
        (how->bits != 0 && SndFormat(*row, how->bits) == 0)) {
        Report(BASS_ERROR_ILLPARAM);
        return 0;
    }
    if (!CanWrite(*row)) {
        Report(BASS_ERROR_NOTAVAIL);
        return 0;
    }
    ExportRequest req;
    try {
        LoadedFile f;
        int err = LoadFile(file, &f);
        if (err != BASS_OK) {
            Report(err, f.systemError);
            return 0;
        }
        if (!Present(f.rows, how->order)) {
            Report(BASS_ERROR_POSITION);
            return 0;
        }
        req.bytes = std::move(f.bytes);
        req.size = f.size;
        req.engine = std::move(f.engine);
        req.target = target;
        req.order = static_cast<int>(how->order);
        req.loops = how->loops;
        req.fade = how->fade;
        req.format = how->format;
        req.bits = how->bits;
        req.dither = how->dither != FALSE;
        req.rate = how->freq == 0 ? 44100 : static_cast<int>(how->freq);
        req.title = how->title != nullptr ? how->title : "";
        req.album = how->album != nullptr ? how->album : "";
        req.track = how->track;
        return AddJob(std::make_unique<ExportJob>(std::move(req)));
    } catch (const std::bad_alloc&) {
        Report(BASS_ERROR_MEM);
    } catch (...) {
        Report(BASS_ERROR_UNKNOWN); // no thread to be had
    }
    return 0;
}

DWORD BASSMODX_ExportIsActive(DWORD handle) {
    return WithJob(handle, DWORD{0}, [](ExportJob& job) -> DWORD {
        return job.Active() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
    });
}

float BASSMODX_ExportGetProgress(DWORD handle) {
    return WithJob(handle, -1.0f, [](ExportJob& job) { return job.Progress(); });
}

int BASSMODX_ExportGetError(DWORD handle) {
    return WithJob(handle, int{BASS_ERROR_HANDLE}, [](ExportJob& job) { return job.Error(); });
}

int BASSMODX_ExportGetSystemError(DWORD handle) {
    return WithJob(handle, int{0}, [](ExportJob& job) { return job.SystemError(); });
}

int BASSMODX_ErrorGetSystemCode(void) {
    CallLock lock(Lib().lock);
    return Lib().systemError;
}

BOOL BASSMODX_ExportCheckTarget(const char* target, DWORD format) {
    if (format == BASSMODX_FORMAT_AS_IS && target != nullptr && *target != '\0') {
        const TargetError e = CheckExportTarget(target, false); // a copy seeks nowhere
        return Report(e.code, e.system);
    }
    const ExportFormat* row = FindExportFormat(format);
    if (target == nullptr || *target == '\0' || row == nullptr) {
        return Report(BASS_ERROR_ILLPARAM);
    }
    if (!CanWrite(*row)) {
        return Report(BASS_ERROR_NOTAVAIL);
    }
    const TargetError e = CheckExportTarget(target, !row->stream);
    return Report(e.code, e.system);
}

BOOL BASSMODX_GetExportFormat(DWORD index, BASSMODX_FORMATINFO* info) {
    return Report(GetExportFormatInfo(index, info) ? BASS_OK : BASS_ERROR_ILLPARAM);
}

BOOL BASSMODX_ExportCancel(DWORD handle) {
    return WithJob(handle, FALSE, [](ExportJob& job) -> BOOL {
        job.Cancel();
        return TRUE;
    });
}

BOOL BASSMODX_ExportFree(DWORD handle) {
    std::unique_ptr<ExportJob> job;
    {
        Exports& j = Jobs();
        std::lock_guard<std::mutex> l(j.lock);
        auto it = j.jobs.find(handle);
        if (it != j.jobs.end()) {
            job = std::move(it->second);
            j.jobs.erase(it);
        }
    }
    if (!job) {
        return Report(BASS_ERROR_HANDLE);
    }
    job.reset(); // cancels, and waits for its thread outside the registry's lock
    return Report(BASS_OK);
}

} // extern "C"
