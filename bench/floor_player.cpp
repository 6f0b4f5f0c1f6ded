// The floor: the player's job written straight on its stack, with neither the framework nor
// the music library. A Qt Widgets dialog with the same 22 controls at the same rectangles
// (dialog units converted by the same font measure), its output opened as the library opens
// it (a libpulse stream with the library's deep buffer, flushed and refilled at a jump, where
// a pulse server answers within two seconds; else SDL2 at 1024 frames), the file chosen
// through Qt's own file dialog, libopenmpt rendering in the output's callback with a fresh
// instance for every section jump, and a QLabel given the readout text ten times a second.
// The probe watches it as player_probe watches the player.
//
//   floor_player startup           prints "paint_ns <monotonic ns> <width> <height> main_ns <ns>"
//   floor_player cpu FILE SECONDS  prints "cpu <s> wall <s>" over SECONDS of playback
//   floor_player memory FILE       prints "hwm_kib <peak resident KiB>" after section jumps
#include "measure.h"
#include "probe.h"

#include "platform/musiclib/render_settings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <SDL.h>
#include <libopenmpt/libopenmpt.hpp>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::uint64_t gMainNs = 0;

// A libpulse stream as the library sets it up: float32 stereo at 44100 Hz, a deep buffer
// (PulseAudio: 240 ms target, 50 ms requests; PipeWire's pulse server: 300 ms, 50 ms),
// the server's interpolated timing, and at a jump the queue flushed and 50 ms written at once.
// The render function runs on the main loop's thread with the loop's lock held.
class PulseOut {
public:
    using Render = void (*)(void* user, float* out, std::size_t frames);

    ~PulseOut() { Close(); }

    bool Open(Render render, void* user, const char* name) {
        render_ = render, user_ = user;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tunvane floor");
        if (!context_ ||
            pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            Close();
            return false;
        }
        // At most two seconds for a server that does not answer, as the library waits.
        const std::uint64_t deadline = bench::MonotonicNs() + 2000000000u;
        bool ready = WaitFor(deadline, [this] {
            pa_context_state_t st = pa_context_get_state(context_);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            Close();
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        pa_operation* o = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* self) {
                auto* me = static_cast<PulseOut*>(self);
                me->pipewire_ = info && info->server_name &&
                                std::strstr(info->server_name, "PipeWire") != nullptr;
                me->infoDone_ = true;
            },
            this);
        if (o)
            pa_operation_unref(o);
        pa_threaded_mainloop_unlock(loop_);
        if (!WaitFor(deadline, [this] { return infoDone_.load(); })) {
            Close();
            return false;
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44100, 2};
        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new(context_, name, &spec, nullptr);
        if (stream_) {
            pa_stream_set_write_callback(stream_, &PulseOut::OnWrite, this);
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            attr.tlength = Bytes(pipewire_ ? 300 : 240);
            attr.prebuf = Bytes(kRefillMs);
            attr.minreq = Bytes(50);
            attr.fragsize = std::uint32_t(-1);
            auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING |
                                           PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
            if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        pa_threaded_mainloop_unlock(loop_);
        if (!stream_ || !WaitFor(deadline, [this] {
                return pa_stream_get_state(stream_) == PA_STREAM_READY;
            })) {
            Close();
            return false;
        }
        return true;
    }

    void Lock() { pa_threaded_mainloop_lock(loop_); }
    void Unlock() { pa_threaded_mainloop_unlock(loop_); }

    // The frames the listener has heard, from the server's interpolated clock.
    std::uint64_t HeardFrames() {
        pa_usec_t usec = 0;
        if (pa_stream_get_time(stream_, &usec) < 0)
            return 0;
        return usec * 44100 / 1000000;
    }

    // Under the lock: what is queued and not heard goes, and the new music follows at once.
    void Flush() {
        pa_operation* o = pa_stream_flush(stream_, nullptr, nullptr);
        if (o)
            pa_operation_unref(o);
        Write(std::size_t(Bytes(kRefillMs)));
    }

    bool Pipewire() const { return pipewire_; }

private:
    static constexpr int kRefillMs = 50;

    static std::uint32_t Bytes(int ms) { return std::uint32_t(44100 * ms / 1000) * 8; }

    template <typename Done> bool WaitFor(std::uint64_t deadline, Done done) {
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            bool ok = done();
            pa_threaded_mainloop_unlock(loop_);
            if (ok)
                return true;
            if (bench::MonotonicNs() >= deadline)
                return false;
            usleep(2000);
        }
    }

