// The output device on SDL2. Every SDL failure becomes a BASS error code here.
#include "device.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <SDL.h>

#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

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
        SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
    if (id != 0) {
        *haveFrames = have.samples != 0 ? have.samples : frames;
    }
    return id;
}

} // namespace

// One open of the output on a thread of its own. Only the thread writes id and frames, and
// only before it sets done under the mutex. An SDL thread, not a std::thread: SDL frees
// what it keeps per thread (the error text of a failed open) only for threads it made.
struct Device::Attempt {
    std::string name;
    std::uint32_t freq = 0;
    std::uint32_t askedFrames = 0;
    Device* device = nullptr;
    // The lost output, closed first: SDL waits for the device's thread, tens of milliseconds.
    SDL_AudioDeviceID lost = 0;

    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    SDL_AudioDeviceID id = 0;
    std::uint32_t frames = 0;
    SDL_Thread* thread = nullptr;

    static int Run(void* data) {
        auto* a = static_cast<Attempt*>(data);
        if (a->lost != 0) {
            SDL_CloseAudioDevice(a->lost);
        }
        std::uint32_t have = 0;
        SDL_AudioDeviceID id =
            OpenSdl(a->name, a->freq, a->askedFrames, &Device::SdlCallback, a->device, &have);
        std::lock_guard<std::mutex> guard(a->mutex);
        a->id = id;
        a->frames = have;
        a->done = true;
        a->doneChanged.notify_all();
        return 0;
    }
};

Device::Device() noexcept = default;

Device::~Device() {
    AbandonAttempt();
}

void Device::SdlCallback(void* user, std::uint8_t* stream, int len) {
    auto* self = static_cast<Device*>(user);
    auto frames = static_cast<std::uint32_t>(len / static_cast<int>(2 * sizeof(float)));
    self->cb_(reinterpret_cast<float*>(stream), frames);
}

int Device::Open(int device, std::uint32_t freq, std::uint32_t bufferFrames, Callback cb) noexcept {
    if (id_ != 0) {
        return BASS_ERROR_ALREADY;
    }
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!sdlStarted_) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return BASS_ERROR_DRIVER;
        }
        sdlStarted_ = true;
    }
    const char* name = nullptr;
    if (device >= 1) {
        int count = SDL_GetNumAudioDevices(0);
        if (device > count) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            sdlStarted_ = false;
            return BASS_ERROR_DEVICE;
        }
        name = SDL_GetAudioDeviceName(device - 1, 0);
    }
    openedName_ = name != nullptr ? name : "";
    device_ = device;
    freq_ = freq;
    askedFrames_ = bufferFrames;
    cb_ = cb;
    if (!OpenStream()) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlStarted_ = false;
        return BASS_ERROR_DRIVER;
    }
    paused_ = true;
    return BASS_OK;
}

void Device::Close() noexcept {
    AbandonAttempt();
    if (id_ != 0) {
        SDL_PauseAudioDevice(id_, 1);
        SDL_CloseAudioDevice(id_);
        id_ = 0;
    }
    if (sdlStarted_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlStarted_ = false;
    }
    paused_ = true;
}

void Device::Pause(bool pause) noexcept {
    // Kept also while the output is down: a restored output starts in this state.
    paused_ = pause;
    if (id_ == 0) {
        return;
    }
    // SDL takes the device lock around the callback, so once this returns with pause the
    // callback is not running and will not run until unpaused.
    SDL_PauseAudioDevice(id_, pause ? 1 : 0);
}

bool Device::Lost() const noexcept {
    return id_ != 0 && SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED;
}

bool Device::OpenStream() noexcept {
    id_ = OpenSdl(openedName_, freq_, askedFrames_, &Device::SdlCallback, this, &bufferFrames_);
    return id_ != 0;
}

void Device::AbandonAttempt() noexcept {
    if (!attempt_) {
        return;
    }
    SDL_WaitThread(attempt_->thread, nullptr);
    if (attempt_->id != 0) {
        SDL_CloseAudioDevice(attempt_->id);
    }
    attempt_.reset();
}

bool Device::Restore(std::chrono::milliseconds wait) noexcept {
    if (!sdlStarted_) {
        return false;
    }
    if (id_ != 0 && !Lost()) {
        return true;
    }
    try {
        if (!attempt_) {
            auto attempt = std::make_unique<Attempt>();
            attempt->lost = id_;
            attempt->name = openedName_;
            attempt->freq = freq_;
            attempt->askedFrames = askedFrames_;
            attempt->device = this;
            attempt->thread = SDL_CreateThread(&Attempt::Run, "tunvane-output", attempt.get());
            if (attempt->thread == nullptr) {
                return false; // no thread to be had: the next call tries again
            }
            id_ = 0;
            attempt_ = std::move(attempt);
        }
        std::unique_lock<std::mutex> lock(attempt_->mutex);
        if (!attempt_->doneChanged.wait_for(lock, wait, [this] { return attempt_->done; })) {
            return false; // still opening: a later call takes the result
        }
    } catch (...) {
        return false; // no memory for the attempt: the next call tries again
    }
    SDL_WaitThread(attempt_->thread, nullptr);
    id_ = attempt_->id;
    attempt_->id = 0;
    if (id_ != 0) {
        bufferFrames_ = attempt_->frames;
    }
    attempt_.reset();
    if (id_ == 0) {
        return false;
    }
    SDL_PauseAudioDevice(id_, paused_ ? 1 : 0);
    return true;
}

std::uint32_t Device::QueuedFrames() const noexcept {
    const char* driver = SDL_GetCurrentAudioDriver();
    if (driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "disk") == 0))
        return 0;
    return bufferFrames_;
}

const char* Device::Description(int device) noexcept {
    if (!sdlStarted_ || device < -1) {
        return nullptr;
    }
    if (device <= 0) {
        // The default output: its own name where the driver tells it, else the first
        // listed output, else the driver's name.
        char* name = nullptr;
        SDL_AudioSpec spec;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name != nullptr) {
            if (description_ != name) {
                description_ = name;
            }
            SDL_free(name);
            return description_.c_str();
        }
        if (SDL_GetNumAudioDevices(0) > 0) {
            const char* first = SDL_GetAudioDeviceName(0, 0);
            if (first != nullptr && *first != '\0') {
                if (description_ != first) {
                    description_ = first;
                }
                return description_.c_str();
            }
        }
        const char* driver = SDL_GetCurrentAudioDriver();
        if (driver != nullptr) {
            if (description_ != driver) {
                description_ = driver;
            }
            return description_.c_str();
        }
        return nullptr;
    }
    if (device > SDL_GetNumAudioDevices(0)) {
        return nullptr;
    }
    const char* name = SDL_GetAudioDeviceName(device - 1, 0);
    if (name == nullptr) {
        return nullptr;
    }
    if (description_ != name) {
        description_ = name;
    }
    return description_.c_str();
}

} // namespace tunvane::musiclib
