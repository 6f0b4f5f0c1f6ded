// Drives the real music library as the window does, on this process's main thread (which
// stands for the UI thread), and times every call there: what a click costs the window
// while the sound server is healthy, gone or hung.
//
//   click_probe MUSIC
//
// Reads one command a line on stdin and answers each with one line on stdout:
//   init                "init ok|fail CODE ms T output pulse|sdl|manual|none"
//   load [posreset]     the music looped (with note reset when asked), the window's
//                       scaler, Play: "load ok|fail CODE"
//   clicks N GAP_MS     N section clicks GAP_MS apart, the orders 1..5, 0 in turn; the
//                       window's readout runs every 100 ms between them:
//                       "clicks N over10 K max_ms T median_ms M max_instances I max_old O
//                        max_tick_ms R last_order L pending P"  (P: a jump still waits)
//   randclicks N MIN_MS MAX_MS SEED
//                       N section clicks, each to a random order 0..5 after a random gap
//                       of MIN_MS..MAX_MS (seeded; SEED 0 takes one from the clock), the
//                       readout running between them: "randclicks N seed S max_ms T
//                       pending P work_ms W work_what H work_voices V least_queued_ms Q
//                       underflows U", the output thread's strain over the clicks
//                       (BASSMOD_TestOutputStrain), W its worst run of work, Q the least it had
//                       queued; the clicks' times (ms from the first) and orders go to stderr
//   strain              the output thread's strain since the last look: "strain work_ms W
//                       work_what H work_voices V least_queued_ms Q underflows U"
//   ticks MS            the readout alone for MS ms: "ticks max_ms T instances I active A"
//   section ORDER       one click: "section ORDER ms T"
//   pause | play | stop the transport buttons: "pause ms T ok B"
//   quit                stops, frees and ends
// Nothing here waits on the library: every wait is this program's own sleep between calls.
#include "platform/musiclib/musiclib_testing.h"
#include "playback/bassmod.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The window's position scaler (the readout shows tenths of a row).
constexpr DWORD kRowScaler = 10;
constexpr auto kTick = std::chrono::milliseconds(100);

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The section buttons' handler, call for call: the order in the low word, row 0.
double Click(unsigned order) {
    auto start = Clock::now();
    BASSMOD_MusicStop();
    BASSMOD_MusicSetPosition(order & 0xFFFF);
    BASSMOD_MusicPlay();
    return MsSince(start);
}

// The readout timer's handler, call for call.
double Tick() {
    auto start = Clock::now();
    if (BASSMOD_MusicIsActive())
        (void)BASSMOD_MusicGetPosition();
    return MsSince(start);
}

BASSMOD_TestCounters Counters() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c;
}

// The output thread's strain since the last look, as figures for an answer.
std::string Strain() {
    BASSMOD_TestOutputStrain st{};
    BASSMOD_TestTakeOutputStrain(&st);
    const double freq = std::max<double>(1, Counters().freq);
    char text[200];
    std::snprintf(
        text, sizeof text,
        "work_ms %.2f work_what %u work_voices %u least_queued_ms %.1f underflows %u",
        static_cast<double>(st.longestWorkNs) / 1e6, st.longestWorkWhat, st.longestWorkVoices,
        st.leastQueuedFrames < 0 ? -1.0 : static_cast<double>(st.leastQueuedFrames) * 1000 / freq,
        st.underflows);
    return text;
}

class CProbe {
public:
    explicit CProbe(std::string music) : m_music(std::move(music)) {}

    // Runs the readout until `until`, keeping the longest tick and the most instances.
    void TicksUntil(Clock::time_point until) {
        auto next = Clock::now();
        while (Clock::now() < until) {
            m_maxTick = std::max(m_maxTick, Tick());
            Note();
            next += kTick;
            std::this_thread::sleep_until(std::min(next, until));
        }
    }

    void Note() {
        BASSMOD_TestCounters c = Counters();
        m_maxInstances = std::max(m_maxInstances, c.instances);
        m_maxOld = std::max(m_maxOld, c.oldInstances);
    }

    void Reset() {
        m_maxTick = 0;
        m_maxInstances = 0;
        m_maxOld = 0;
    }

