/*
 * Builds test music in memory, feeds it to the library under test, and measures what comes back
 * against libopenmpt's own rendering. Rendered audio is interleaved stereo float, so frame i sits
 * at indices 2 * i and 2 * i + 1, and the measuring helpers take frame ranges where
 * FirstDifference takes float offsets. Jumps run on a worker, so the wait helpers poll its state
 * before a test compares samples. Files go through one temporary directory per process, and the
 * thread helpers at the end read /proc.
 */
#include "fixtures.h"

#include <chrono>
#include <random>
#include <thread>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <libopenmpt/libopenmpt.hpp>
#include <sndfile.h>

namespace tunvane::test {

Bytes Recording(int format, const RecordingTags& tags) {
    mw::Tone tone;
    tone.format = format;
    tone.rate = kRecordingRate;
    // 11025 / 22050 gives 0.5 s; without the cast the integer division would give 0.
    tone.seconds = static_cast<double>(kRecordingFrames) / kRecordingRate;
    tone.rise = 440.0;
    tone.loopStart = tags.loopStart;
    tone.loopLength = tags.loopLength;
    tone.wavLoopStart = tags.wavStart;
    tone.wavLoopLength = tags.wavLength;
    return mw::WriteTone(tone);
}

std::vector<float> DecodedRecording(const Bytes& music) {
    const std::string path = TempDir() + "/decoded";
    EXPECT_TRUE(WriteFile(path, music));
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> out;
    if (f != nullptr) {
        EXPECT_EQ(info.channels, 1);
        std::vector<float> block(4096);
        sf_count_t got;
        while ((got = sf_readf_float(f, block.data(), 4096)) > 0) {
            // In mono a frame is one float, so the frame count also bounds the copy: 11025 frames
            // arrive as 4096, 4096 and 2833.
            out.insert(out.end(), block.begin(), block.begin() + got);
        }
        sf_close(f);
    }
    unlink(path.c_str());
    return out;
}

Bytes SectionModule(mw::Format f) {
    return mw::Write(mw::MakeSectionFixture(), f);
}
Bytes SustainModule(mw::Format f) {
    return mw::Write(mw::MakeSustainFixture(), f);
}

Bytes TailEffectModule(mw::Format f, mw::Effect effect) {
    mw::Module m;
    m.title = "Tunvane Tail Effects";
    m.channels = 2;
    if (effect == mw::Effect::Retrigger) {
        m.samples.push_back(mw::MakeNoise("burst", 3000, 24000, 7)); // 360 ms at C-5
    } else {
        mw::Sample tone = mw::MakeSine("tone", 50, 1, 20000, true);
        // One cycle is 50 samples long, and 22050 / 50 = 441.
        tone.c5speed = 22050; // 441 Hz at C-5
        m.samples.push_back(tone);
    }
    int p0 = m.AddPattern(64);
    // Everything written through this reference is written before the second AddPattern, so
    // nothing relies on it staying valid while the pattern list grows.
    mw::Cell& c = m.patterns[p0].At(0, 0);
    c.note = mw::kNoteC5;
    c.instrument = 1;
    c.effect = effect;
    c.param = effect == mw::Effect::Retrigger ? 3 : 2;
    int p1 = m.AddPattern(64);
    m.orders = {p0, p1};
    return mw::Write(m, f);
}

// Takes the largest step of three renderings: one second from the start of order 0, one from order
// 1, and three seconds played from the beginning. The seeked ones include onsets as a jump meets
// them, the long one those met in normal play.
double OwnMaxStep(const Bytes& bytes) {
    double own = 0.0;
    for (int order : {0, 1}) {
        std::vector<float> ref = Reference(bytes, true, kFreq, true, order, 0);
        own = std::max(own, MaxStep(ref, 0, kFreq));
    }
    std::vector<float> ref = Reference(bytes, true, 3 * kFreq);
    return std::max(own, MaxStep(ref, 0, 3 * kFreq));
}

std::vector<float> Reference(const Bytes& bytes, bool loop, std::size_t frames, bool seek,
                             int order, int row) {
    std::ostringstream log;
    // libopenmpt's messages go into the local stream and stay out of the test output.
    openmpt::module m(bytes, log);
    musiclib::ApplyRenderSettings(m, loop);
    if (seek) {
        m.set_position_order_row(order, row);
    }
    std::vector<float> out(2 * frames, 0.0f);
    musiclib::ReadBlocks(m, static_cast<int>(kFreq), frames, out.data());
    return out;
}

bool WaitForSpare() {
    for (int i = 0; i < 1000 && !BASSMOD_TestSpareReady(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop ends on success or after 1000 sleeps of 5 ms, so the state is read once more to
    // tell which.
    return BASSMOD_TestSpareReady() != FALSE;
}

bool WaitForLanding() {
    BASSMOD_TestCounters c{};
    for (int i = 0; i < 5000; ++i) {
        BASSMOD_TestGetCounters(&c);
        if (!c.jumpPending) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Returns the result of the position call alone; a wait that runs out shows up in neither the
// return value nor a test failure.
BOOL SetPositionWithSpare(DWORD pos) {
    WaitForSpare();
    const BOOL ok = BASSMOD_MusicSetPosition(pos);
    WaitForLanding();
    return ok;
}

BOOL LoadBytes(const Bytes& bytes, DWORD flags) {
    return BASSMOD_MusicLoad(TRUE, bytes.data(), 0, static_cast<DWORD>(bytes.size()), flags);
}

std::vector<float> Pull(std::size_t frames) {
    // Filled with full-scale samples, so frames the render leaves unwritten stand out instead of
    // passing for silence.
    std::vector<float> out(2 * frames, 1.0f);
    BASSMOD_TestRender(out.data(), static_cast<DWORD>(frames));
    return out;
}

// Compares exactly, without a tolerance. Offsets and length count floats, so a whole stereo buffer
// is size() long, and at() throws when either vector is too short.
long long FirstDifference(const std::vector<float>& a, std::size_t aFrom,
                          const std::vector<float>& b, std::size_t bFrom, std::size_t floats) {
    for (std::size_t i = 0; i < floats; ++i) {
        if (a.at(aFrom + i) != b.at(bFrom + i)) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

double Rms(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    double sum = 0;
    std::size_t n = 0;
    // Frame bounds are doubled to cover both channels and cut off at the vector's end; n counts
    // the samples really read, so an empty range gives 0.
    for (std::size_t i = 2 * fromFrame; i < 2 * toFrame && i < v.size(); ++i) {
        sum += static_cast<double>(v[i]) * v[i];
        ++n;
    }
    return n != 0 ? std::sqrt(sum / n) : 0.0;
}

double MaxAbs(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    double m = 0;
    for (std::size_t i = 2 * fromFrame; i < 2 * toFrame && i < v.size(); ++i) {
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    }
    return m;
}

namespace {

// Lists each channel's change from the previous frame, left then right: frames (0, 0) and (0.5,
// 0.25) give 0.5 and 0.25. Frame 0 has no predecessor and is skipped; a later fromFrame is
// compared with the frame just before the range.
std::vector<double> Steps(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    std::vector<double> steps;
    for (std::size_t i = std::max<std::size_t>(fromFrame, 1); i < toFrame && 2 * i + 1 < v.size();
         ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            steps.push_back(std::fabs(static_cast<double>(v[2 * i + ch]) - v[2 * (i - 1) + ch]));
        }
    }
    return steps;
}

} // namespace

double MaxStep(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    std::vector<double> s = Steps(v, fromFrame, toFrame);
    return s.empty() ? 0.0 : *std::max_element(s.begin(), s.end());
}

double StepQuantile(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame,
                    double q) {
    std::vector<double> s = Steps(v, fromFrame, toFrame);
    if (s.empty()) {
        return 0.0;
    }
    // Truncates to an index: 35280 steps at q = 0.999 give k = 35243, leaving 36 steps at or above
    // the result. q must lie in 0 to 1 to stay inside the vector.
    auto k = static_cast<std::size_t>(q * static_cast<double>(s.size() - 1));
    // Puts the k-th smallest step in its place without sorting the rest.
    std::nth_element(s.begin(), s.begin() + static_cast<long>(k), s.end());
    return s[k];
}

std::size_t LongestQuietRun(const std::vector<float>& v, std::size_t fromFrame, float level) {
    std::size_t best = 0;
    std::size_t run = 0;
    for (std::size_t i = fromFrame; 2 * i + 1 < v.size(); ++i) {
        // Both channels must be below the level; one loud channel restarts the run.
        bool quiet = std::fabs(v[2 * i]) < level && std::fabs(v[2 * i + 1]) < level;
        run = quiet ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

double PitchHz(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    std::size_t crossings = 0;
    for (std::size_t i = fromFrame + 1; i < toFrame && 2 * i < v.size(); ++i) {
        if ((v[2 * i] < 0.0f) != (v[2 * (i - 1)] < 0.0f)) {
            ++crossings;
        }
    }
    // Two crossings make a cycle: 882 over 44100 frames give 441 Hz. The divisor is the requested
    // range, so toFrame must be above fromFrame and within the recording.
    return static_cast<double>(crossings) / 2.0 * kFreq / static_cast<double>(toFrame - fromFrame);
}

Bytes ReadBytes(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    // ch is an int so that a 0xFF byte stays distinct from EOF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        bytes.push_back(static_cast<std::uint8_t>(ch));
    }
    std::fclose(f);
    return bytes;
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports data that failed to flush.
    return std::fclose(f) == 0 && ok;
}

std::vector<float> ReadFloats(const std::string& path) {
    std::vector<float> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return v;
    }
    float buf[4096];
    std::size_t n = 0;
    // fread counts whole floats, so stray bytes at the end of the file are dropped.
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) {
        v.insert(v.end(), buf, buf + n);
    }
    std::fclose(f);
    return v;
}

std::string TempDir() {
    // Initialised on the first call, so later calls share the directory. mkdtemp fills in the X's
    // in place, hence the writable, terminated copy.
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr ? base : "/tmp") + "/tunvane-musiclib-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

std::vector<std::string> ThreadIds() {
    std::vector<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(task.path().filename());
    }
    return ids;
}

std::map<std::string, long> ThreadWakeUps() {
    std::map<std::string, long> wakeUps;
    std::error_code ec;
    // With ec a failed listing gives an empty map instead of an exception. A thread that ends
    // before its status file is opened is left out.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line; 24 is the
            // length of the prefix, and atol skips the blank after it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                wakeUps[task.path().filename()] = std::atol(line.c_str() + 24);
            }
        }
    }
    return wakeUps;
}

long WakeUpsSince(const std::map<std::string, long>& before,
                  const std::vector<std::string>& notOurs) {
    long sum = 0;
    for (const auto& [id, now] : ThreadWakeUps()) {
        if (std::find(notOurs.begin(), notOurs.end(), id) != notOurs.end()) {
            continue;
        }
        const auto then = before.find(id);
        // A thread missing from before counts from zero: A going from 10 to 14 and a new B at 3
        // add up to 7.
        sum += now - (then != before.end() ? then->second : 0);
    }
    return sum;
}

const char* FormatLabel(mw::Format f) {
    return mw::FormatName(f);
}

} // namespace tunvane::test
