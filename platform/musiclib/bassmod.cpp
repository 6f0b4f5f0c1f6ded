// The BASSMOD C functions. Each holds the library's lock, checks the library's state once
// (Check), then works through the library's steps (library.h); the mix itself runs in the
// device callback.
//
// The module: library.* the state and its steps (the calls', and the worker's service that lands
// a jump); mixer.* what the callback plays (the current voice, the fading and tail voices, the
// transport, the hand-over queues of spsc.h); spares.* the worker that builds spare
// instances, frees old ones and runs that service; position.* the ring of rendered positions
// and the heard frame; engine.* one libopenmpt instance; output.h the output boundary, with
// one file per output (output_pulse.cpp, output_sdl.cpp, output_manual.cpp); filereader.*
// reading the file; testing.cpp the entry points of musiclib_testing.h; bassmodx.cpp the
// entries of bassmodx.h, with looprule.* (the loop rule), exportjob.* (the export's job),
// exportformats.* (the formats' table) and exporttarget.* (what it writes to).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filereader.h"
#include "library.h"
#include "playback/bassmod.h"

using namespace tunvane::musiclib;

namespace {

// Tails that may ring at once, fewer for bigger modules, so that engine memory stays within
// a few instances whatever the listener clicks: each instance holds all the samples.
int MaxTails(std::size_t moduleBytes) {
    return moduleBytes >= (16u << 20) ? 1 : moduleBytes >= (1u << 20) ? 2 : 3;
}

void AtExit() {
    // Runs before the static destructors of libopenmpt and the C++ library (it is
    // registered later than they are): nothing may render or build from then on.
    Library& s = Lib();
    s.mixer.SetShuttingDown();
    if (s.output) {
        s.output->Quiesce(); // waits for a mix in progress
    }
    s.spares.Shutdown(); // waits for a build in progress
}

void RegisterAtExitOnce() {
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(&AtExit) == 0;
    }
}

// The music goes: its instances fade out and come back to be freed.
void DropMusic(Library& s) {
    HandOver(Command{Op::DropAll, nullptr}); // halts the mix too
    ForgetMusic(s);
}

// A lost output (or one that could not be opened again) is tried once more, without waiting.
// What is asked meanwhile is remembered by the mix and done when the output is back.
void TryOutput(Library& s) {
    if (s.output->Restore()) {
        s.mixer.Clock().latencyFrames.store(s.output->QueuedFrames(), std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {

BOOL BASSMOD_Init(int device, DWORD freq, DWORD flags) {
    CallLock lock(Lib().lock);
    (void)flags;
    Library& s = Lib();
    if (s.initialised) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (device < -1) {
        return Fail(BASS_ERROR_DEVICE);
    }
    if (freq < kMinFreq || freq > kMaxFreq) {
        return Fail(BASS_ERROR_FREQ);
    }
    RegisterAtExitOnce();
    int err = OpenOutput(device, freq);
    if (err != BASS_OK) {
        return Fail(err);
    }
    s.mixer.Clock().latencyFrames.store(s.output->QueuedFrames(), std::memory_order_relaxed);
    return InitCommon();
}

const char* BASSMOD_GetDeviceDescription(int device) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Init)) {
        return nullptr;
    }
    const char* d = s.output->Description(device);
    if (d == nullptr) {
        Fail(BASS_ERROR_DEVICE);
        return nullptr;
    }
    Ok();
    return d;
}

void BASSMOD_Free(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Init)) {
        return;
    }
    s.output->Close();
    s.output.reset();
    TakeBackAll();
    ForgetMusic(s);
    s.initialised = false;
    Ok();
}

int BASSMOD_ErrorGetCode(void) {
    CallLock lock(Lib().lock);
    return Lib().error;
}

BOOL BASSMOD_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Init)) {
        return FALSE;
    }
    Reap();
    TryOutput(s); // a lost output opens while this loads
    if (file == nullptr) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    std::shared_ptr<ModuleBytes> bytes;
    try {
        bytes = std::make_shared<ModuleBytes>();
        if (mem) {
            if (length == 0) {
                return Fail(BASS_ERROR_ILLPARAM);
            }
            if (length > kMaxFileBytes) {
                return Fail(BASS_ERROR_MEM);
            }
            const auto* p = static_cast<const std::uint8_t*>(file) + offset;
            bytes->data = std::make_unique_for_overwrite<std::uint8_t[]>(length);
            bytes->size = length;
            std::memcpy(bytes->data.get(), p, length);
        } else {
            int err = MusicFile::Open(static_cast<const char*>(file), offset, length, &bytes->file);
            if (err != BASS_OK) {
                return Fail(err);
            }
            bytes->size = bytes->file->Size();
            if (bytes->size < s.streamFrom) {
                // Small: read once and parsed from memory, as libopenmpt reads fastest; its
                // bytes cost less than the instance's own memory.
                bytes->data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes->size);
                if (!bytes->file->ReadAll(0, bytes->data.get(), bytes->size)) {
                    return Fail(BASS_ERROR_FILEOPEN); // cut short while it was read
                }
                bytes->file.reset();
            }
        }
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEM);
    }
    const bool loop = (flags & BASS_MUSIC_LOOP) != 0;
    int err = BASS_ERROR_FORMAT;
    std::unique_ptr<Engine> e = CreateEngine(*bytes, loop, &err, &bytes->recording);
    if (!e) {
        return Fail(err);
    }
    std::string title;
    std::vector<int> rows;
    try {
        title = e->Title();
        rows = e->RowsPerOrder();
    } catch (...) {
        return Fail(BASS_ERROR_MEM);
    }
    // Success: the previous music (if any) fades out, the new one waits at order 0, stopped.
    if (s.loaded) {
        DropMusic(s);
    }
    s.loop = loop;
    s.posReset = (flags & BASS_MUSIC_POSRESET) != 0;
    s.maxTails = MaxTails(bytes->size);
    s.title.swap(title);
    s.rowsPerOrder.swap(rows);
    s.lengthSeconds = e->LengthSeconds();
    s.scaler = 1;
    s.activity = BASS_ACTIVE_STOPPED;
    s.bytes = bytes;
    err = HandOverEngine(std::move(e), 0, 0);
    if (err != BASS_OK) {
        s.bytes.reset();
        return Fail(err);
    }
    s.loaded = true;
    s.spares.Start(bytes, loop);
    s.output->SetMediaName(s.title);
    return Ok();
}

