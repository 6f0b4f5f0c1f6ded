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
//   player_probe alloc FILE        prints "alloc total .. handler .. framework .. qt .. repaint .."
#include "afxtest.h"
#include "afxwin.h"
#include "playback/bassmod.h"
#include "res/resource.h"

#ifdef TUNVANE_BENCH_ALLOC
#include "alloc_counter.h"
#endif
#include "measure.h"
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

// The probe's own end: no destructors, no OnDestroy, just the numbers already printed.
[[noreturn]] void Done() {
    std::fflush(stdout);
    _exit(0);
}

// Lets the program run (its timers, the dialog's own loop work) for a while, sleeping in the
// event loop as the program's own loop would.
void Pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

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

class Probe : public QObject {
public:
    Probe(std::string mode, std::string file, double seconds)
        : mode_(std::move(mode)), file_(std::move(file)), seconds_(seconds) {}

    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() != QEvent::Paint || painted_)
            return false;
        auto* w = qobject_cast<QWidget*>(obj);
        if (!w || !w->isWindow())
            return false;
        painted_ = true;
        // From here on the filter would only add its own cost to every event.
        QTimer::singleShot(0, [this] { qApp->removeEventFilter(this); });
        if (mode_ == "startup") {
            std::printf("paint_ns %llu %d %d main_ns %llu\n",
                        static_cast<unsigned long long>(MonotonicNs()), w->width(), w->height(),
                        static_cast<unsigned long long>(gMainNs));
            Done();
        }
        QTimer::singleShot(0, [this] { Drive(); });
        return false;
    }

private:
    void Drive() {
        if (!OpenMusic(file_))
            Done();
        if (mode_ == "play")
            return; // plays on until it is ended from outside
        if (mode_ == "cpu") {
            Pump(1000);
            double c0 = bench::ProcessCpuSeconds();
            std::uint64_t w0 = MonotonicNs();
            Pump(int(seconds_ * 1000));
            std::printf("cpu %.4f wall %.4f\n", bench::ProcessCpuSeconds() - c0,
                        double(MonotonicNs() - w0) * 1e-9);
        } else if (mode_ == "memory") {
            Pump(3000);
            static const int kSections[] = {IDC_AMBIENT, IDC_DEATH,        IDC_AMBIENT2,
                                            IDC_COMBAT,  IDC_CONVERSATION, IDC_OUTRO};
            for (int i = 0; i < 24; ++i) {
                Click(kSections[i % 6]);
                Pump(150);
            }
            std::printf("hwm_kib %ld\n", PeakRssKib());
        } else if (mode_ == "alloc") {
#ifdef TUNVANE_BENCH_ALLOC
            Pump(500);
            MeasureAllocs();
#else
            std::printf("error: alloc needs the counting build\n");
#endif
        }
        Done();
    }

    std::string mode_, file_;
    double seconds_;
    bool painted_ = false;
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
    Probe probe(mode, file, seconds);
    gProbe = &probe;
    // The program's own start-up, as its main runs it.
    return AfxWinMain(argc, argv);
}
