// Music that is a recording (Ogg Vorbis, MPEG audio, WAV) inside a package: decoded whole at
// load through libsndfile, from the package's bytes in memory, so that the mix thread never
// decodes; played by an engine instance of its own kind, one order whose rows count the
// seconds heard (row 0 the only one to jump to), resampled to the output's rate by
// libsamplerate where the rates differ.
#ifndef TUNVANE_MUSICLIB_RECORDING_H
#define TUNVANE_MUSICLIB_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "package.h"

namespace tunvane::musiclib {

// The most a recording may decode to: half an hour at 48 kHz. Beyond it, BASS_ERROR_MEM, as
// for a file past the library's size cap.
inline constexpr std::uint64_t kMaxRecordingFrames = 30ull * 60 * 48000;

// A decoded recording, shared (read only) by every instance made from the same bytes.
struct Recording {
    std::vector<float> frames; // interleaved stereo (a mono recording on both channels)
    std::size_t count = 0;     // frames
    int rate = 0;
    std::string title;     // the recording's title tag, else the music object's name
    std::string format;    // "Ogg Vorbis", "MPEG Layer 3", "WAV"
    std::string extension; // its file's: "ogg", "mp3", "mp2", "wav"
    // The loop: from loopEnd back to loopStart (frames). Where the recording's tags mark
    // none that lies inside it (Ogg LOOPSTART/LOOPLENGTH comments, a WAV smpl loop), the
    // whole of it: 0 to count.
    std::size_t loopStart = 0;
    std::size_t loopEnd = 0;
    bool tagged = false; // the loop is the tags'
};

// The loop an Ogg Vorbis stream's comments mark (LOOPSTART and LOOPLENGTH, in frames, as game
// tools write them): true with *start and *length set when both are there as plain numbers.
// Reads the comment header from the bytes alone, every length checked against them.
bool OggLoopTags(const std::uint8_t* data, std::size_t size, std::uint64_t* start,
                 std::uint64_t* length) noexcept;

// Decodes the music's bytes. BASS_OK with *out set; BASS_ERROR_FORMAT when libsndfile reads
// no audio from them; BASS_ERROR_MEM past kMaxRecordingFrames or without memory.
int DecodeRecording(const std::uint8_t* data, std::size_t size, MusicKind kind,
                    const std::string& objectName, std::shared_ptr<const Recording>* out) noexcept;

// An instance playing a decoded recording from its start. nullptr and *error set on failure.
std::unique_ptr<Engine> CreateRecordingEngine(std::shared_ptr<const Recording> recording, bool loop,
                                              int* error) noexcept;

} // namespace tunvane::musiclib

#endif
