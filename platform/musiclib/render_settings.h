// The one place where the render settings of the music library are set. The library applies
// them to every engine instance it makes; tests and benchmarks apply the same function to
// their own openmpt::module so that both sides render sample for sample the same.
#ifndef TUNVANE_MUSICLIB_RENDER_SETTINGS_H
#define TUNVANE_MUSICLIB_RENDER_SETTINGS_H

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
inline constexpr int kMasterGainMillibel = 0;
inline constexpr int kStereoSeparationPercent = 100;
inline constexpr int kInterpolationFilterLength = 8;
inline constexpr int kVolumeRamping = -1;

inline void ApplyRenderSettings(openmpt::module& m, bool loop) {
    m.set_render_param(openmpt::module::RENDER_MASTERGAIN_MILLIBEL, kMasterGainMillibel);
    m.set_render_param(openmpt::module::RENDER_STEREOSEPARATION_PERCENT, kStereoSeparationPercent);
    m.set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH, kInterpolationFilterLength);
    m.set_render_param(openmpt::module::RENDER_VOLUMERAMPING_STRENGTH, kVolumeRamping);
    m.ctl_set_text("play.at_end", "stop");
    m.set_repeat_count(loop ? -1 : 0);
}

} // namespace tunvane::musiclib

#endif
