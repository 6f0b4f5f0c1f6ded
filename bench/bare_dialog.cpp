// The start-up and memory reference: a bare Qt program showing an empty dialog of a given
// size on the same platform, watched by the same first-paint probe as the player.
//
//   bare_dialog startup W H   prints "paint_ns <monotonic ns> <width> <height>"
//   bare_dialog memory W H    prints "hwm_kib <peak resident KiB>" a while after the paint
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::uint64_t gMainNs = 0; // when main began: the loader's share of start-up ends here

std::uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

long PeakRssKib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::atol(line + 6);
    if (f)
        std::fclose(f);
    return kib;
}

class Probe : public QObject {
public:
    explicit Probe(std::string mode) : mode_(std::move(mode)) {}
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
            std::fflush(stdout);
            _exit(0);
        }
        QTimer::singleShot(1000, [] {
            std::printf("hwm_kib %ld\n", PeakRssKib());
            std::fflush(stdout);
            _exit(0);
        });
        return false;
    }

private:
    std::string mode_;
    bool painted_ = false;
};

} // namespace

int main(int argc, char** argv) {
    gMainNs = MonotonicNs();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string mode = argc > 1 ? argv[1] : "startup";
    int w = argc > 2 ? std::atoi(argv[2]) : 400, h = argc > 3 ? std::atoi(argv[3]) : 300;
    QApplication app(argc, argv);
    Probe probe(mode);
    app.installEventFilter(&probe);
    QDialog dlg;
    dlg.resize(w, h);
    return dlg.exec();
}
