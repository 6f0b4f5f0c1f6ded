// What the start-up, CPU and memory figures watch in a player, the same for ours and for the
// floor: the first paint of a window, then the music opened through the player's own file
// dialog and played for a while, or its section buttons clicked. A player supplies how it
// opens the music and clicks a section; the probe does the rest.
#ifndef TUNVANE_BENCH_PROBE_H
#define TUNVANE_BENCH_PROBE_H

#include "measure.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace bench {

// The probe's own end: no destructors, no OnDestroy, just the numbers already printed.
[[noreturn]] inline void ProbeDone() {
    std::fflush(stdout);
    _exit(0);
}

// Lets the program run (its timers, the dialog's own loop work) for a while, sleeping in the
// event loop as the program's own loop would.
inline void Pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

class PlayerProbe : public QObject {
public:
    // mode: startup (the first paint), cpu (CPU over `seconds` of playing), memory (peak
    // RSS over section clicks), or one of the player's own (RunMode). mainNs: when main began.
    PlayerProbe(std::string mode, std::string file, double seconds, std::uint64_t mainNs)
        : mode_(std::move(mode)), file_(std::move(file)), seconds_(seconds), mainNs_(mainNs) {}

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
                        static_cast<unsigned long long>(mainNs_));
            ProbeDone();
        }
        QTimer::singleShot(0, [this] { Drive(); });
        return false;
    }

protected:
    // Opens `file` through the player's file dialog; false (with a line said) when the music
    // does not play.
    virtual bool OpenMusic(const std::string& file) = 0;
    // Clicks section button `index` (0..5, Ambient to Outro).
    virtual void ClickSection(int index) = 0;
    // A mode of this player's own; false to leave the music playing until it is ended from
    // outside. An unknown mode ends at once.
    virtual bool RunMode(const std::string& mode) {
        (void)mode;
        return true;
    }

private:
    void Drive() {
        // At rest with no file, the player stays as it came up.
        if (mode_ != "rest-none" && !OpenMusic(file_))
            ProbeDone();
        if (mode_ == "cpu") {
            Pump(1000);
            double c0 = ProcessCpuSeconds();
            std::uint64_t w0 = MonotonicNs();
            Pump(int(seconds_ * 1000));
            std::printf("cpu %.4f wall %.4f\n", ProcessCpuSeconds() - c0,
                        double(MonotonicNs() - w0) * 1e-9);
        } else if (mode_ == "memory") {
            Pump(3000);
            for (int i = 0; i < 24; ++i) {
                ClickSection(i % 6);
                Pump(150);
            }
            std::printf("hwm_kib %ld\n", PeakRssKib());
        } else if (!RunMode(mode_)) {
            return;
        }
        ProbeDone();
    }

    std::string mode_, file_;
    double seconds_;
    std::uint64_t mainNs_;
    bool painted_ = false;
};

} // namespace bench

#endif
