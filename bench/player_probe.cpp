// The whole player, started by the framework's own start-up (AfxWinMain), with a probe that watches
// it from outside the program's code: the time of the main window's first paint, the CPU while it
// plays, its peak memory while it plays and jumps, and (in the counting build) the heap allocations
// of one readout tick. The music is opened through the real "Open UMX..." path with the framework's
// modal hook answering the file dialog.
//
//   player_probe startup           prints "paint_ns <monotonic ns> <width> <height>"
//   player_probe cpu FILE SECONDS  prints "cpu <s> wall <s>" over SECONDS of playback
//   player_probe memory FILE       prints "hwm_kib <peak resident KiB>"
//   player_probe play FILE         opens FILE and plays it until ended from outside
//   player_probe rest-none         comes up with no file and rests until ended from outside
//   player_probe rest-stopped FILE opens and plays FILE, Stop a second later, then rests
//   player_probe rest-paused FILE  the same with Pause
//   player_probe alloc FILE        prints "alloc total .. handler .. framework .. qt .. repaint .."
#include "afxtest.h"
#include "afxwin.h"
#include "playback/bassmod.h"
#include "res/resource.h"

#ifdef TUNVANE_BENCH_ALLOC
#include "alloc_counter.h"
#endif
#include "measure.h"
#include "probe.h"
#include "report.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::uint64_t gMainNs = 0; // when main began: the loader's share of start-up ends here

using bench::MonotonicNs;
using bench::PeakRssKib;

using bench::Pump;

CWnd* MainWnd() {
    return AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr;
}

void Click(int id) {
    MainWnd()->SendMessage(WM_COMMAND, MAKELONG(id, BN_CLICKED), 0);
}

bool OpenMusic(const std::string& path) {
    afxtest::SetModalHandler([path](const afxtest::ModalInfo& info) {
        if (info.kind == afxtest::ModalKind::FileDialog)
            afxtest::ChooseFile(info, path);
        else
            afxtest::Answer(info);
    });
    Click(IDC_OPEN);
    afxtest::SetModalHandler(nullptr);
    if (BASSMOD_MusicIsActive() != BASS_ACTIVE_PLAYING) {
        std::printf("error: the music did not start (%d)\n", BASSMOD_ErrorGetCode());
        return false;
    }
    return true;
}

#ifdef TUNVANE_BENCH_ALLOC
// One readout tick split by who allocates: the whole tick through the message map, the same
// dispatch with a timer the handler ignores (framework path), the label update through the
// framework, the same update straight on the QLabel (Qt alone), and the repaint that follows.
void MeasureAllocs() {
    CWnd* dlg = MainWnd();
    CWnd* pos = dlg->GetDlgItem(IDC_MUSIC_POS);
    auto* label = qobject_cast<QLabel*>(afxtest::Widget(pos));
    dlg->KillTimer(IDT_POSITION); // every tick counted here is one of ours
    std::vector<double> total, dispatch, update, qt, repaint;
    const char* texts[2] = {"Position: 1, Row: 2, Order: 3", "Position: 4, Row: 5, Order: 6"};
    const QString qtexts[2] = {QString::fromUtf8(texts[0]), QString::fromUtf8(texts[1])};
    for (int i = 0; i < 80; ++i) {
        Pump(15); // the music moves on, so the tick writes a new text
        total.push_back(
            double(bench::CountAllocs([&] { dlg->SendMessage(WM_TIMER, IDT_POSITION, 0); })));
        repaint.push_back(double(bench::CountAllocs([] { QCoreApplication::processEvents(); })));
        dispatch.push_back(
            double(bench::CountAllocs([&] { dlg->SendMessage(WM_TIMER, IDT_POSITION + 1, 0); })));
        update.push_back(double(bench::CountAllocs([&] { pos->SetWindowText(texts[i % 2]); })));
        // Each update posts its repaint and layout events; with them still pending the next
        // update's would be merged and not allocated, so each side starts from an empty queue.
        QCoreApplication::processEvents();
        qt.push_back(double(bench::CountAllocs([&] { label->setText(qtexts[(i + 1) % 2]); })));
        QCoreApplication::processEvents();
    }
    // The first ticks warm caches (fonts, layouts); count the steady state.
    auto steady = [](std::vector<double> v) {
        v.erase(v.begin(), v.begin() + 20);
        return bench::Median(v);
    };
    double t = steady(total), d = steady(dispatch), u = steady(update), q = steady(qt);
    double handler = t - d - u;
    std::printf("alloc total %.0f handler %.0f framework %.0f qt %.0f repaint %.0f dispatch %.0f "
                "update %.0f\n",
                t, handler < 0 ? 0 : handler, d + (u - q), q, steady(repaint), d, u);
}
#endif

class Probe : public bench::PlayerProbe {
public:
    using PlayerProbe::PlayerProbe;

protected:
    bool OpenMusic(const std::string& file) override { return ::OpenMusic(file); }
    void ClickSection(int index) override {
        static const int kSections[] = {IDC_AMBIENT, IDC_DEATH,        IDC_AMBIENT2,
                                        IDC_COMBAT,  IDC_CONVERSATION, IDC_OUTRO};
        Click(kSections[index]);
    }
    bool RunMode(const std::string& mode) override {
        if (mode == "play" || mode == "rest-none")
            return false; // plays on (or rests) until it is ended from outside
        if (mode == "rest-stopped" || mode == "rest-paused") {
            Pump(1000);
            Click(mode == "rest-stopped" ? IDC_STOP : IDC_PAUSE);
            return false;
        }
        if (mode == "alloc") {
#ifdef TUNVANE_BENCH_ALLOC
            Pump(500);
            MeasureAllocs();
#else
            std::printf("error: alloc needs the counting build\n");
#endif
        }
        return true;
    }
};

// The probe watches from the moment the framework has made the application object.
Probe* gProbe = nullptr;

void InstallProbe() {
    if (gProbe)
        qApp->installEventFilter(gProbe);
}
Q_COREAPP_STARTUP_FUNCTION(InstallProbe)

} // namespace

int main(int argc, char** argv) {
    gMainNs = MonotonicNs();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::string mode = argc > 1 ? argv[1] : "startup";
    std::string file = argc > 2 ? argv[2] : "";
    double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    Probe probe(mode, file, seconds, gMainNs);
    gProbe = &probe;
    // The program's own start-up, as its main runs it. The probe's arguments are not the
    // program's: it starts as with none, and the probe opens the file itself.
    return AfxWinMain(1, argv);
}
