// The output on SDL2's audio subsystem, where no PulseAudio-protocol server answers: float32
// stereo, a buffer of kBufferFrames, a callback that runs the mix. Every SDL failure becomes
// a BASS error code here.
//
// An output that rests: a paused SDL2 device still runs its thread, writing silence a buffer at
// a time, and SDL's ALSA driver watches for devices ten times a second while its audio is
// started, so with nothing to play (Run(false)) the device is closed and SDL's audio shut
// down, and Run(true) starts both again. Starts, opens and closes run on a thread of their own
// (an Attempt), never on the UI thread; an open for a Play unpauses what it opened itself, so
// the music starts as soon as the device is there. The device descriptions are kept from when
// SDL last answered, for the times it is down.
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"
#include "sdl_library.h"

namespace tunvane::musiclib {
namespace {

constexpr std::uint32_t kBufferFrames = 1024;
// The buffer of the open at Init, which only shows that the device opens: it is closed at
// once (nothing plays before Run(true)), and SDL's close waits about three of the device's
// buffers for its thread and the drain, 70 ms at kBufferFrames. A Play right after a load
// waits for that close before it opens the device again; at this size it is over in a few
// milliseconds.
constexpr std::uint32_t kProbeFrames = 128;

// How long Run(true) waits for the device to open again after a rest. The attempt unpauses the
// device itself, so this only lets the UI thread see it at once; a slower open (a server that
// hangs) goes on alone and a later call takes it.
constexpr std::chrono::milliseconds kReopenWait{50};
// How long Close waits for an open or close in flight before leaving it to itself.
constexpr std::chrono::milliseconds kCloseWait{1000};

// An open that never came back (a hung server) holds SDL's state: from then on SDL's audio
// is never shut down, and the open is left to finish alone.
bool g_openAbandoned = false;

// Float32 stereo at the asked rate and frames: SDL converts to whatever the output takes
// (no changes allowed), so the callback always sees this format. 0 on failure.
SDL_AudioDeviceID OpenSdl(const std::string& name, std::uint32_t freq, std::uint32_t frames,
                          SDL_AudioCallback callback, void* user, std::uint32_t* haveFrames) {
    SDL_AudioSpec want;
    SDL_AudioSpec have;
    std::memset(&want, 0, sizeof want);
    std::memset(&have, 0, sizeof have);
    want.freq = static_cast<int>(freq);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(frames);
    want.callback = callback;
    want.userdata = user;
    SDL_AudioDeviceID id =
        Sdl().OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
    if (id != 0) {
        *haveFrames = have.samples != 0 ? have.samples : frames;
    }
    return id;
}

class SdlOutput final : public Output {
public:
    SdlOutput() noexcept = default;
    ~SdlOutput() override;
    SdlOutput(const SdlOutput&) = delete;
    SdlOutput& operator=(const SdlOutput&) = delete;

    const char* Name() const noexcept override { return "sdl"; }
    int Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept override;
    void Close() noexcept override;
    void Quiesce() noexcept override;
    void Run(bool run) noexcept override;
    bool TryHoldMix() noexcept override {
        if (id_ != 0 && !paused_ && !Lost()) {
            return false; // the callback runs it
        }
        return owner_.TryTake(MixOwner::kCaller);
    }
    void ReleaseMix() noexcept override { owner_.Release(); }
    bool Lost() noexcept override;
    bool Restore() noexcept override { return Restore(std::chrono::milliseconds(0)); }
    std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept override {
        return musiclib::HeardFrame(mixer_->Clock(), rendered, floor, mixer_->Freq());
    }
    std::uint32_t QueuedFrames() const noexcept override;
    const char* Description(int device) noexcept override;

private:
    struct Attempt;
    // Starts an open on a thread of its own: the first one finds device `number`, a later one
    // opens the same device again after closing `lost`; either starts SDL's audio first where
    // it is down. With `open` false it only closes `lost` and shuts SDL's audio down (a rest).
    // A BASS error code.
    int StartAttempt(bool first, int number, SDL_AudioDeviceID lost, bool open = true,
                     std::uint32_t frames = kBufferFrames) noexcept;
    // Tells the attempt in flight what is wanted now (to open, and to play what it opens);
    // true when it has finished, its result ready for TakeAttempt.
    bool SteerAttempt(bool open) noexcept;
    // The finished attempt's device becomes the output's (0 when it opened none).
    void TakeAttempt() noexcept;
    // The device is paused and closed, off this thread: nothing wakes until Run(true).
    void Rest() noexcept;
    // Brings a lost output back, or one that could not be opened or that rests while it
    // should play: true when it is open now. The open runs on a thread of its own, and this
    // waits for it at most `wait`; an open that takes longer goes on alone (it unpauses the
    // device itself when it should play), and a later call takes its result. The reopened
    // output keeps the paused state last asked for.
    bool Restore(std::chrono::milliseconds wait) noexcept;
    // Waits at most `wait` for the attempt in flight, if any, and closes what it opened; one
    // that has not finished by then is left to itself.
    void AbandonAttempt(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) noexcept;
    void QuitSdl() noexcept;
    // What SDL says of the device, or what it said when it last answered while it is down or
    // an attempt may be starting or stopping it.
    const char* Described(int device) noexcept;
    const char* AskSdl(int device) noexcept;
    static void SdlCallback(void* user, std::uint8_t* stream, int len);

