// Shared helpers of the music library's tests: fixtures written by modwriter, the reference
// rendering by libopenmpt itself with the library's render settings, comparisons.
#ifndef TUNVANE_TESTS_MUSICLIB_FIXTURES_H
#define TUNVANE_TESTS_MUSICLIB_FIXTURES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modwriter/modwriter.h"
#include "modwriter/tone.h"
#include "platform/musiclib/musiclib_testing.h"

namespace tunvane::test {

namespace mw = tunvane::modwriter;
using Bytes = std::vector<std::uint8_t>;

inline constexpr DWORD kFreq = 44100;
inline constexpr DWORD kCallbackFrames = 512;
// speed 6, tempo 125: a tick is 20 ms, a row 6 ticks.
inline constexpr std::size_t kRowFrames = 6 * 882;

// Frees the music and the library when it goes, whatever the test did before it (an ASSERT
// that returned early included), so that the next test finds the library uninitialised.
struct LibraryGuard {
    LibraryGuard() = default;
    LibraryGuard(const LibraryGuard&) = delete;
    LibraryGuard& operator=(const LibraryGuard&) = delete;
    ~LibraryGuard() {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

// A test on the library set up offline at kFreq in callbacks of kCallbackFrames; freed after
// the test whatever happened in it.
template <typename Base = ::testing::Test> class OfflineLibrary : public Base {
protected:
    void SetUp() override { ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames)); }
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

Bytes SectionModule(mw::Format f);
Bytes SustainModule(mw::Format f);
// For a tail's clock: order 0 row 0 plays, on channel 0, a short decaying burst retriggered
// every 3 ticks (Retrigger) or a looped tone sliding up (PortaUp); order 1 is silent.
Bytes TailEffectModule(mw::Format f, mw::Effect effect);

// Largest |x[i] - x[i-1]| over frames [from, to) of both channels, and the given quantile of
// those steps.
double MaxStep(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame);
double StepQuantile(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame,
                    double q);
// Longest run of frames (from `fromFrame` on) whose samples are all below `level`.
std::size_t LongestQuietRun(const std::vector<float>& v, std::size_t fromFrame, float level);
// Zero crossings of the left channel per second over [from, to) frames, halved: the pitch.
double PitchHz(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame);

// The largest step of the splice music's own (SustainModule, SectionModule), its notes' onsets
// included: libopenmpt's rendering of where the jumps go (orders 0 and 1) and of what plays on.
double OwnMaxStep(const Bytes& bytes);

// libopenmpt's own rendering: a fresh module from bytes, ApplyRenderSettings, seeked to
// order/row when seek is true (as the library does on SetPosition), `frames` frames.
std::vector<float> Reference(const Bytes& bytes, bool loop, std::size_t frames, bool seek = false,
                             int order = 0, int row = 0);

// Pulls frames from the library (BASSMOD_TestRender).
std::vector<float> Pull(std::size_t frames);

// Waits (at most 5 s) until the worker's spare instance is ready; false when it is not.
bool WaitForSpare();
// Waits (at most 5 s) until no jump waits to land; false when one still does. A jump with its
// spare ready lands from the worker once it has seeked the spare there.
bool WaitForLanding();
// BASSMOD_MusicSetPosition once the spare is ready, then until the worker has landed it, so
// that what follows can be compared frame for frame. The jump that waits for its spare has
// tests of its own.
BOOL SetPositionWithSpare(DWORD pos);
// Loads bytes from memory, as the program loads a file.
BOOL LoadBytes(const Bytes& bytes, DWORD flags);

// Index of the first differing float, or -1 when a[from..] equals b[from..] over n floats.
long long FirstDifference(const std::vector<float>& a, std::size_t aFrom,
                          const std::vector<float>& b, std::size_t bFrom, std::size_t floats);

double Rms(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame);
double MaxAbs(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame);

bool WriteFile(const std::string& path, const Bytes& bytes);

// A recording of known content (modwriter's tone): 0.5 s at 22050 Hz, mono, 220 Hz rising by
// 440 Hz per second, so that a decoding can be told apart from noise and a point in it from
// another. format is libsndfile's (SF_FORMAT_OGG | SF_FORMAT_VORBIS, ...), or kMp2 for MPEG
// Layer II. A loop, where its length is not 0, goes into the tags: LOOPSTART/LOOPLENGTH
// comments in Ogg (any text), a smpl loop in WAV. Empty when the format cannot be written here.
inline constexpr int kMp2 = mw::kToneMp2;
inline constexpr int kRecordingRate = 22050;
inline constexpr std::size_t kRecordingFrames = 11025;
struct RecordingTags {
    std::string loopStart; // Ogg: the comments' text as given
    std::string loopLength;
    std::uint32_t wavStart = 0; // WAV: the smpl loop, from wavStart for wavLength frames
    std::uint32_t wavLength = 0;
};
Bytes Recording(int format, const RecordingTags& tags = {});
// libsndfile's decoding of the bytes written as a plain file: mono, at the recording's rate.
std::vector<float> DecodedRecording(const Bytes& music);
// A file's bytes; empty when it cannot be read.
Bytes ReadBytes(const std::string& path);
// n bytes of noise, the same for the same seed.
Bytes RandomBytes(std::size_t n, unsigned seed);
// A file of raw float32 samples (what a recorder or SDL's disk driver wrote); empty when it
// cannot be read.
std::vector<float> ReadFloats(const std::string& path);
std::string TempDir();

// This process's threads now, by id.
std::vector<std::string> ThreadIds();
// Voluntary context switches (how often each thread slept and woke) of this process's threads
// now, by id.
std::map<std::string, long> ThreadWakeUps();
// Wake-ups since `before` of the threads alive now but those in `notOurs`: how often the
// library's own threads woke. A thread that ended meanwhile takes its count with it.
long WakeUpsSince(const std::map<std::string, long>& before,
                  const std::vector<std::string>& notOurs);

const char* FormatLabel(mw::Format f);

} // namespace tunvane::test

#endif