    void Write(std::size_t bytes) {
        void* data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
            return;
        bytes = bytes / 8 * 8;
        render_(user_, static_cast<float*>(data), bytes / 8);
        pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    static void OnWrite(pa_stream*, std::size_t bytes, void* self) {
        static_cast<PulseOut*>(self)->Write(bytes);
    }

    void Close() {
        if (loop_)
            pa_threaded_mainloop_stop(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    Render render_ = nullptr;
    void* user_ = nullptr;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> infoDone_{false};
    bool pipewire_ = false;
};

enum class Kind { Group, Radio, Check, Push, Label };

struct Control {
    Kind kind;
    const char* text;
    int x, y, cx, cy;
    bool wrap = false, sunken = false, disabled = false;
};

// The player's dialog, in dialog units, in its template's order.
const Control kControls[] = {
    {Kind::Group, "Music Track", 13, 7, 70, 79},
    {Kind::Radio, "Ambient", 18, 15, 58, 12, false, false, true},
    {Kind::Radio, "Ambient #2", 17, 37, 58, 12, false, false, true},
    {Kind::Radio, "Death", 18, 26, 58, 12, false, false, true},
    {Kind::Radio, "Combat", 17, 47, 58, 12, false, false, true},
    {Kind::Radio, "Conversation", 17, 58, 58, 12, false, false, true},
    {Kind::Radio, "Outro", 17, 71, 58, 11, false, false, true},
    {Kind::Label,
     "Tunvane version 1.1, (c) 2026 the Tunvane developers.\n"
     "Music: Tunvane's BASSMOD layer on libopenmpt, PulseAudio's client library and SDL2.",
     7, 105, 273, 21, true},
    {Kind::Label, "File:", 91, 13, 15, 8, true},
    {Kind::Label, "Not Opened", 108, 13, 172, 9},
    {Kind::Push, "Open UMX...", 93, 22, 50, 13},
    {Kind::Push, "Pause", 175, 23, 27, 13, false, false, true},
    {Kind::Push, "Play", 145, 23, 27, 13, false, false, true},
    {Kind::Push, "Stop", 204, 23, 27, 13, false, false, true},
    {Kind::Label, "Device:", 7, 95, 26, 9, true},
    {Kind::Label, "", 35, 95, 245, 10, false, true},
    {Kind::Label, "Music Info:", 87, 39, 187, 9, true},
    {Kind::Label, "Name:", 87, 49, 24, 8, true},
    {Kind::Label, "Not Opened", 113, 49, 161, 9},
    {Kind::Label, "MusPos:", 87, 59, 30, 9, true},
    {Kind::Label, "Not Opened", 118, 59, 158, 13},
    {Kind::Check, "Reset Notes", 221, 82, 53, 10},
};
enum Index { kAmbient = 1, kAmbient2, kDeath, kCombat, kConversation, kOutro, kFile = 9 };
enum Index2 { kOpen = 10, kPause, kPlay, kStop, kDevice = 15, kName = 18, kPos = 20, kReset };
// The orders follow the buttons from top to bottom.
const int kSectionOrder[] = {0, 2, 1, 3, 4, 5}; // Ambient, Ambient #2, Death, ...

int MulDivRound(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    return int((p >= 0 ? p + c / 2 : p - c / 2) / c);
}

class Player : public QDialog {
public:
    Player() {
        setWindowTitle(QStringLiteral("Tunvane"));
        QFont font(QStringLiteral("MS Sans Serif"));
        font.setPointSize(8);
        setFont(font);
        QFontMetrics metrics(font);
        int bx = (metrics.horizontalAdvance(
                      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                      26 +
                  1) /
                 2;
        int by = metrics.height();
        auto px = [&](int x, int y, int cx, int cy) {
            return QRect(MulDivRound(x, bx, 4), MulDivRound(y, by, 8), MulDivRound(cx, bx, 4),
                         MulDivRound(cy, by, 8));
        };
        setFixedSize(px(0, 0, 287, 133).size());
        auto* radios = new QButtonGroup(this);
        int i = 0;
        for (const Control& c : kControls) {
            QString text = QString::fromUtf8(c.text);
            QWidget* w = nullptr;
            switch (c.kind) {
            case Kind::Group:
                w = new QGroupBox(text, this);
                break;
            case Kind::Radio: {
                auto* r = new QRadioButton(text, this);
                radios->addButton(r);
                connect(r, &QRadioButton::clicked, this, [this, i] { Section(i - kAmbient); });
                w = r;
                break;
            }
            case Kind::Check:
                w = new QCheckBox(text, this);
                break;
            case Kind::Push: {
                auto* b = new QPushButton(text, this);
                b->setAutoDefault(false);
                w = b;
                break;
            }
            case Kind::Label: {
                auto* l = new QLabel(text, this);
                l->setTextFormat(Qt::PlainText);
                l->setWordWrap(c.wrap);
                l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                if (c.sunken)
                    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                w = l;
                break;
            }
            }
            w->setGeometry(px(c.x, c.y, c.cx, c.cy));
            w->setEnabled(!c.disabled);
            widgets_.push_back(w);
            ++i;
        }
        static_cast<QCheckBox*>(widgets_[kReset])->setChecked(true);
        connect(static_cast<QPushButton*>(widgets_[kOpen]), &QPushButton::clicked, this,
                [this] { Open(); });
        OpenAudio();
        timer_.setInterval(100);
        connect(&timer_, &QTimer::timeout, this, [this] { Readout(); });
        timer_.start();
    }

    ~Player() override {
        pulse_.reset();
        if (dev_)
            SDL_CloseAudioDevice(dev_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    QWidget* Widget(int index) const { return widgets_[size_t(index)]; }
    bool Playing() const { return playing_; }

private:
    void OpenAudio() {
        pulse_ = std::make_unique<PulseOut>();
        if (pulse_->Open(&Player::Render, this, "Tunvane floor")) {
            static_cast<QLabel*>(widgets_[kDevice])
                ->setText(pulse_->Pipewire() ? QStringLiteral("PipeWire")
                                             : QStringLiteral("PulseAudio"));
            return;
        }
        pulse_.reset();
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return;
        SDL_AudioSpec want{}, have{};
        want.freq = 44100;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &Player::Callback;
        want.userdata = this;
        dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        const char* name = SDL_GetAudioDeviceName(0, 0);
        static_cast<QLabel*>(widgets_[kDevice])
            ->setText(QString::fromUtf8(name ? name : "Default output"));
    }

    static void Callback(void* user, Uint8* stream, int len) {
        Render(user, reinterpret_cast<float*>(stream), std::size_t(len) / (2 * sizeof(float)));
    }

    static void Render(void* user, float* out, std::size_t frames) {
        auto* self = static_cast<Player*>(user);
        std::size_t got = 0;
        if (openmpt::module* m = self->module_.get()) {
            got = m->read_interleaved_stereo(44100, frames, out);
            self->Publish(*m);
        }
        for (std::size_t i = 2 * got; i < 2 * frames; ++i)
            out[i] = 0;
        self->written_ += frames;
    }

    // Where each row starts in the frames written, so that the readout can say the row heard
    // and its elapsed tenths as the player's position word does, moving with the time heard.
    struct RowMark {
        std::uint64_t start = 0;
        double length = 1;
        int order = 0, row = 0;
    };

    void Publish(openmpt::module& m) {
        int order = m.get_current_order(), row = m.get_current_row();
        if (order != order_ || row != row_) {
            order_ = order, row_ = row;
            double speed = m.get_current_speed(), tempo = m.get_current_tempo();
            std::lock_guard<std::mutex> lock(marksMutex_);
            marks_[marksNext_++ % marks_.size()] = {
                written_, tempo > 0 ? speed * 2.5 / tempo * 44100 : 1, order, row};
        }
    }

    std::uint32_t HeardPosition(std::uint64_t heard) {
        std::lock_guard<std::mutex> lock(marksMutex_);
        const RowMark *at = nullptr, *next = nullptr;
        for (std::size_t i = 0; i < std::min(marksNext_, marks_.size()); ++i) {
            next = at;
            at = &marks_[(marksNext_ - 1 - i) % marks_.size()];
            if (at->start <= heard)
                break;
        }
        if (!at)
            return 0;
        // The row's length as rendered where the next row is written already, else as its
        // speed and tempo say.
        const double length =
            next && next->start > at->start ? double(next->start - at->start) : at->length;
        const double into = heard > at->start ? double(heard - at->start) : 0;
        const int tenths = std::min(9, int(into / length * 10));
        return std::uint32_t(at->order) | std::uint32_t(at->row * 10 + tenths) << 16;
    }

    std::unique_ptr<openmpt::module> Fresh(int order) {
        auto m = std::make_unique<openmpt::module>(bytes_);
        tunvane::musiclib::ApplyRenderSettings(*m, true);
        if (order)
            m->set_position_order_row(order, 0);
        return m;
    }

    // The new instance goes in under the output's lock, and a deep buffer is flushed so
    // that it is heard at once; the old one is freed outside the lock.
    void Swap(std::unique_ptr<openmpt::module> next) {
        if (pulse_) {
            pulse_->Lock();
            module_.swap(next);
            order_ = row_ = -1;
            // What was queued and not heard is dropped: the new music is written from here.
            written_ = pulse_->HeardFrames();
            pulse_->Flush();
            pulse_->Unlock();
            return;
        }
        SDL_LockAudioDevice(dev_);
        module_.swap(next);
        order_ = row_ = -1;
        SDL_UnlockAudioDevice(dev_);
    }

    void Open() {
        QFileDialog dialog(this, QString(), QString(), QStringLiteral("UMX files (*.umx)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        QString path = dialog.selectedFiles().front();
        std::ifstream in(path.toStdString(), std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        std::unique_ptr<openmpt::module> m;
        try {
            m = Fresh(0);
        } catch (const std::exception&) {
            return;
        }
        static_cast<QLabel*>(widgets_[kFile])->setText(path);
        static_cast<QLabel*>(widgets_[kName])
            ->setText(QString::fromStdString(m->get_metadata("title")));
        Swap(std::move(m));
        if (!pulse_)
            SDL_PauseAudioDevice(dev_, 0);
        playing_ = true;
        for (int i = kAmbient; i <= kOutro; ++i)
            widgets_[size_t(i)]->setEnabled(true);
        static_cast<QRadioButton*>(widgets_[kAmbient])->setChecked(true);
        widgets_[kStop]->setEnabled(true);
        widgets_[kPause]->setEnabled(true);
    }

    void Section(int button) {
        if (bytes_.empty())
            return;
        Swap(Fresh(kSectionOrder[button]));
    }

    void Readout() {
        auto* label = static_cast<QLabel*>(widgets_[kPos]);
        if (!playing_) {
            label->setText(QStringLiteral("Not Opened"));
            return;
        }
        std::uint64_t heard = written_;
        if (pulse_) {
            pulse_->Lock();
            heard = pulse_->HeardFrames();
            pulse_->Unlock();
        }
        std::uint32_t pos = HeardPosition(heard);
        char text[64];
        std::snprintf(text, sizeof text, "Position: %i, Row: %i, Order: %i", int(pos),
                      int((pos >> 16) / 10), int(pos & 0xFFFF));
        label->setText(QString::fromUtf8(text));
    }

    std::vector<QWidget*> widgets_;
    QTimer timer_;
    std::unique_ptr<PulseOut> pulse_;
    SDL_AudioDeviceID dev_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<openmpt::module> module_;
    std::array<RowMark, 256> marks_{}; // under marksMutex_
    std::size_t marksNext_ = 0;        // under marksMutex_
    std::mutex marksMutex_;
    std::atomic<std::uint64_t> written_{0}; // frames rendered, written by the output's thread
    int order_ = -1, row_ = -1;             // the callback's own
    bool playing_ = false;
};

// Answers the file dialog as the player's probe does: go to the folder, type the name, Open.
void ChooseWhenShown(const std::string& file) {
    QTimer::singleShot(0, [file] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ChooseWhenShown(file);
            return;
        }
        QFileInfo path(QString::fromStdString(file));
        dialog->setDirectory(path.absolutePath());
        if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            edit->setFocus(Qt::OtherFocusReason);
            edit->setText(path.fileName());
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
        if (open && open->isEnabled())
            open->click();
        else
            QMetaObject::invokeMethod(dialog, "accept");
    });
}

class FloorProbe : public bench::PlayerProbe {
public:
    FloorProbe(Player& player, std::string mode, std::string file, double seconds,
               std::uint64_t mainNs)
        : PlayerProbe(std::move(mode), std::move(file), seconds, mainNs), player_(player) {}

protected:
    bool OpenMusic(const std::string& file) override {
        ChooseWhenShown(file);
        static_cast<QPushButton*>(player_.Widget(kOpen))->click();
        if (!player_.Playing()) {
            std::printf("error: the music did not start\n");
            return false;
        }
        return true;
    }
    void ClickSection(int index) override {
        static const int kButtons[] = {kAmbient, kDeath, kAmbient2, kCombat, kConversation, kOutro};
        static_cast<QRadioButton*>(player_.Widget(kButtons[index]))->click();
    }

private:
    Player& player_;
};

} // namespace

int main(int argc, char** argv) {
    gMainNs = bench::MonotonicNs();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::string mode = argc > 1 ? argv[1] : "startup";
    std::string file = argc > 2 ? argv[2] : "";
    double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tunvane"));
    Player* player = new Player;
    FloorProbe probe(*player, mode, file, seconds, gMainNs);
    app.installEventFilter(&probe);
    return player->exec();
}
