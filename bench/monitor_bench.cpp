// Section clicks on a real sound server, heard at its null sink's monitor: from the click
// to the first audio of the new section there, and how far the position word is from what
// the monitor plays. The music is written here: six sections, each a short burst at its
// first row and silence after it, so that the first sound after a click is the new section.
// The monitor is recorded by parec with every chunk's arrival time; a sample's time at the
// monitor is its chunk's arrival less the samples after it in the chunk (recorded, never
// computed from the library's own counters).
//
//   bench_monitor SERVER   (BENCH_CLICKS, BENCH_MONITOR: the source to record)
#include "measure.h"
#include "report.h"

#include "modwriter/modwriter.h"
#include "platform/musiclib/musiclib_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mw = tunvane::modwriter;

constexpr int kRate = 44100;
constexpr DWORD kScaler = 100;
constexpr int kSections = 6;
// One row at speed 6, tempo 125.
constexpr double kRowSeconds = 6 * 2.5 / 125;
// The first sound: above -40 dB.
constexpr double kHeard = 0.01;

// Each section: a 30 ms square burst at row 0, then silence for 64 rows.
std::vector<std::uint8_t> BurstMusic() {
    mw::Module m;
    m.title = "bursts";
    m.channels = 1;
    m.samples.push_back(mw::MakeSquare("burst", 20, 12, 20000, false));
    for (int s = 0; s < kSections; ++s) {
        int p = m.AddPattern();
        m.patterns[p].At(0, 0) = {mw::kNoteC5, 1, 64, mw::Effect::None, 0};
        m.orders.push_back(p);
    }
    return mw::Write(m, mw::Format::IT);
}

struct Chunk {
    std::uint64_t endFrame; // frames recorded once this chunk was in
    std::uint64_t ns;       // when it arrived
};

// parec on the monitor, its samples and chunk times kept.
class Recorder {
public:
    bool Start(const std::string& source) {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string device = "--device=" + source;
            execlp("parec", "parec", device.c_str(), "--raw", "--format=s16le", "--rate=44100",
                   "--channels=2", "--latency-msec=5", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        m_thread = std::thread([this] { Read(); });
        return m_pid > 0;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }

    // The frames recorded so far.
    std::uint64_t Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples.size() / 2;
    }

    // When frame `k` passed the monitor (its chunk's arrival less the frames after it); 0
    // when it was not recorded. `arrival`: when its chunk arrived, a bound from above.
    std::uint64_t TimeOf(std::uint64_t k, std::uint64_t* arrival) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Chunk& c : m_chunks)
            if (c.endFrame > k) {
                *arrival = c.ns;
                return c.ns - std::uint64_t(double(c.endFrame - 1 - k) * 1e9 / kRate);
            }
        return 0;
    }

    void Dump(const char* path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (FILE* f = std::fopen(path, "wb")) {
            std::fwrite(m_samples.data(), sizeof(std::int16_t), m_samples.size(), f);
            std::fclose(f);
        }
    }

    // The first frame from `from` on that is heard; UINT64_MAX when none is.
    std::uint64_t FirstHeard(std::uint64_t from) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::uint64_t k = from; 2 * k + 1 < m_samples.size(); ++k)
            if (std::abs(m_samples[2 * k]) > kHeard * 32768 ||
                std::abs(m_samples[2 * k + 1]) > kHeard * 32768)
                return k;
        return UINT64_MAX;
    }

