// The one place where the render settings of the music library are set. The library applies
// them to every engine instance it makes; tests and benchmarks apply the same function to
// their own openmpt::module so that both sides render sample for sample the same.
#ifndef TUNVANE_MUSICLIB_RENDER_SETTINGS_H
#define TUNVANE_MUSICLIB_RENDER_SETTINGS_H

#include <cstddef>

#include <libopenmpt/libopenmpt.hpp>

namespace tunvane::musiclib {

// Render settings, all fixed:
//   master gain           0 mB (unity)
//   stereo separation     100 %
//   interpolation filter  8 taps (windowed sinc, libopenmpt's default)
//   volume ramping        -1 (libopenmpt's default ramping)
//   play.at_end           "stop" (nothing added at the end)
//   repeat count          -1 with BASS_MUSIC_LOOP, 0 without
//   output                float32, interleaved stereo, at the rate asked for in Init
//   read granularity      kRenderBlockFrames: every instance is read in blocks of exactly
//                         this many frames from its start (or seek), whatever the device's
//                         callback size. libopenmpt's float output depends slightly on where
//                         reads split a tick, so a reference must read in the same blocks
//                         (ReadBlocks) to compare sample for sample.
inline constexpr int kMasterGainMillibel = 0;
inline constexpr int kStereoSeparationPercent = 100;
inline constexpr int kInterpolationFilterLength = 8;
inline constexpr int kVolumeRamping = -1;
inline constexpr std::size_t kRenderBlockFrames = 512;

inline void ApplyRenderSettings(openmpt::module& m, bool loop) {
    m.set_render_param(openmpt::module::RENDER_MASTERGAIN_MILLIBEL, kMasterGainMillibel);
    m.set_render_param(openmpt::module::RENDER_STEREOSEPARATION_PERCENT, kStereoSeparationPercent);
    m.set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH,
                       kInterpolationFilterLength);
    m.set_render_param(openmpt::module::RENDER_VOLUMERAMPING_STRENGTH, kVolumeRamping);
    m.ctl_set_text("play.at_end", "stop");
    m.set_repeat_count(loop ? -1 : 0);
}

// Reads frames the way the library does: read_interleaved_stereo in kRenderBlockFrames
// blocks. Returns the frames read (fewer at the end of a music that does not loop).
inline std::size_t ReadBlocks(openmpt::module& m, int rate, std::size_t frames,
                              float* interleaved) {
    std::size_t done = 0;
    while (done < frames) {
        std::size_t n = frames - done < kRenderBlockFrames ? frames - done : kRenderBlockFrames;
        std::size_t got = m.read_interleaved_stereo(rate, n, interleaved + 2 * done);
        done += got;
        if (got < n) {
            break;
        }
    }
    return done;
}

} // namespace tunvane::musiclib

#endif
