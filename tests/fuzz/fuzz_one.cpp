// One hostile input through the whole load path of the music library, offline.
#include "fuzz_one.h"

#include "platform/musiclib/musiclib_testing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tunvane::fuzz {
namespace {

constexpr DWORD kFreq = 44100;
constexpr DWORD kCallbackFrames = 512;
// A stretch long enough to cross a few rows at the default tempo, short enough to keep the
// fuzzer fast.
constexpr DWORD kRenderFrames = 4096;
constexpr DWORD kScaler = 10;

[[noreturn]] void Broken(const char* what, long value) {
    std::fprintf(stderr, "fuzz_one: %s (%ld)\n", what, value);
    std::abort();
}

void RenderAndCheck() {
    static float buffer[2 * kRenderFrames];
    BASSMOD_TestRender(buffer, kRenderFrames);
    for (float sample : buffer) {
        if (!std::isfinite(sample))
            Broken("non-finite sample", 0);
    }
}

void CheckPosition() {
    DWORD pos = BASSMOD_MusicGetPosition();
    if (pos == 0xFFFFFFFFu)
        Broken("no position while loaded", BASSMOD_ErrorGetCode());
    if (BASSMOD_ErrorGetCode() != BASS_OK)
        Broken("position read failed", BASSMOD_ErrorGetCode());
}

void PlayOne(const std::uint8_t* data, std::size_t size, DWORD flags) {
    if (!BASSMOD_MusicLoad(TRUE, data, 0, static_cast<DWORD>(size), flags)) {
        int code = BASSMOD_ErrorGetCode();
        // From memory only the format and the size cap can refuse a music.
        if (code != BASS_ERROR_FORMAT && code != BASS_ERROR_MEM && code != BASS_ERROR_ILLPARAM)
            Broken("load failed with an unexpected code", code);
        if (BASSMOD_MusicGetPosition() != 0xFFFFFFFFu)
            Broken("position after a failed load", 0);
        return;
    }
    const char* name = BASSMOD_MusicGetName();
    if (name == nullptr)
        Broken("no name", 0);
    (void)std::strlen(name);
    if (!BASSMOD_MusicPlay())
        Broken("play failed", BASSMOD_ErrorGetCode());
    BASSMOD_MusicSetPositionScaler(kScaler);
    RenderAndCheck();
    CheckPosition();
    // The six sections, as the program jumps to them: stop, set, play.
    for (DWORD order = 0; order < 6; ++order) {
        BASSMOD_MusicStop();
        BASSMOD_MusicSetPosition(order);
        BASSMOD_MusicPlay();
        RenderAndCheck();
        CheckPosition();
    }
    // And while playing, without the stop, which leaves a tail without note reset.
    BASSMOD_MusicSetPosition(1);
    BASSMOD_MusicSetPosition(0);
    RenderAndCheck();
    BASSMOD_MusicPause();
    RenderAndCheck();
    CheckPosition();
    BASSMOD_MusicPlay();
    RenderAndCheck();
    BASSMOD_MusicStop();
    CheckPosition();
    BASSMOD_MusicFree();
    if (BASSMOD_MusicGetPosition() != 0xFFFFFFFFu)
        Broken("position after free", 0);
}

} // namespace

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return; // a length of 0 means "to the end" only for files
    if (!BASSMOD_TestInitOffline(kFreq, kCallbackFrames))
        Broken("offline init failed", BASSMOD_ErrorGetCode());
    PlayOne(data, size, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    PlayOne(data, size, BASS_MUSIC_LOOP);
    BASSMOD_Free();
}

} // namespace tunvane::fuzz