private:
    void Read() {
        std::vector<char> buf(4096);
        std::vector<char> carry;
        for (;;) {
            ssize_t n = read(m_fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            std::uint64_t now = bench::MonotonicNs();
            carry.insert(carry.end(), buf.begin(), buf.begin() + n);
            std::size_t whole = carry.size() / 4 * 4;
            std::lock_guard<std::mutex> lock(m_mutex);
            for (std::size_t i = 0; i < whole; i += 2) {
                auto lo = static_cast<unsigned char>(carry[i]);
                auto hi = static_cast<unsigned char>(carry[i + 1]);
                m_samples.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
            }
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
            m_chunks.push_back({m_samples.size() / 2, now});
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::int16_t> m_samples;
    std::vector<Chunk> m_chunks;
};

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char** argv) {
    const std::string server = argc > 1 ? argv[1] : "pulse";
    const char* clicksEnv = std::getenv("BENCH_CLICKS");
    const int clicks = clicksEnv && *clicksEnv ? std::atoi(clicksEnv) : 20;
    const char* source = std::getenv("BENCH_MONITOR");
    const std::string figure = " (" + server + ")";

    // The recording starts first: PulseAudio's null sink takes a monitor that joins a deep
    // buffered stream late only after its current (long) block, and would record late.
    Recorder rec;
    if (!rec.Start(source && *source ? source : "tunvane_null.monitor")) {
        std::printf("%-44s skipped: parec did not start\n",
                    ("click to first audio at the monitor" + figure).c_str());
        return 0;
    }
    for (int i = 0; i < 500 && rec.Frames() == 0; ++i)
        SleepMs(10);
    std::vector<std::uint8_t> music = BurstMusic();
    if (!BASSMOD_Init(-1, kRate, 0) ||
        !BASSMOD_MusicLoad(TRUE, music.data(), 0, DWORD(music.size()),
                           BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET)) {
        std::printf("%-44s skipped: no output or music (error %d)\n",
                    ("click to first audio at the monitor" + figure).c_str(),
                    BASSMOD_ErrorGetCode());
        rec.Stop();
        return 0;
    }
    BASSMOD_MusicSetPositionScaler(kScaler);
    BASSMOD_MusicPlay();
    SleepMs(1000);

    std::vector<double> toAudio, toArrival, wordError, wordLead;
    for (int i = 0; i < clicks; ++i) {
        // Clicks at no fixed phase of the output's own period.
        SleepMs(350 + (i * 37) % 200);
        const std::uint64_t from = rec.Frames();
        const DWORD order = DWORD((i + 1) % kSections);
        const std::uint64_t clicked = bench::MonotonicNs();
        BASSMOD_MusicStop();
        BASSMOD_MusicSetPosition(order);
        BASSMOD_MusicPlay();
        // The position word, polled: when it first says row 1 of the new section.
        std::uint64_t rowOne = 0;
        const std::uint64_t until = clicked + 600000000u;
        while (bench::MonotonicNs() < until) {
            DWORD pos = BASSMOD_MusicGetPosition();
            if (!rowOne && (pos & 0xFFFF) == order && (pos >> 16) >= kScaler &&
                (pos >> 16) < 2 * kScaler)
                rowOne = bench::MonotonicNs();
            SleepMs(1);
        }
        // The burst was recorded (more than a chunk after the deadline): find where it begins.
        std::uint64_t heard = rec.FirstHeard(from);
        std::uint64_t arrival = 0;
        std::uint64_t heardNs = heard == UINT64_MAX ? 0 : rec.TimeOf(heard, &arrival);
        if (std::getenv("BENCH_MONITOR_TRACE"))
            std::fprintf(stderr, "click %d from %llu heard %llu at %+.1f ms\n", i,
                         (unsigned long long)from, (unsigned long long)heard,
                         (double(heardNs) - double(clicked)) * 1e-6);
        if (heardNs == 0 || arrival < clicked)
            continue;
        // A chunk's frames spread back from its arrival may reach before the click: the new
        // section was there within that chunk.
        heardNs = std::max(heardNs, clicked);
        toAudio.push_back(double(heardNs - clicked) * 1e-6);
        toArrival.push_back(double(arrival - clicked) * 1e-6);
        if (rowOne) {
            double late = (double(rowOne) - double(heardNs)) * 1e-6 - kRowSeconds * 1e3;
            wordError.push_back(std::fabs(late));
            wordLead.push_back(-late);
        }
    }
    rec.Stop();
    if (const char* trace = std::getenv("BENCH_MONITOR_TRACE"))
        rec.Dump(trace);
    BASSMOD_MusicFree();
    BASSMOD_Free();

    char note[160];
    std::snprintf(note, sizeof note,
                  "p95 %.1f ms (goal 50); its chunk's arrival: median %.1f, p95 %.1f ms; %zu of "
                  "%d clicks heard",
                  bench::Percentile(toAudio, 0.95), bench::Median(toArrival),
                  bench::Percentile(toArrival, 0.95), toAudio.size(), clicks);
    bench::BoundLine("click to first audio at the monitor" + figure, toAudio, "ms", "30 ms", 30,
                     1.0, note);
    std::snprintf(note, sizeof note,
                  "max %.1f ms, the word ahead by %.1f ms (median); row 1 in the word against "
                  "row 1 heard",
                  wordError.empty() ? 0.0 : *std::max_element(wordError.begin(), wordError.end()),
                  bench::Median(wordLead));
    bench::BoundLine("position word vs the monitor" + figure, wordError, "ms", "10 ms", 10, 1.0,
                     note);
    return 0;
}
