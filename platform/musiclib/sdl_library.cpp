/*
 * Opens SDL2 at run time and gathers its functions into one table, which the first call of Sdl()
 * fills and later calls share. Check loaded before calling through a pointer, since a failed open
 * or lookup leaves null ones.
 */
#include "sdl_library.h"

#include <dlfcn.h>

namespace tunvane::musiclib {

namespace {

template <typename Fn> bool Find(void* handle, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

SdlLibrary Open() noexcept {
    SdlLibrary lib;
    // The runtime's name (what the package depends on), not the development link's.
    void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return lib;
    }
    // The chain stops at the first missing name: without SDL_OpenAudioDevice, the seven pointers
    // before it are set, the rest stay null and loaded is false.
    lib.loaded = Find(handle, "SDL_SetHint", &lib.SetHint) &&
                 Find(handle, "SDL_InitSubSystem", &lib.InitSubSystem) &&
                 Find(handle, "SDL_QuitSubSystem", &lib.QuitSubSystem) &&
                 Find(handle, "SDL_GetCurrentAudioDriver", &lib.GetCurrentAudioDriver) &&
                 Find(handle, "SDL_GetNumAudioDevices", &lib.GetNumAudioDevices) &&
                 Find(handle, "SDL_GetAudioDeviceName", &lib.GetAudioDeviceName) &&
                 Find(handle, "SDL_GetDefaultAudioInfo", &lib.GetDefaultAudioInfo) &&
                 Find(handle, "SDL_OpenAudioDevice", &lib.OpenAudioDevice) &&
                 Find(handle, "SDL_PauseAudioDevice", &lib.PauseAudioDevice) &&
                 Find(handle, "SDL_GetAudioDeviceStatus", &lib.GetAudioDeviceStatus) &&
                 Find(handle, "SDL_CloseAudioDevice", &lib.CloseAudioDevice) &&
                 Find(handle, "SDL_CreateThread", &lib.CreateThread) &&
                 Find(handle, "SDL_WaitThread", &lib.WaitThread) &&
                 Find(handle, "SDL_DetachThread", &lib.DetachThread) &&
                 Find(handle, "SDL_free", &lib.free);
    // Kept open when a function is missing too: SDL may have started threads of its own.
    return lib;
}

} // namespace

const SdlLibrary& Sdl() noexcept {
    // A failure is kept too: Open returns normally, so no later call tries again.
    static const SdlLibrary lib = Open();
    return lib;
}

} // namespace tunvane::musiclib