    // ---- set by Open, read anywhere (the callback reads mixer_)
    Mixer* mixer_ = nullptr;
    std::uint32_t freq_ = 0;
    std::string openedName_; // the device asked for, empty: the default

    // ---- the UI thread's (the callback runs only while id_ is open and not paused)
    std::uint32_t id_ = 0;
    std::uint32_t bufferFrames_ = 0;
    std::unique_ptr<Attempt> attempt_; // an open or a rest's close in flight
    bool paused_ = true;
    bool resting_ = false; // closed on purpose while paused: not lost
    bool opened_ = false;  // from a successful Open to Close
    // SDL's audio started by this output, as far as this thread knows: an attempt in flight
    // may start or stop it, and says which when it is taken.
    bool sdlUp_ = false;
    std::string description_;
    std::map<int, std::string> described_; // by device number, what SDL last said
    bool silentDriver_ = false;            // dummy or disk: nothing is queued ahead

    // ---- shared by the callback and the UI thread: who runs the mix's side
    MixOwner owner_;
};

} // namespace

// One open of the output on a thread of its own, or a close. Only the thread writes id and
// frames, and only before it sets done under the mutex. An SDL thread, not a std::thread: SDL
// frees what it keeps per thread (the error text of a failed open) only for threads it made.
struct SdlOutput::Attempt {
    // ---- set before the thread starts; the thread may change name, started, sdlUp and error
    std::string name;
    std::uint32_t freq = 0;
    std::uint32_t askedFrames = 0;
    SdlOutput* device = nullptr;
    // The lost output, closed first: SDL waits for the device's thread, tens of milliseconds.
    SDL_AudioDeviceID lost = 0;
    // The first open finds the numbered device. An open where SDL's audio is down starts it
    // (its drivers may talk to a server that does not answer).
    bool start = false;
    int number = -1;
    bool started = false;
    bool quit = false;  // a rest that is not turned into an open shuts SDL's audio down
    bool sdlUp = false; // whether SDL's audio is started when it finishes
    int error = BASS_OK;

    // ---- under the mutex: what the UI thread wants (it may change its mind until the thread
    // decides), the result, and whether it is there
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool open = true;     // open once `lost` is closed; read once, when opening begins
    bool play = false;    // unpause what it opens; the thread unpauses only under the mutex
    bool opening = false; // past the decision to open
    bool done = false;
    SDL_AudioDeviceID id = 0;
    std::uint32_t frames = 0;
    SDL_Thread* thread = nullptr;

