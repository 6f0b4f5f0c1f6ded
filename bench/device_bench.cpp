// The library on a real SDL device (the dummy driver): how long a section jump takes to reach
// the output, and how far the position word is from the audio handed to the device.
#include "fixtures.h"
#include "measure.h"
#include "report.h"

#include "platform/musiclib/musiclib_testing.h"

#include <libopenmpt/libopenmpt.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kFreq = 44100;
constexpr DWORD kScaler = 100;

std::uint64_t NowNs() {
    return bench::MonotonicNs();
}

BASSMOD_TestCounters Counters() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Where each (order, row) starts in the music's own timeline, from libopenmpt alone.
class RowMap {
public:
    RowMap(const std::vector<std::uint8_t>& bytes, double seconds) {
        openmpt::module m(bytes);
        tunvane::musiclib::ApplyRenderSettings(m, true);
        std::vector<float> buf(2 * kStep);
        std::uint64_t frame = 0;
        std::pair<int, int> last{-1, -1};
        while (frame < std::uint64_t(seconds * kFreq)) {
            std::pair<int, int> now{m.get_current_order(), m.get_current_row()};
            if (now != last)
                starts_.push_back({now, frame});
            last = now;
            frame += m.read_interleaved_stereo(kFreq, kStep, buf.data());
        }
        starts_.push_back({{-1, -1}, frame});
    }

    // The frame the position word stands for, taking the occurrence nearest `near`; -1 if none.
    double Frame(DWORD pos, double nearFrame) const {
        int order = int(pos & 0xFFFF), hi = int(pos >> 16);
        int row = hi / int(kScaler);
        double frac = double(hi % int(kScaler)) / kScaler;
        double best = -1;
        for (size_t i = 0; i + 1 < starts_.size(); ++i) {
            if (starts_[i].first != std::pair{order, row})
                continue;
            double f = double(starts_[i].second) +
                       frac * double(starts_[i + 1].second - starts_[i].second);
            if (best < 0 || std::abs(f - nearFrame) < std::abs(best - nearFrame))
                best = f;
        }
        return best;
    }

private:
    static constexpr size_t kStep = 16;
    std::vector<std::pair<std::pair<int, int>, std::uint64_t>> starts_;
};

} // namespace

int main(int argc, char** argv) {
    const char* sourceDir = argc > 1 ? argv[1] : ".";
    const int jumps = argc > 2 ? std::atoi(argv[2]) : 30;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    bench::Music music = bench::Example(sourceDir);

    if (!BASSMOD_Init(-1, kFreq, 0)) {
        std::printf("device figures skipped: BASSMOD_Init failed (%d)\n", BASSMOD_ErrorGetCode());
        return 0;
    }
    if (!BASSMOD_MusicLoad(TRUE, music.bytes.data(), 0, DWORD(music.bytes.size()),
                           BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET)) {
        std::printf("device figures skipped: load failed (%d)\n", BASSMOD_ErrorGetCode());
        return 0;
    }
    BASSMOD_MusicSetPositionScaler(kScaler);

    // Position word against the audio the device is playing at the same moment. The dummy
    // driver plays each chunk during the wait after the callback that handed it over, so
    // the frame at the output is the chunk's start plus the time since that callback. A
    // watcher thread notes when each chunk arrives (to a fraction of a millisecond).
    const double sampleSeconds = 8;
    RowMap rows(music.bytes, sampleSeconds + 2);
    std::atomic<std::uint64_t> seenFrames{0}, seenAtNs{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load()) {
            std::uint64_t f = Counters().framesRendered;
            if (f != seenFrames.load()) {
                seenAtNs.store(NowNs());
                seenFrames.store(f);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    BASSMOD_MusicPlay();
    const std::uint64_t playFrame = Counters().playFrame;
    const double buffer = double(Counters().bufferFrames ? Counters().bufferFrames : 1024);
    std::vector<double> errors, signedErrors;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(1, 13);
    const std::uint64_t until = NowNs() + std::uint64_t(sampleSeconds * 1e9);
    while (NowNs() < until) {
        SleepMs(gap(rng));
        std::uint64_t before = seenFrames.load(), at = seenAtNs.load();
        std::uint64_t t = NowNs();
        DWORD pos = BASSMOD_MusicGetPosition();
        std::uint64_t after = Counters().framesRendered;
        if (before != after || before < playFrame + std::uint64_t(buffer))
            continue; // a chunk arrived in between: no single "same moment"
        double playing =
            double(before - playFrame) - buffer + std::min(buffer, double(t - at) * 1e-9 * kFreq);
        double f = rows.Frame(pos, playing);
        if (f >= 0) {
            errors.push_back(std::abs(playing - f));
            signedErrors.push_back(f - playing);
        }
    }
    watching = false;
    watcher.join();

    // Section jumps as the program makes them, each from a moment a while after the last.
    std::vector<double> lagFrames, lagCounted;
    for (int k = 0; k < jumps; ++k) {
        SleepMs(150 + gap(rng) * 7);
        std::uint64_t t0 = NowNs();
        BASSMOD_MusicStop();
        BASSMOD_MusicSetPosition(DWORD((k + 1) % 6));
        BASSMOD_MusicPlay();
        BASSMOD_TestCounters c = Counters();
        for (int i = 0; i < 1000 && c.currentStartFrame == UINT64_MAX; ++i) {
            SleepMs(1);
            c = Counters();
        }
        if (c.currentStartFrame == UINT64_MAX)
            continue;
        lagFrames.push_back(double(c.currentStartTimeNs - t0) * 1e-9 * kFreq);
        lagCounted.push_back(double(c.currentStartFrame - c.playFrame));
    }
    BASSMOD_MusicFree();
    BASSMOD_Free();

    char note[160];
    std::snprintf(note, sizeof note,
                  "p95 %.0f fr; device frames between Play and it: %.0f; one ratio per jump",
                  bench::Percentile(lagFrames, 0.95), bench::Median(lagCounted));
    bench::BoundLine("section jump to its first frame at device", lagFrames, "fr", "device buffer",
                     buffer, 1.0, note);
    std::snprintf(note, sizeof note,
                  "p95 %.0f fr, max %.0f fr, median signed %+.0f fr; one ratio per sample",
                  bench::Percentile(errors, 0.95), bench::Percentile(errors, 1.0),
                  bench::Median(signedErrors));
    bench::BoundLine("position word vs audio at the device", errors, "fr", "device buffer", buffer,
                     1.0, note);
    return 0;
}
