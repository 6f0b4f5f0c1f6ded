// CPU time of an export against `openmpt123 --render` writing the same music to a WAV file:
// the example's first section, which runs to the music's end, is exactly the music
// openmpt123 renders (order 0 to the end, the same render settings: libopenmpt's defaults),
// written by both as 16-bit WAV at 44100 Hz without dither. Each side runs as a process of its
// own (this program again, with --one), its CPU time (every thread, user and system) taken
// from wait4; the pairs alternate which side goes first. The note gives our speed as a
// multiple of real time.
#include "fixtures.h"
#include "report.h"

#include "playback/bassmodx.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double EnvNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// Runs argv and returns its CPU seconds; negative when it failed.
double CpuOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The child's side: one export of section 0 to a WAV file, no loops, no fade.
int ExportOne(const char* file, const char* target) {
    BASSMODX_EXPORT how{};
    how.order = 0;
    how.format = BASSMODX_FORMAT_WAV;
    DWORD h = BASSMODX_ExportStart(file, target, &how);
    if (h == 0)
        return 1;
    while (BASSMODX_ExportIsActive(h) == BASS_ACTIVE_PLAYING)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int err = BASSMODX_ExportGetError(h);
    BASSMODX_ExportFree(h);
    return err == BASS_OK ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--one")
        return ExportOne(argv[2], argv[3]);
    const std::string root = argc > 1 ? argv[1] : ".";
    if (std::system("command -v openmpt123 >/dev/null 2>&1") != 0) {
        std::printf("export figures: skipped, no openmpt123\n");
        return 0;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/tunvane-export-XXXXXX";
    const char* dir = mkdtemp(dirTemplate.data());
    if (dir == nullptr)
        return 1;
    bench::Music music = bench::Example(root);
    const std::string file = std::string(dir) + "/music.umx";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr)
            return 1;
        std::fwrite(music.bytes.data(), 1, music.bytes.size(), f);
        std::fclose(f);
    }
    BASSMODX_SECTIONINFO info;
    if (!BASSMODX_GetSections(file.c_str(), &info) || info.sections[0].loops) {
        std::printf("export figures: the example's first section does not run to its end\n");
        return 0;
    }
    const double seconds = info.sections[0].firstPass;
    const int pairs = int(EnvNumber("BENCH_PAIRS", 11));
    const std::vector<std::string> ours = {"/proc/self/exe", "--one", file,
                                           std::string(dir) + "/ours.wav"};
    std::vector<std::string> self = ours;
    self[0] = argv[0];
    const std::vector<std::string> theirs = {
        "openmpt123", "--render",   "--quiet",  "--force", "--samplerate",  "44100", "--channels",
        "2",          "--no-float", "--dither", "0",       "--output-type", "wav",   file};
    std::vector<double> mine, peer;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = CpuOf(self);
            b = CpuOf(theirs);
        } else {
            b = CpuOf(theirs);
            a = CpuOf(self);
        }
        if (a > 0 && b > 0) {
            mine.push_back(a * 1000);
            peer.push_back(b * 1000);
        }
    }
    char note[120];
    std::snprintf(note, sizeof note, "%.1f s of music: %.0fx real time (openmpt123 %.0fx)", seconds,
                  seconds / (bench::Median(mine) / 1000), seconds / (bench::Median(peer) / 1000));
    bench::PairLine("export CPU, " + music.name + " section 1, WAV", mine, "ms",
                    "openmpt123 --render", peer, 1.10, bench::Goal::AtMost, note);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
