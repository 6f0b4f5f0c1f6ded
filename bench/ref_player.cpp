// The playback CPU reference: the smallest player of a module on SDL's dummy driver, with
// the library's render settings, device format and buffer.
//
//   ref_player FILE SECONDS   prints "cpu <s> wall <s>" over SECONDS after one second of play
#include "platform/musiclib/render_settings.h"

#include <SDL.h>
#include <libopenmpt/libopenmpt.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// The process-wide clock also counts SDL's audio thread, where the module is rendered; a
// per-thread clock read from main would miss it.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs on SDL's audio thread. len is in bytes: 8192 of them, at two 4-byte floats a frame, make
// 1024 frames.
void Callback(void* user, Uint8* stream, int len) {
    auto* m = static_cast<openmpt::module*>(user);
    auto* out = reinterpret_cast<float*>(stream);
    std::size_t frames = std::size_t(len) / (2 * sizeof(float));
    std::size_t got = m->read_interleaved_stereo(44100, frames, out);
    // At the module's end fewer frames come back than asked for; the rest of the buffer must be
    // silenced here.
    for (std::size_t i = 2 * got; i < 2 * frames; ++i)
        out[i] = 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // The last 0 keeps a driver already set in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    auto m = std::make_unique<openmpt::module>(bytes);
    tunvane::musiclib::ApplyRenderSettings(*m, true);

    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO) != 0)
        return 1;
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = &Callback;
    want.userdata = m.get();
    // With no changes allowed, SDL converts for a differing device, so the callback can rely on
    // 44100 Hz stereo floats.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0)
        return 1;
    // Devices open paused; the callback starts here.
    SDL_PauseAudioDevice(dev, 0);
    SDL_Delay(1000);
    double c0 = CpuSeconds(), w0 = WallSeconds();
    SDL_Delay(Uint32(std::atof(argv[2]) * 1000));
    std::printf("cpu %.4f wall %.4f\n", CpuSeconds() - c0, WallSeconds() - w0);
    std::fflush(stdout);
    // Closing ends the callbacks before m, which they read through userdata, is destroyed.
    SDL_CloseAudioDevice(dev);
    SDL_Quit();
    return 0;
}
