// Recordings for the fixtures, written by libsndfile into memory: a tone whose pitch rises
// with the time, so that what a player makes of it can be told apart from noise and from
// another stretch of it.
#ifndef TUNVANE_MODWRITER_TONE_H
#define TUNVANE_MODWRITER_TONE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tunvane::modwriter {

// `seconds` of mono at `rate` in libsndfile's `format` (SF_FORMAT_OGG | SF_FORMAT_VORBIS, ...),
// the tone at half of full scale going from 220 Hz up by 110 Hz a second, with the title tag
// where one is given. Empty when this libsndfile cannot write the format.
std::vector<std::uint8_t> WriteTone(int format, int rate, double seconds,
                                    const std::string& title = {});

} // namespace tunvane::modwriter

#endif