    static int Run(void* data) {
        auto* a = static_cast<Attempt*>(data);
        if (a->lost != 0) {
            Sdl().CloseAudioDevice(a->lost);
        }
        bool open = true;
        {
            std::lock_guard<std::mutex> guard(a->mutex);
            open = a->open;
            a->opening = open;
        }
        if (!open) {
            // A rest: the device is closed, nothing to open.
            if (a->quit && a->sdlUp) {
                Sdl().QuitSubSystem(SDL_INIT_AUDIO);
                a->sdlUp = false;
            }
            std::lock_guard<std::mutex> guard(a->mutex);
            a->done = true;
            a->doneChanged.notify_all();
            return 0;
        }
        SDL_AudioDeviceID id = 0;
        std::uint32_t have = 0;
        if (a->start) {
            a->started = Sdl().InitSubSystem(SDL_INIT_AUDIO) == 0;
            a->sdlUp = a->started;
            a->error = a->started ? BASS_OK : BASS_ERROR_DRIVER;
            if (a->started && a->number >= 1) {
                const char* name = a->number <= Sdl().GetNumAudioDevices(0)
                                       ? Sdl().GetAudioDeviceName(a->number - 1, 0)
                                       : nullptr;
                if (name != nullptr) {
                    a->name = name;
                } else {
                    a->error = BASS_ERROR_DEVICE;
                }
            }
        }
        if (a->error == BASS_OK) {
            id = OpenSdl(a->name, a->freq, a->askedFrames, &SdlOutput::SdlCallback, a->device,
                         &have);
            a->error = id != 0 ? BASS_OK : BASS_ERROR_DRIVER;
        }
        std::lock_guard<std::mutex> guard(a->mutex);
        a->id = id;
        a->frames = have;
        if (id != 0 && a->play) {
            Sdl().PauseAudioDevice(id, 0); // a Play waits for it: the music starts now
        }
        a->done = true;
        a->doneChanged.notify_all();
        return 0;
    }
};

SdlOutput::~SdlOutput() {
    Close();
}

void SdlOutput::SdlCallback(void* user, std::uint8_t* stream, int len) {
    auto* self = static_cast<SdlOutput*>(user);
    auto frames = static_cast<std::uint32_t>(len / static_cast<int>(2 * sizeof(float)));
    auto* out = reinterpret_cast<float*>(stream);
    if (self->owner_.TryTake(MixOwner::kOutput)) {
        self->mixer_->Mix(out, frames);
        self->owner_.Release();
        self->ApplyVolume(out, frames);
    } else {
        std::memset(out, 0, sizeof(float) * 2 * frames); // the UI thread runs the mix's side
    }
}

void SdlOutput::QuitSdl() noexcept {
    if (sdlUp_ && !g_openAbandoned) {
        Sdl().QuitSubSystem(SDL_INIT_AUDIO);
    }
    sdlUp_ = false;
}

int SdlOutput::StartAttempt(bool first, int number, SDL_AudioDeviceID lost, bool open,
                            std::uint32_t frames) noexcept {
    try {
        auto attempt = std::make_unique<Attempt>();
        attempt->start = first || !sdlUp_;
        attempt->sdlUp = !attempt->start;
        attempt->number = number;
        attempt->lost = lost;
        attempt->open = open;
        attempt->play = open && !paused_;
        attempt->quit = !open && !g_openAbandoned;
        if (!first) {
            attempt->name = openedName_;
        }
        attempt->freq = freq_;
        attempt->askedFrames = frames;
        attempt->device = this;
        attempt->thread = Sdl().CreateThread(&Attempt::Run, "tunvane-output", attempt.get());
        if (attempt->thread == nullptr) {
            return BASS_ERROR_DRIVER;
        }
        attempt_ = std::move(attempt);
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    return BASS_OK;
}

int SdlOutput::Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept {
    if (id_ != 0) {
        return BASS_ERROR_ALREADY;
    }
    if (g_openAbandoned) {
        return BASS_ERROR_DRIVER; // SDL is still inside an open that never came back
    }
    if (!Sdl().loaded) {
        return BASS_ERROR_DRIVER; // no SDL2 on this machine
    }
    mixer_ = mixer;
    freq_ = mixer->Freq();
    paused_ = true;
    Sdl().SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL's start and first open run on a thread of their own, with a time limit: a server
    // that does not answer must not hold up the program's start.
    const int started = StartAttempt(true, device, 0, true, kProbeFrames);
    if (started != BASS_OK) {
        return started;
    }
    {
        std::unique_lock<std::mutex> lock(attempt_->mutex);
        if (!attempt_->doneChanged.wait_for(lock, limit, [this] { return attempt_->done; })) {
            lock.unlock();
            AbandonAttempt();
            return BASS_ERROR_DRIVER;
        }
    }
    Sdl().WaitThread(attempt_->thread, nullptr);
    sdlUp_ = attempt_->sdlUp;
    id_ = attempt_->id;
    bufferFrames_ = attempt_->frames;
    const int err = attempt_->error;
    try {
        openedName_ = attempt_->name;
    } catch (const std::bad_alloc&) {
    }
    attempt_.reset();
    if (err != BASS_OK) {
        if (id_ != 0) {
            Sdl().CloseAudioDevice(id_);
            id_ = 0;
        }
        QuitSdl();
        return err;
    }
    opened_ = true;
    const char* driver = Sdl().GetCurrentAudioDriver();
    silentDriver_ =
        driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "disk") == 0);
    for (int d = 0; d <= Sdl().GetNumAudioDevices(0); ++d) {
        (void)Described(d); // kept for while SDL's audio is down
    }
    Rest(); // nothing plays before Run(true)
    if (id_ == 0) {
        bufferFrames_ = kBufferFrames; // what the next open asks and, converted, gets
    }
    return BASS_OK;
}