    std::string Run(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        char out[256];
        if (verb == "init") {
            auto start = Clock::now();
            BOOL ok = BASSMOD_Init(-1, 44100, 0);
            double ms = MsSince(start);
            const char* output = BASSMOD_TestOutputName();
            std::snprintf(out, sizeof out, "init %s %d ms %.1f output %s", ok ? "ok" : "fail",
                          BASSMOD_ErrorGetCode(), ms, output ? output : "none");
        } else if (verb == "load") {
            std::string mode;
            in >> mode;
            DWORD flags = BASS_MUSIC_LOOP | (mode == "posreset" ? BASS_MUSIC_POSRESET : 0);
            BASSMOD_MusicStop();
            BASSMOD_MusicFree();
            BOOL ok = BASSMOD_MusicLoad(FALSE, m_music.c_str(), 0, 0, flags);
            if (ok) {
                BASSMOD_MusicSetPositionScaler(kRowScaler);
                ok = BASSMOD_MusicPlay();
            }
            std::snprintf(out, sizeof out, "load %s %d", ok ? "ok" : "fail",
                          BASSMOD_ErrorGetCode());
        } else if (verb == "clicks") {
            int count = 0, gapMs = 0;
            in >> count >> gapMs;
            Reset();
            std::vector<double> times;
            unsigned order = 0;
            auto next = Clock::now();
            for (int i = 0; i < count; ++i) {
                order = static_cast<unsigned>((i + 1) % 6);
                times.push_back(Click(order));
                Note();
                next += std::chrono::milliseconds(gapMs);
                TicksUntil(next);
            }
            std::vector<double> sorted = times;
            std::sort(sorted.begin(), sorted.end());
            long over = std::count_if(times.begin(), times.end(), [](double t) { return t > 10; });
            std::snprintf(out, sizeof out,
                          "clicks %d over10 %ld max_ms %.2f median_ms %.2f max_instances %u "
                          "max_old %u max_tick_ms %.2f last_order %u pending %u",
                          count, over, sorted.empty() ? 0.0 : sorted.back(),
                          sorted.empty() ? 0.0 : sorted[sorted.size() / 2], m_maxInstances,
                          m_maxOld, m_maxTick, order, Counters().jumpPending);
        } else if (verb == "randclicks") {
            int count = 0, minMs = 0, maxMs = 0;
            unsigned long seed = 0;
            in >> count >> minMs >> maxMs >> seed;
            if (seed == 0) {
                seed = static_cast<unsigned long>(Clock::now().time_since_epoch().count()) %
                       1000000007UL;
            }
            std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
            std::uniform_int_distribution<int> gap(minMs, std::max(minMs, maxMs));
            std::uniform_int_distribution<int> section(0, 5);
            Reset();
            (void)Strain();
            double maxClick = 0;
            BASSMOD_TestOutputStrain worst{};
            worst.leastQueuedFrames = -1;
            const auto first = Clock::now();
            auto next = first;
            for (int i = 0; i < count; ++i) {
                const auto order = static_cast<unsigned>(section(random));
                const double at = MsSince(first);
                maxClick = std::max(maxClick, Click(order));
                Note();
                next += std::chrono::milliseconds(gap(random));
                TicksUntil(next);
                // What the output thread went through until the next click, beside the click.
                BASSMOD_TestOutputStrain st{};
                BASSMOD_TestTakeOutputStrain(&st);
                worst.longestWorkNs = std::max(worst.longestWorkNs, st.longestWorkNs);
                if (st.leastQueuedFrames >= 0 && (worst.leastQueuedFrames < 0 ||
                                                  st.leastQueuedFrames < worst.leastQueuedFrames)) {
                    worst.leastQueuedFrames = st.leastQueuedFrames;
                }
                worst.underflows += st.underflows;
                std::fprintf(stderr,
                             "click %d at_ms %.1f order %u work_ms %.2f what %u voices %u "
                             "least_queued %lld underflows %u\n",
                             i, at, order, static_cast<double>(st.longestWorkNs) / 1e6,
                             st.longestWorkWhat, st.longestWorkVoices,
                             static_cast<long long>(st.leastQueuedFrames), st.underflows);
            }
            const double freq = std::max<double>(1, Counters().freq);
            std::snprintf(out, sizeof out,
                          "randclicks %d seed %lu max_ms %.2f pending %u work_ms %.2f "
                          "least_queued_ms %.1f underflows %u",
                          count, seed, maxClick, Counters().jumpPending,
                          static_cast<double>(worst.longestWorkNs) / 1e6,
                          worst.leastQueuedFrames < 0
                              ? -1.0
                              : static_cast<double>(worst.leastQueuedFrames) * 1000 / freq,
                          worst.underflows);
        } else if (verb == "strain") {
            std::snprintf(out, sizeof out, "strain %s", Strain().c_str());
        } else if (verb == "ticks") {
            int ms = 0;
            in >> ms;
            Reset();
            TicksUntil(Clock::now() + std::chrono::milliseconds(ms));
            BASSMOD_TestCounters c = Counters();
            std::snprintf(out, sizeof out, "ticks max_ms %.2f instances %u active %u", m_maxTick,
                          c.instances, BASSMOD_MusicIsActive());
        } else if (verb == "section") {
            int order = 0;
            in >> order;
            double ms = Click(static_cast<unsigned>(order));
            std::snprintf(out, sizeof out, "section %d ms %.2f", order, ms);
        } else if (verb == "pause" || verb == "play" || verb == "stop") {
            auto start = Clock::now();
            BOOL ok = verb == "pause"  ? BASSMOD_MusicPause()
                      : verb == "play" ? BASSMOD_MusicPlay()
                                       : BASSMOD_MusicStop();
            double ms = MsSince(start);
            std::snprintf(out, sizeof out, "%s ms %.2f ok %d", verb.c_str(), ms, ok);
        } else {
            std::snprintf(out, sizeof out, "unknown %s", verb.c_str());
        }
        return out;
    }

private:
    std::string m_music;
    double m_maxTick = 0;
    unsigned m_maxInstances = 0;
    unsigned m_maxOld = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: click_probe MUSIC\n");
        return 2;
    }
    CProbe probe(argv[1]);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        std::cout << probe.Run(line) << std::endl;
    }
    BASSMOD_MusicStop();
    BASSMOD_MusicFree();
    BASSMOD_Free();
    return 0;
}
