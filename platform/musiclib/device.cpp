// The output device on SDL2. Every SDL failure becomes a BASS error code here.
#include "device.h"

#include <cstring>

#include <SDL.h>

#include "playback/bassmod.h"

namespace tunvane::musiclib {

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
    if (id_ == 0) {
        return;
    }
    // SDL takes the device lock around the callback, so once this returns with pause the
    // callback is not running and will not run until unpaused.
    SDL_PauseAudioDevice(id_, pause ? 1 : 0);
    paused_ = pause;
}

bool Device::Lost() const noexcept {
    return id_ != 0 && SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED;
}

bool Device::OpenStream() noexcept {
    SDL_AudioSpec want;
    SDL_AudioSpec have;
    std::memset(&want, 0, sizeof want);
    std::memset(&have, 0, sizeof have);
    want.freq = static_cast<int>(freq_);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(askedFrames_);
    want.callback = &Device::SdlCallback;
    want.userdata = this;
    // No changes allowed: SDL converts to what the output takes, so the callback always
    // sees float32 stereo at the asked rate with the asked frames.
    id_ = SDL_OpenAudioDevice(openedName_.empty() ? nullptr : openedName_.c_str(), 0, &want, &have,
                              0);
    if (id_ == 0) {
        return false;
    }
    bufferFrames_ = have.samples != 0 ? have.samples : askedFrames_;
    return true;
}

bool Device::Reopen() noexcept {
    if (id_ != 0) {
        SDL_CloseAudioDevice(id_);
        id_ = 0;
    }
    if (!OpenStream()) {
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
