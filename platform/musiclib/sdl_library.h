// SDL2, opened when its output is first wanted rather than linked: SDL and the display
// libraries it pulls in (X11's extensions, Wayland, DRM) cost every start of the program a
// millisecond or two to load and relocate, and most starts play through a pulse server or
// only export. The functions are SDL's own, looked up once.
#ifndef TUNVANE_MUSICLIB_SDL_LIBRARY_H
#define TUNVANE_MUSICLIB_SDL_LIBRARY_H

#include <SDL.h>

namespace tunvane::musiclib {

struct SdlLibrary {
    bool loaded = false; // false: SDL2 is not installed, or lacks a function below
    decltype(&::SDL_SetHint) SetHint = nullptr;
    decltype(&::SDL_InitSubSystem) InitSubSystem = nullptr;
    decltype(&::SDL_QuitSubSystem) QuitSubSystem = nullptr;
    decltype(&::SDL_GetCurrentAudioDriver) GetCurrentAudioDriver = nullptr;
    decltype(&::SDL_GetNumAudioDevices) GetNumAudioDevices = nullptr;
    decltype(&::SDL_GetAudioDeviceName) GetAudioDeviceName = nullptr;
    decltype(&::SDL_GetDefaultAudioInfo) GetDefaultAudioInfo = nullptr;
    decltype(&::SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
    decltype(&::SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
    decltype(&::SDL_GetAudioDeviceStatus) GetAudioDeviceStatus = nullptr;
    decltype(&::SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
    decltype(&::SDL_CreateThread) CreateThread = nullptr;
    decltype(&::SDL_WaitThread) WaitThread = nullptr;
    decltype(&::SDL_DetachThread) DetachThread = nullptr;
    decltype(&::SDL_free) free = nullptr;
};

// SDL2 as found at the first call (thread-safe); never unloaded.
const SdlLibrary& Sdl() noexcept;

} // namespace tunvane::musiclib

#endif