void BASSMOD_MusicFree(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Init)) {
        return;
    }
    if (s.loaded) {
        DropMusic(s);
    }
    Reap();
    Ok();
}

const char* BASSMOD_MusicGetName(void) {
    CallLock lock(Lib().lock);
    if (!Check(Need::Music)) {
        return "";
    }
    Ok();
    return Lib().title.c_str();
}

BOOL BASSMOD_MusicPlay(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE;
    }
    Reap();
    TryOutput(s); // gone: the music plays when it is back, from here
    if (Ended(s) && !s.jumpPending) {
        // Played once to its end: play starts it over.
        int err = Jump(0, 0);
        if (err != BASS_OK) {
            return Fail(err);
        }
    }
    if (s.output->Deep()) {
        s.output->Run(true);
        PostPlay();
    } else {
        // A device opened for this Play calls back at once: the mix is told first, so that
        // its first pull is the music and not a silent buffer (a buffer's time later).
        PostPlay();
        s.output->Run(true);
    }
    s.activity = BASS_ACTIVE_PLAYING;
    s.playFrame = s.mixer.FramesRendered();
    s.playTimeNs = NowNs();
    s.playCallback = s.mixer.Counters().callbacks;
    return Ok();
}

BOOL BASSMOD_MusicStop(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE; // nothing loaded: nothing changes
    }
    PostHalt();
    s.activity = BASS_ACTIVE_STOPPED;
    Reap();
    return Ok();
}

BOOL BASSMOD_MusicPause(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE;
    }
    Reap();
    if (s.activity == BASS_ACTIVE_PAUSED) {
        return Fail(BASS_ERROR_ALREADY);
    }
    if (s.activity != BASS_ACTIVE_PLAYING) {
        return Fail(BASS_ERROR_NOPLAY); // stopped, or played to its end
    }
    PostHalt();
    s.activity = BASS_ACTIVE_PAUSED;
    return Ok();
}

DWORD BASSMOD_MusicIsActive(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (s.initialised) {
        // The readout asks this at every tick, also with no music: a lost output comes back,
        // and one whose music was freed rests once its fade is done.
        Reap();
    }
    if (!s.initialised || !s.loaded) {
        return BASS_ACTIVE_STOPPED;
    }
    if (s.activity == BASS_ACTIVE_PLAYING && Ended(s) && !s.jumpPending) {
        return BASS_ACTIVE_STOPPED;
    }
    return s.activity;
}

DWORD BASSMOD_MusicGetPosition(void) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return 0xFFFFFFFFu;
    }
    Reap();
    const std::uint64_t heard = HeardNow(s);
    Position p;
    if (s.jumpPending || !s.mixer.Positions().At(heard, &p) || p.serial != (s.serial & 0xFFFF)) {
        // The mix has not rendered the current instance yet: it starts where it was set.
        p = Position{s.jumpOrder, s.jumpRow, 0, 0};
    }
    std::uint64_t scaled = static_cast<std::uint64_t>(p.row) * s.scaler +
                           ((static_cast<std::uint64_t>(p.frac16) * s.scaler) >> 16);
    Ok();
    return p.order | (static_cast<std::uint32_t>(scaled & 0xFFFF) << 16);
}

BOOL BASSMOD_MusicSetPosition(DWORD pos) {
    CallLock lock(Lib().lock);
    Library& s = Lib();
    if (!Check(Need::Music)) {
        return FALSE;
    }
    Reap();
    TryOutput(s); // a lost output opens during the jump
    const std::uint32_t order = pos & 0xFFFF;
    const std::uint32_t row = pos >> 16;
    // Checked against the module before any work: a refused position costs nothing.
    if (order >= s.rowsPerOrder.size() ||
        row >= static_cast<std::uint32_t>(s.rowsPerOrder[order])) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    int err = Jump(order, row);
    if (err != BASS_OK) {
        return Fail(err); // the music that plays goes on
    }
    return Ok();
}

BOOL BASSMOD_MusicSetPositionScaler(DWORD scale) {
    CallLock lock(Lib().lock);
    if (!Check(Need::Music)) {
        return FALSE;
    }
    if (scale < 1 || scale > 256) {
        return Fail(BASS_ERROR_ILLPARAM);
    }
    Lib().scaler = scale;
    return Ok();
}

} // extern "C"
