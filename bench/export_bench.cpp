// CPU time of an export against `openmpt123 --render` writing the same music to a WAV file:
// a music's first section is the music openmpt123 renders (order 0 on, the same render
// settings: libopenmpt's defaults), and N loops of it are its --repeat N; both write 16-bit
// WAV at 44100 Hz without dither. Each side runs as a process of its
// own (this program again, with --one), its CPU time (every thread, user and system) taken
// from wait4; the pairs alternate which side goes first. The note gives our speed as a
// multiple of real time.
#include "busy.h"
#include "fixtures.h"
#include "report.h"

#include "modwriter/modwriter.h"
#include "playback/bassmodx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mw = tunvane::modwriter;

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
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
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

// The child's side: one export of section 0 to a WAV file, no fade.
int ExportOne(const char* file, const char* target, DWORD loops) {
    BASSMODX_EXPORT how{};
    how.order = 0;
    how.loops = loops;
    how.format = BASSMODX_FORMAT_WAV;
    DWORD h = BASSMODX_ExportStart(file, target, &how);
    if (h == 0)
        return 1;
    // As often as the command line asks: a tighter poll would bill this side for wake-ups
    // that the real export never makes.
    while (BASSMODX_ExportIsActive(h) == BASS_ACTIVE_PLAYING)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int err = BASSMODX_ExportGetError(h);
    BASSMODX_ExportFree(h);
    return err == BASS_OK ? 0 : 1;
}

// Pairs of our export (section 0, `loops` loops, no fade) and openmpt123 --render with
// --repeat `loops` on the same file, and the line they give.
void Row(const std::string& figure, const char* self, const std::string& dir,
         const std::string& file, DWORD loops) {
    BASSMODX_SECTIONINFO info;
    if (!BASSMODX_GetSections(file.c_str(), &info)) {
        std::printf("%-44s skipped: the music cannot be loaded\n", figure.c_str());
        return;
    }
    const BASSMODX_SECTION& s = info.sections[0];
    const double seconds = s.firstPass + (s.loops ? loops * s.loopLength : 0.0);
    const int pairs = int(EnvNumber("BENCH_PAIRS", 11));
    const std::vector<std::string> ours = {self, "--one", file, dir + "/ours.wav",
                                           std::to_string(loops)};
    const std::vector<std::string> theirs = {
        "openmpt123",          "--render",      "--quiet",    "--force",
        "--samplerate",        "44100",         "--channels", "2",
        "--no-float",          "--dither",      "0",          "--repeat",
        std::to_string(loops), "--output-type", "wav",        file};
    std::vector<double> mine, peer;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = CpuOf(ours);
            b = CpuOf(theirs);
        } else {
            b = CpuOf(theirs);
            a = CpuOf(ours);
        }
        if (a > 0 && b > 0) {
            mine.push_back(a * 1000);
            peer.push_back(b * 1000);
        }
    }
    char note[120];
    // CPU time, not wall time: on a busy machine the export runs below the other processes
    // and takes longer, which is its purpose; what it costs must not grow.
    std::snprintf(note, sizeof note, "%.1f s of music: %.0fx real time (openmpt123 %.0fx) CPU",
                  seconds, seconds / (bench::Median(mine) / 1000),
                  seconds / (bench::Median(peer) / 1000));
    bench::PairLine(figure, mine, "ms", "openmpt123 --render", peer, 1.10, bench::Goal::AtMost,
                    note);
}

bool Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--one")
        return ExportOne(argv[2], argv[3], DWORD(std::atoi(argv[4])));
    const std::string root = argc > 1 ? argv[1] : ".";
    if (std::system("command -v openmpt123 >/dev/null 2>&1") != 0) {
        std::printf("export figures: skipped, no openmpt123\n");
        return 0;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/tunvane-export-XXXXXX";
    const char* made = mkdtemp(dirTemplate.data());
    if (made == nullptr)
        return 1;
    const std::string dir = made;
    // The example's first section runs to the music's end: the loop rule follows all of it.
    bench::Music example = bench::Example(root);
    if (Save(dir + "/example.umx", example.bytes))
        Row("export CPU, " + example.name + ", to its end, WAV", argv[0], dir, dir + "/example.umx",
            0);
    // A music that loops to its start, written with the default two loops: the loop rule
    // follows a third of what is written.
    mw::Module looping = mw::MakeSectionFixture();
    looping.patterns[looping.orders.back()].At(15, 0).effect = mw::Effect::Jump;
    looping.patterns[looping.orders.back()].At(15, 0).param = 0;
    if (Save(dir + "/looping.it", mw::Write(looping, mw::Format::IT)))
        Row("export CPU, IT looping, 2 loops, WAV", argv[0], dir, dir + "/looping.it", 2);
    {
        // The same with every core busy: the export's thread runs at a lower priority there.
        bench::BusyMachine busy;
        Row("export CPU, " + example.name + ", every core busy", argv[0], dir, dir + "/example.umx",
            0);
        Row("export CPU, IT looping, 2 loops, every core busy", argv[0], dir, dir + "/looping.it",
            2);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
