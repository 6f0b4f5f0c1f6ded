#include "library.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace tunvane::musiclib {
namespace {

void AfterForkInChild() {
    Library& s = Lib();
    new (&s.lock) std::mutex; // only this thread is left: whoever held it is not
    s.spares.AfterFork();
}

std::uint64_t ServiceFromWorker() noexcept;

} // namespace

Library& Lib() {
    static Library* s = [] {
        auto* lib = new Library;
        lib->spares.SetService(&ServiceFromWorker);
        pthread_atfork(nullptr, nullptr, &AfterForkInChild);
        return lib;
    }();
    return *s;
}

BOOL Fail(int code) {
    Lib().error = code;
    Lib().systemError = 0;
    return FALSE;
}

BOOL Ok() {
    Lib().error = BASS_OK;
    Lib().systemError = 0;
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
void FreeVoice(Library& s, Voice* v) {
    s.spares.Discard(std::move(v->engine), v->moduleBytes);
    delete v;
    --s.handedOut;
}

void FreeReturned(Library& s) {
    while (Voice* v = s.mixer.TakeRetired()) {
        FreeVoice(s, v);
    }
}

// Takes the posted commands on this thread where the output's thread does not run the mix
// now (stopped, lost, or pulled only when asked); else the output's thread takes them.
void TakeCommandsWhereNobodyMixes(Library& s) {
    if (s.output && s.output->TryHoldMix()) {
        s.mixer.TakeCommandsHeld(s.output->FramesPerPull(), s.output->Lost());
        s.output->ReleaseMix();
    }
    FreeReturned(s);
}

// Transport commands leave half the queue to instances and drops.
constexpr std::size_t kTransportRoom = Mixer::kCommandSlots / 2;
// How soon the worker looks again while a jump waits for the mix to give instances back, or
// commands wait for room: about one pull of a device.
constexpr std::uint64_t kRetryNs = 5'000'000;
// How soon the worker tries the library's lock again when a call held it.
constexpr std::uint64_t kBusyRetryNs = 300'000;

void FreeUnsent(Library& s, Voice* v) {
    s.spares.Discard(std::move(v->engine), v->moduleBytes);
    delete v;
}

bool Keeps(const Library& s) {
    return s.dropKept || s.swapKept != nullptr || s.transportKept;
}

// Posts what is kept on this side of a full queue, in the order it was asked: the drop, the
// swap, the transport. True when nothing is kept any more.
bool PostKept(Library& s) {
    bool posted = false;
    if (s.dropKept && s.mixer.Post(Command{Op::DropAll, nullptr})) {
        s.dropKept = false;
        posted = true;
    }
    if (!s.dropKept && s.swapKept != nullptr && s.mixer.Post(Command{Op::Swap, s.swapKept})) {
        s.swapKept = nullptr;
        ++s.handedOut;
        posted = true;
    }
    if (!s.dropKept && s.swapKept == nullptr && s.transportKept &&
        s.mixer.Room() > kTransportRoom && s.mixer.Post(s.keptTransport)) {
        s.transportKept = false;
        posted = true;
    }
    if (posted && s.output) {
        s.output->Wake();
    }
    return !Keeps(s);
}

// Keeps a command that finds the queue full (or something kept before it) on this side; the
// latest of each kind wins.
void Keep(Library& s, const Command& c) {
    switch (c.op) {
    case Op::DropAll:
        if (s.swapKept != nullptr) {
            FreeUnsent(s, s.swapKept); // its music goes too
            s.swapKept = nullptr;
        }
        s.dropKept = true;
        s.transportKept = false;
        break;
    case Op::Swap:
        if (s.swapKept != nullptr) {
            FreeUnsent(s, s.swapKept); // never heard: the later one replaces it
        }
        s.swapKept = c.voice;
        s.transportKept = false;
        break;
    case Op::Play:
    case Op::PlayOnSwap:
    case Op::Halt:
        s.transportKept = true;
        s.keptTransport = c;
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
    std::unique_ptr<Engine> e =
        s.spares.Take(static_cast<int>(s.jumpOrder), static_cast<int>(s.jumpRow), &err);
    if (!e) {
        if (err != 0) {
            // The spare could not be built: the music that played goes on, and a Play that
            // came meanwhile (the mix waits, cued) plays it.
            s.jumpPending = false;
            if (s.activity == BASS_ACTIVE_PLAYING) {
                HandOver(Command{Op::Play, nullptr});
            }
        }
        return;
    }
    s.jumpPending = false;
    if (HandOverEngine(std::move(e), s.jumpOrder, s.jumpRow) != BASS_OK) {
        if (s.activity == BASS_ACTIVE_PLAYING) {
            HandOver(Command{Op::Play, nullptr});
        }
    }
}

// What the library's side does without being called: free what came back, post what was
// kept, land a pending jump. Returns when it wants to run again (0: only when a spare is
// built).
std::uint64_t Service(Library& s) {
    if (!s.initialised) {
        return 0;
    }
    FreeReturned(s);
    PostKept(s);
    LandPendingJump(s);
    if ((s.jumpPending && s.handedOut >= MaxHandedOut(s)) || Keeps(s)) {
        return NowNs() + kRetryNs;
    }
    return 0;
}

std::uint64_t ServiceFromWorker() noexcept {
    Library& s = Lib();
    std::unique_lock<std::mutex> lock(s.lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A call is in progress (a click's Play right behind its SetPosition, often): it
        // does the same; look again soon, since a seeked jump may wait for it.
        return NowNs() + kBusyRetryNs;
    }
    return Service(s);
}

} // namespace

bool Ended(const Library& s) {
    return s.serial != 0 && s.mixer.EndedSerial() == s.serial;
}

void ForgetMusic(Library& s) {
    s.spares.Clear();
    s.loaded = false;
    s.spares.Discard(std::move(s.bytes)); // a big file takes milliseconds to give back
    s.title.clear();
    s.rowsPerOrder.clear();
    s.activity = BASS_ACTIVE_STOPPED;
    s.jumpPending = false;
    s.transportKept = false; // the music it was for has gone
}

void Reap() {
    Library& s = Lib();
    if (s.output && s.output->Lost()) {
        // Asked at every call (the readout asks ten times a second), so the output is back
        // soon after its server is, before the next click needs it. Never waits.
        s.output->Restore();
    }
    TakeCommandsWhereNobodyMixes(s);
    Service(s);
    if (Ended(s) && !s.jumpPending) {
        s.activity = BASS_ACTIVE_STOPPED;
    }
    if (s.output && s.activity != BASS_ACTIVE_PLAYING && s.mixer.Halted() && s.mixer.AllTaken() &&
        !Keeps(s)) {
        // Stopped, paused or at the end, the fade done: the output may rest.
        s.output->Run(false);
        TakeCommandsWhereNobodyMixes(s);
    }
}

void HandOver(const Command& c) {
    Library& s = Lib();
    const bool transport = c.op != Op::Swap && c.op != Op::DropAll;
    bool clear = PostKept(s);
    if (!clear || s.mixer.Room() <= (transport ? kTransportRoom : 0)) {
        // The mix takes commands at each run: only a burst while it cannot run fills the
        // queue, and then this thread may take them itself.
        TakeCommandsWhereNobodyMixes(s);
        clear = PostKept(s);
    }
    if (!clear || s.mixer.Room() <= (transport ? kTransportRoom : 0) || !s.mixer.Post(c)) {
        Keep(s, c); // posted in order later: nothing is lost, nothing waits here
        return;
    }
    if (c.voice != nullptr) {
        ++s.handedOut;
    }
    if (s.output) {
        s.output->Wake();
    }
    TakeCommandsWhereNobodyMixes(s);
}

int HandOverEngine(std::unique_ptr<Engine> engine, std::uint32_t order, std::uint32_t row) {
    Library& s = Lib();
    Voice* v = nullptr;
    try {
        v = new Voice;
        v->stopped.assign(static_cast<std::size_t>(std::max(engine->Channels(), 0)), 0);
    } catch (const std::bad_alloc&) {
        delete v;
        s.spares.Discard(std::move(engine), s.bytes ? s.bytes->size : 0);
        return BASS_ERROR_MEM;
    }
    v->engine = std::move(engine);
    v->serial = ++s.serial == 0 ? ++s.serial : s.serial;
    v->resetNotes = s.posReset;
    v->maxTails = s.maxTails;
    v->moduleBytes = s.bytes ? s.bytes->size : 0;
    s.jumpSeconds = v->engine->Seconds(); // not handed over yet: still this thread's
    s.mixer.ForgetStart();
    HandOver(Command{Op::Swap, v});
    s.jumpOrder = order;
    s.jumpRow = row;
    return BASS_OK;
}

int Jump(std::uint32_t order, std::uint32_t row) {
    Library& s = Lib();
    TakeCommandsWhereNobodyMixes(s);
    if (s.handedOut < MaxHandedOut(s)) {
        int err = 0;
        std::unique_ptr<Engine> e =
            s.spares.Take(static_cast<int>(order), static_cast<int>(row), &err);
        if (e) {
            // Already seeked there (the same position asked again, or no worker thread).
            s.jumpPending = false;
            return HandOverEngine(std::move(e), order, row);
        }
        if (err != 0) {
            return err;
        }
    }
    // The spare is being seeked there on the worker, or none is ready, or the mix still holds
    // as many instances as it may: the worker lands the jump as soon as all allow (for a
    // ready spare, a fraction of a millisecond); meanwhile the readout shows where it goes,
    // and the music that plays goes on.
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

void PostPlay() {
    Library& s = Lib();
    // With a jump on its way the music that sounds plays on until the jump lands; from
    // silence the mix waits for the jump's instance.
    HandOver(Command{s.jumpPending ? Op::PlayOnSwap : Op::Play, nullptr});
}

void PostHalt() {
    Library& s = Lib();
    Command halt{Op::Halt, nullptr};
    if (s.mixer.IsDeep()) {
        // The output takes the halt at its time (WakeAt), unless a Play (a section button's)
        // comes first; a manual output's next pull takes it.
        const bool pulled = s.output && s.output->FramesPerPull() != 0;
        halt.dueNs = pulled ? 0 : NowNs() + kStopGraceNs;
    }
    HandOver(halt);
    if (halt.dueNs != 0 && s.output) {
        s.output->WakeAt(halt.dueNs);
    }
}

void TakeBackAll() {
    Library& s = Lib();
    std::vector<Voice*> all;
    try {
        all.reserve(32);
    } catch (const std::bad_alloc&) {
    }
    s.mixer.TakeAll(&all);
    for (Voice* v : all) {
        FreeVoice(s, v);
    }
    s.handedOut = 0;
    if (s.swapKept != nullptr) {
        FreeUnsent(s, s.swapKept);
        s.swapKept = nullptr;
    }
    s.dropKept = false;
    s.transportKept = false;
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
    s.transportKept = false;
    return Ok();
}

} // namespace tunvane::musiclib