void SdlOutput::Close() noexcept {
    AbandonAttempt(kCloseWait);
    if (id_ != 0) {
        Sdl().PauseAudioDevice(id_, 1);
        Sdl().CloseAudioDevice(id_);
        id_ = 0;
    }
    QuitSdl();
    paused_ = true;
    resting_ = false;
    opened_ = false;
}

void SdlOutput::Quiesce() noexcept {
    // No thread is started now: the process ends. What an attempt in flight opens stays paused.
    paused_ = true;
    (void)SteerAttempt(false);
    if (id_ != 0) {
        // SDL takes the device lock around the callback, so once this returns the callback is
        // not running and will not run until unpaused.
        Sdl().PauseAudioDevice(id_, 1);
    }
}

void SdlOutput::Run(bool run) noexcept {
    // Kept also while the output is down: a restored output starts in this state.
    paused_ = !run;
    if (!run) {
        if (attempt_ && SteerAttempt(false)) {
            TakeAttempt();
        }
        if (id_ != 0) {
            Rest();
        } else if (opened_) {
            resting_ = true; // nothing to play: a device that is gone is not missed
        }
        return;
    }
    if (id_ != 0 && !Lost()) {
        Sdl().PauseAudioDevice(id_, 0);
        return;
    }
    resting_ = false;
    (void)Restore(kReopenWait);
}

void SdlOutput::Rest() noexcept {
    Sdl().PauseAudioDevice(id_, 1);
    if (attempt_ || StartAttempt(false, -1, id_, false) != BASS_OK) {
        return; // stays open and paused; a later Run(false) tries again
    }
    id_ = 0;
    resting_ = true;
}

bool SdlOutput::SteerAttempt(bool open) noexcept {
    if (!attempt_) {
        return false;
    }
    std::lock_guard<std::mutex> guard(attempt_->mutex);
    if (!attempt_->opening) {
        attempt_->open = open;
    }
    attempt_->play = open && !paused_;
    if (attempt_->done && attempt_->id != 0 && paused_) {
        Sdl().PauseAudioDevice(attempt_->id, 1); // it may have unpaused it for a Play before
    }
    return attempt_->done;
}

void SdlOutput::TakeAttempt() noexcept {
    Sdl().WaitThread(attempt_->thread, nullptr);
    sdlUp_ = attempt_->sdlUp;
    id_ = attempt_->id;
    attempt_->id = 0;
    if (id_ != 0) {
        bufferFrames_ = attempt_->frames;
    }
    attempt_.reset();
}

bool SdlOutput::Lost() noexcept {
    if (id_ == 0) {
        return !resting_; // closed on purpose, it is not missed; else it is missing
    }
    return Sdl().GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED;
}

