// Recordings for the fixtures, written into memory: a tone whose pitch rises with the time, so
// that what a player makes of it can be told apart from noise and from another stretch of it.
#ifndef TUNVANE_MODWRITER_TONE_H
#define TUNVANE_MODWRITER_TONE_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tunvane::modwriter {

// MPEG Layer II, made by twolame: libsndfile writes no Layer II. Only at Layer II's rates
// (16000, 22050, 24000, 32000, 44100, 48000), and only in a build that has twolame (the
// tests'); elsewhere the tone is empty.
inline constexpr int kToneMp2 = -2;

struct Tone {
    int format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; // libsndfile's, or kToneMp2
    int rate = 44100;
    double seconds = 1.0;
    double rise = 110.0; // Hz per second, from 220 Hz
    std::string title;   // the title tag where one is given (libsndfile's formats)
    // Ogg Vorbis: LOOPSTART/LOOPLENGTH comments of this text as given (any text, so that the
    // reader's refusals can be tried), written when either is not empty.
    std::string loopStart;
    std::string loopLength;
    // WAV: a forward smpl loop from wavLoopStart for wavLoopLength frames, where the length is
    // not 0.
    std::uint32_t wavLoopStart = 0;
    std::uint32_t wavLoopLength = 0;
};

// `seconds` of mono at `rate`, the tone at half of full scale. Empty when the format, or the
// tags asked for, cannot be written here.
std::vector<std::uint8_t> WriteTone(const Tone& tone);

} // namespace tunvane::modwriter

#endif
