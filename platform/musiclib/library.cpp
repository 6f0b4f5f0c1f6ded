#include "library.h"

#include <pthread.h>

#include <cstdlib>

namespace tunvane::musiclib {
namespace {

void AfterForkInChild() {
    Lib().spares.AfterFork();
}

} // namespace

Library& Lib() {
    static Library* s = [] {
        auto* lib = new Library;
        pthread_atfork(nullptr, nullptr, &AfterForkInChild);
        return lib;
    }();
    return *s;
}

BOOL Fail(int code) {
    Lib().error = code;
    return FALSE;
}

BOOL Ok() {
    Lib().error = BASS_OK;
    return TRUE;
}

bool Check(Need need) {
    Library& s = Lib();
    if (!s.initialised) {
        return Fail(BASS_ERROR_INIT);
    }
    if (need == Need::Music && !s.loaded) {
        return Fail(BASS_ERROR_NOPLAY);
    }
    return true;
}

namespace {

// The engine goes to the worker to be freed: a big module's samples take milliseconds to give
// back.
void FreeInstance(Library& s, Instance* v) {
    s.spares.Discard(std::move(v->engine), v->moduleBytes);
    delete v;
    --s.handedOut;
}

void FreeReturned(Library& s) {
    while (Instance* v = s.mixer.TakeRetired()) {
        FreeInstance(s, v);
    }
}

// Runs the posted commands on this thread where the output's thread does not run the mix
// now (stopped, lost, or pulled only when asked); else the output's thread takes them.
void DrainWhereNobodyMixes(Library& s) {
    if (s.output && s.output->TryHoldMix()) {
        s.mixer.DrainNow(s.output->FramesPerPull(), s.output->Lost());
        s.output->ReleaseMix();
    }
    FreeReturned(s);
}

// Transport commands leave half the queue to instances and drops.
constexpr std::size_t kTransportRoom = Mixer::kCommandSlots / 2;

void FreeUnsent(Library& s, Instance* v) {
    s.spares.Discard(std::move(v->engine), v->moduleBytes);
    delete v;
}

// Posts what waits on this side of a full queue, in the order it was asked: the drop, the
// swap, the transport. True when nothing waits any more.
bool PostWaiting(Library& s) {
    bool posted = false;
    if (s.dropWaits && s.mixer.Post(Command{Op::DropAll, nullptr})) {
        s.dropWaits = false;
        posted = true;
    }
    if (!s.dropWaits && s.swapWaits != nullptr && s.mixer.Post(Command{Op::Swap, s.swapWaits})) {
        s.swapWaits = nullptr;
        ++s.handedOut;
        posted = true;
    }
    if (!s.dropWaits && s.swapWaits == nullptr && s.transportWaits &&
        s.mixer.Room() > kTransportRoom && s.mixer.Post(Command{s.waitingTransport, nullptr})) {
        s.transportWaits = false;
        posted = true;
    }
    if (posted && s.output) {
        s.output->Wake();
    }
    return !s.dropWaits && s.swapWaits == nullptr && !s.transportWaits;
}

// Keeps a command that finds the queue full (or something waiting before it) on this side;
// the latest of each kind wins.
void Wait(Library& s, const Command& c) {
    switch (c.op) {
    case Op::DropAll:
        if (s.swapWaits != nullptr) {
            FreeUnsent(s, s.swapWaits); // its music goes too
            s.swapWaits = nullptr;
        }
        s.dropWaits = true;
        s.transportWaits = false;
        break;
    case Op::Swap:
        if (s.swapWaits != nullptr) {
            FreeUnsent(s, s.swapWaits); // never heard: the later one replaces it
        }
        s.swapWaits = c.instance;
        s.transportWaits = false;
        break;
    case Op::Play:
    case Op::Halt:
        s.transportWaits = true;
        s.waitingTransport = c.op;
        break;
    }
}

// The instances the mix may hold at once: the current one, the tails, one fading out and
// one on its way.
int MaxHandedOut(const Library& s) {
    return 1 + s.maxTails + 2;
}

void LandPendingJump(Library& s) {
    if (!s.jumpPending || s.handedOut >= MaxHandedOut(s)) {
        return;
    }
    int err = 0;
    std::unique_ptr<Engine> e = s.spares.Take(&err);
    if (!e) {
        if (err != 0) {
            // The spare could not be built: the music that played goes on, and a Play that
            // came meanwhile plays it.
            s.jumpPending = false;
            if (s.playAfterJump) {
                s.playAfterJump = false;
                HandOver(Command{Op::Play, nullptr});
            }
        }
        return;
    }
    s.jumpPending = false;
    if (!e->Seek(static_cast<int>(s.jumpOrder), static_cast<int>(s.jumpRow)) ||
        HandOverEngine(std::move(e), s.jumpOrder, s.jumpRow) != BASS_OK) {
        s.playAfterJump = false;
        return;
    }
    if (s.playAfterJump) {
        s.playAfterJump = false;
        HandOver(Command{Op::Play, nullptr});
    }
}

} // namespace

bool Ended(const Library& s) {
    return s.serial != 0 && s.mixer.EndedSerial() == s.serial;
}

void ForgetMusic(Library& s) {
    s.spares.Clear();
    s.loaded = false;
    s.bytes.reset();
    s.title.clear();
    s.rowsPerOrder.clear();
    s.activity = BASS_ACTIVE_STOPPED;
    s.jumpPending = false;
    s.playAfterJump = false;
    s.transportWaits = false; // the music it was for has gone
}

void Reap() {
    Library& s = Lib();
    if (s.output && s.output->Lost()) {
        // Asked at every call (the readout asks ten times a second), so the output is back
        // soon after its server is, before the next click needs it. Never waits.
        s.output->Restore();
    }
    DrainWhereNobodyMixes(s);
    PostWaiting(s);
    LandPendingJump(s);
    if (Ended(s) && !s.jumpPending) {
        s.activity = BASS_ACTIVE_STOPPED;
    }
    if (s.output && s.activity != BASS_ACTIVE_PLAYING && s.mixer.Halted() && s.mixer.AllTaken() &&
        !s.transportWaits && !s.dropWaits && s.swapWaits == nullptr) {
        // Stopped, paused or at the end, the fade done: the output may rest.
        s.output->Run(false);
        DrainWhereNobodyMixes(s);
    }
}

bool HandOver(const Command& c) {
    Library& s = Lib();
    const bool transport = c.op == Op::Play || c.op == Op::Halt;
    bool clear = PostWaiting(s);
    if (!clear || s.mixer.Room() <= (transport ? kTransportRoom : 0)) {
        // The mix takes commands at each run: only a burst while it cannot run fills the
        // queue, and then this thread may take them itself.
        DrainWhereNobodyMixes(s);
        clear = PostWaiting(s);
    }
    if (!clear || s.mixer.Room() <= (transport ? kTransportRoom : 0) || !s.mixer.Post(c)) {
        Wait(s, c); // posted in order by a later call: nothing is lost, nothing waits here
        return true;
    }
    if (c.instance != nullptr) {
        ++s.handedOut;
    }
    if (s.output) {
        s.output->Wake();
    }
    DrainWhereNobodyMixes(s);
    return true;
}

int HandOverEngine(std::unique_ptr<Engine> engine, std::uint32_t order, std::uint32_t row) {
    Library& s = Lib();
    Instance* v = nullptr;
    try {
        v = new Instance;
        v->stopped.assign(static_cast<std::size_t>(std::max(engine->Channels(), 0)), 0);
    } catch (const std::bad_alloc&) {
        delete v;
        return BASS_ERROR_MEM;
    }
    v->engine = std::move(engine);
    v->serial = ++s.serial == 0 ? ++s.serial : s.serial;
    v->resetNotes = s.posReset;
    v->maxTails = s.maxTails;
    v->moduleBytes = s.bytes ? s.bytes->size() : 0;
    s.jumpSeconds = v->engine->Seconds(); // not handed over yet: still this thread's
    s.mixer.ForgetStart();
    HandOver(Command{Op::Swap, v});
    s.jumpOrder = order;
    s.jumpRow = row;
    return BASS_OK;
}

int Jump(std::uint32_t order, std::uint32_t row) {
    Library& s = Lib();
    DrainWhereNobodyMixes(s);
    if (s.handedOut < MaxHandedOut(s)) {
        int err = 0;
        std::unique_ptr<Engine> e = s.spares.Take(&err);
        if (e) {
            s.jumpPending = false;
            s.playAfterJump = false;
            if (!e->Seek(static_cast<int>(order), static_cast<int>(row))) {
                return BASS_ERROR_UNKNOWN;
            }
            return HandOverEngine(std::move(e), order, row);
        }
        if (err != 0) {
            return err;
        }
    }
    // No spare ready, or the mix still holds as many instances as it may: the jump lands as
    // soon as both allow; meanwhile the readout shows where it goes.
    s.jumpPending = true;
    s.jumpOrder = order;
    s.jumpRow = row;
    return BASS_OK;
}

std::uint64_t HeardNow(Library& s) {
    const std::uint64_t total = s.mixer.FramesRendered();
    // Nothing is queued ahead on an output that has no deep buffer while the music does not
    // play: what was rendered is what was heard.
    return !s.mixer.IsDeep() && s.activity != BASS_ACTIVE_PLAYING
               ? total
               : s.output->HeardFrame(total, s.playFrame);
}

bool StartPlaying() {
    Library& s = Lib();
    if (s.jumpPending) {
        s.playAfterJump = true;
        return true;
    }
    return HandOver(Command{Op::Play, nullptr});
}

void TakeBackAll() {
    Library& s = Lib();
    std::vector<Instance*> all;
    try {
        all.reserve(32);
    } catch (const std::bad_alloc&) {
    }
    s.mixer.TakeAll(&all);
    for (Instance* v : all) {
        FreeInstance(s, v);
    }
    s.handedOut = 0;
    if (s.swapWaits != nullptr) {
        FreeUnsent(s, s.swapWaits);
        s.swapWaits = nullptr;
    }
    s.dropWaits = false;
    s.transportWaits = false;
}

int OpenOutput(int device, std::uint32_t freq) {
    Library& s = Lib();
    return OpenFirstOutput(device, freq, &s.mixer, kOpenLimit, &s.output);
}

BOOL InitCommon() {
    Library& s = Lib();
    s.mixer.ClearShuttingDown();
    s.initialised = true;
    s.loaded = false;
    s.scaler = 1;
    s.activity = BASS_ACTIVE_STOPPED;
    s.jumpPending = false;
    s.playAfterJump = false;
    s.transportWaits = false;
    return Ok();
}

} // namespace tunvane::musiclib