void SdlOutput::AbandonAttempt(std::chrono::milliseconds wait) noexcept {
    if (!attempt_) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(attempt_->mutex);
        attempt_->play = false;
        if (!attempt_->doneChanged.wait_for(lock, wait, [this] { return attempt_->done; })) {
            // Still inside SDL (a hung server): it finishes alone, into what it keeps, and
            // what it opens stays paused.
            attempt_->device = nullptr;
            Sdl().DetachThread(attempt_->thread);
            lock.unlock();
            (void)attempt_.release();
            g_openAbandoned = true;
            return;
        }
    }
    Sdl().WaitThread(attempt_->thread, nullptr);
    sdlUp_ = attempt_->sdlUp;
    if (attempt_->id != 0) {
        Sdl().CloseAudioDevice(attempt_->id);
    }
    attempt_.reset();
}

bool SdlOutput::Restore(std::chrono::milliseconds wait) noexcept {
    if (!opened_) {
        return false;
    }
    if (resting_ || (id_ != 0 && !Lost())) {
        return true; // a resting output opens at Run(true)
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    // A rest's close in flight is asked to open after all; one that had already closed without
    // opening is taken, and an open started after it.
    for (int round = 0; round < 2; ++round) {
        if (attempt_) {
            (void)SteerAttempt(true);
        } else {
            if (StartAttempt(false, -1, id_) != BASS_OK) {
                return false; // no memory or no thread to be had: the next call tries again
            }
            id_ = 0;
        }
        bool opening = false;
        try {
            std::unique_lock<std::mutex> lock(attempt_->mutex);
            if (!attempt_->doneChanged.wait_until(lock, until, [this] { return attempt_->done; })) {
                return false; // still opening: a later call takes the result
            }
            opening = attempt_->opening;
        } catch (...) {
            return false; // no memory for the attempt: the next call tries again
        }
        TakeAttempt();
        if (id_ != 0) {
            Sdl().PauseAudioDevice(id_, paused_ ? 1 : 0);
            return true;
        }
        if (opening) {
            return false; // it tried and failed: a later call tries again
        }
    }
    return false;
}

std::uint32_t SdlOutput::QueuedFrames() const noexcept {
    return silentDriver_ ? 0 : bufferFrames_;
}

const char* SdlOutput::Description(int device) noexcept {
    if (!opened_ || device < -1) {
        return nullptr;
    }
    return Described(std::max(device, 0));
}

const char* SdlOutput::Described(int device) noexcept {
    const char* said = nullptr;
    if (sdlUp_ && !attempt_) {
        said = AskSdl(device);
        try {
            if (said != nullptr) {
                described_[device] = said;
            } else {
                described_.erase(device);
            }
        } catch (const std::bad_alloc&) {
        }
        return said;
    }
    const auto kept = described_.find(device);
    if (kept == described_.end()) {
        return nullptr;
    }
    try {
        description_ = kept->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return description_.c_str();
}

const char* SdlOutput::AskSdl(int device) noexcept {
    if (device <= 0) {
        // The default output: its own name where the driver tells it, else the first
        // listed output, else the driver's name.
        char* name = nullptr;
        SDL_AudioSpec spec;
        if (Sdl().GetDefaultAudioInfo(&name, &spec, 0) == 0 && name != nullptr) {
            if (description_ != name) {
                description_ = name;
            }
            Sdl().free(name);
            return description_.c_str();
        }
        if (Sdl().GetNumAudioDevices(0) > 0) {
            const char* first = Sdl().GetAudioDeviceName(0, 0);
            if (first != nullptr && *first != '\0') {
                if (description_ != first) {
                    description_ = first;
                }
                return description_.c_str();
            }
        }
        const char* driver = Sdl().GetCurrentAudioDriver();
        if (driver != nullptr) {
            if (description_ != driver) {
                description_ = driver;
            }
            return description_.c_str();
        }
        return nullptr;
    }
    if (device > Sdl().GetNumAudioDevices(0)) {
        return nullptr;
    }
    const char* name = Sdl().GetAudioDeviceName(device - 1, 0);
    if (name == nullptr) {
        return nullptr;
    }
    if (description_ != name) {
        description_ = name;
    }
    return description_.c_str();
}

std::unique_ptr<Output> MakeSdlOutput() {
    return std::make_unique<SdlOutput>();
}

} // namespace tunvane::musiclib
