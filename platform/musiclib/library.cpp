#include "library.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
}

void Reap() {
    Library& s = Lib();
    FreeReturned(s);
    if (Ended(s)) {
        s.activity = BASS_ACTIVE_STOPPED;
    }
    if (s.outputRunning && s.activity != BASS_ACTIVE_PLAYING && s.mixer.Halted() &&
        s.mixer.AllTaken()) {
        // Stopped, paused or at the end, the fade done: the output may rest.
        s.device.Pause(true);
        s.outputRunning = false;
        s.mixer.DrainNow();
        FreeReturned(s);
    }
}

namespace {

// Runs the posted commands on this thread where the callback cannot run now: the output is
// paused, or (offline) no BASSMOD_TestRender is inside the mix. False when it runs.
bool DrainHere(Library& s) {
    if (!s.offline) {
        if (s.outputRunning) {
            return false;
        }
        s.mixer.DrainNow();
        FreeReturned(s);
        return true;
    }
    int expected = 0;
    while (!s.offlineOwner.compare_exchange_weak(expected, 2)) {
        expected = 0;
        std::this_thread::yield(); // a render is inside the mix: it leaves it soon
    }
    s.mixer.DrainNow(s.framesPerCallback);
    s.offlineOwner.store(0);
    FreeReturned(s);
    return true;
}

} // namespace

// Hands a command to the mix. While the output is paused the UI thread runs it itself.
bool HandOver(const Command& c) {
    Library& s = Lib();
    bool posted = s.mixer.Post(c);
    for (int i = 0; !posted && i < 500; ++i) {
        // The callback takes commands at each run: only a burst of calls fills the queue.
        if (!DrainHere(s)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        posted = s.mixer.Post(c);
    }
    if (!posted) {
        return false;
    }
    if (c.instance != nullptr) {
        ++s.handedOut;
    }
    if (!s.offline && !s.outputRunning) {
        DrainHere(s);
    }
    return true;
}

namespace {

// The instances the mix may hold at once: the current one, the tails, one fading out and
// one on its way.
int MaxHandedOut(const Library& s) {
    return 1 + s.maxTails + 2;
}

// Waits (bounded) until the mix gives instances back, so that clicks faster than the fades
// cannot pile instances up.
void WaitForRoom(Library& s) {
    for (int i = 0; s.handedOut >= MaxHandedOut(s) && i < 500; ++i) {
        if (DrainHere(s)) {
            return; // nothing renders now: what is held stays until it plays out
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FreeReturned(s);
    }
}

} // namespace

// Makes `engine` the current instance, starting at order/row. Returns a BASS error code.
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
    WaitForRoom(s);
    s.mixer.ForgetStart();
    if (!HandOver(Command{Op::Swap, v})) {
        delete v;
        return BASS_ERROR_UNKNOWN;
    }
    s.jumpOrder = order;
    s.jumpRow = row;
    return BASS_OK;
}

int Jump(std::uint32_t order, std::uint32_t row) {
    Library& s = Lib();
    int err = BASS_ERROR_UNKNOWN;
    std::unique_ptr<Engine> e = s.spares.Take(&err);
    if (!e) {
        return err;
    }
    if (!e->Seek(static_cast<int>(order), static_cast<int>(row))) {
        return BASS_ERROR_UNKNOWN;
    }
    return HandOverEngine(std::move(e), order, row);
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
}

BOOL InitCommon(std::uint32_t freq) {
    Library& s = Lib();
    s.mixer.Configure(freq);
    s.mixer.ClearShuttingDown();
    s.initialised = true;
    s.outputRunning = false;
    s.loaded = false;
    s.scaler = 1;
    s.activity = BASS_ACTIVE_STOPPED;
    return Ok();
}

} // namespace tunvane::musiclib
