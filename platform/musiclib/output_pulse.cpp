// The output on PulseAudio's client library: a playback stream on a threaded main loop,
// served by PulseAudio itself or by PipeWire's pulse server. The default wherever such a
// server answers.
//
// A deep buffer: the server asks for data a few times a second. A change the listener must
// hear at once (a jump, a stop, a pause, a play) is taken on the main loop's thread as soon
// as the UI thread wakes it (an eventfd, never the main loop's lock): what is queued and not
// yet heard is written over at once, from just past where the server reads. The splice stays
// continuous: the output keeps a copy of what it wrote, and the refill starts with that audio
// faded out under the new, at the same stream positions. A stop or a pause keeps the frames
// it writes over, and the Play that follows starts with them, faded in, so nothing is lost or
// repeated.
//
// Threads. Open, Close, SetMediaName and Quiesce take the main loop's lock on the UI
// thread; every other pa_* call runs on the main loop's thread, in its callbacks. The UI
// thread reads the heard position through a sequence lock, and asks for a restore through an
// atomic flag.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"
#include "position.h"

namespace tunvane::musiclib {
namespace {

constexpr const char* kAppName = "Tunvane";
constexpr const char* kIconName = "io.github.tunvane.Tunvane";

// The buffer, by measurement (on the pulse server of PipeWire a short request costs the server
// less than a long one; on PulseAudio a long one costs the process least).
struct BufferSettings {
    std::uint32_t targetMs;
    std::uint32_t requestMs;
};
constexpr BufferSettings kPulseAudioBuffer{240, 110};
constexpr BufferSettings kPipeWireBuffer{300, 50};
constexpr std::uint32_t kRefillMs = 50;    // written at once over what was queued
constexpr std::uint32_t kAheadMs = 10;     // a rewrite starts this far past the server's read
                                           // index, so that it lands before the server reads there
constexpr std::uint32_t kHistoryMs = 1000; // the copy of what was written, more than queued
constexpr std::uint64_t kRestoreLimitNs = 2'000'000'000;
constexpr pa_usec_t kLostTickUs = 100'000;

struct Sink {
    std::string name;
    std::string description;
};

// Which mixer frames a run of written stream frames holds: frames from streamStart on map to
// mixStart + offset, the offset never beyond mixLen (a halted mixer renders silence and stays).
struct Segment {
    std::int64_t streamStart = 0;
    std::uint64_t mixStart = 0;
    std::uint64_t mixLen = 0;
};

class PulseOutput final : public Output {
public:
    PulseOutput() noexcept = default;
    ~PulseOutput() override { Close(); }
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    const char* Name() const noexcept override { return "pulse"; }
    int Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept override;
    void Close() noexcept override;
    void Quiesce() noexcept override;
    void Run(bool run) noexcept override { (void)run; } // keeps writing: silence when halted
    // The main loop's thread always takes the commands, also while the server is gone.
    bool TryHoldMix() noexcept override { return false; }
    void ReleaseMix() noexcept override {}
    void Wake() noexcept override;
    void WakeAt(std::uint64_t ns) noexcept override {
        wakeAtNs_.store(ns, std::memory_order_release);
        Wake(); // the main loop sets its timer
    }
    bool Lost() noexcept override { return lost_.load(std::memory_order_acquire); }
    bool Restore() noexcept override;
    std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept override;
    std::uint32_t QueuedFrames() const noexcept override { return targetFrames_; }
    const char* Description(int device) noexcept override;
    void SetMediaName(const std::string& name) noexcept override;
    bool Deep() const noexcept override { return true; }
    bool SetVolume(float volume) noexcept override;

private:
    // ---- main loop's thread
    static void OnContextState(pa_context* c, void* self);
    static void OnStreamState(pa_stream* s, void* self);
    static void OnWrite(pa_stream* s, std::size_t bytes, void* self);
    static void OnLatency(pa_stream* s, void* self);
    static void OnWakeIo(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                         void* self);
    static void OnDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                           void* self);
    static void OnRestoreDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                                  void* self);
    static void OnLostTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                           void* self);
    static void OnWakeTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                            void* self);
    static void OnServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);

    bool Connect() noexcept;        // a new context, connecting
    bool MakeStream() noexcept;     // the stream on a ready context
    void DropConnection() noexcept; // stream and context go
    bool TakeCommands() noexcept;   // and acts on what they change: true when it refilled
    void Discard(bool wasRunning, bool running, bool swapped) noexcept;
    void Fill(std::uint32_t frames) noexcept;
    void Render(float* out, std::uint32_t frames) noexcept;
    void NoteWritten(std::uint64_t mixStart, std::uint64_t mixLen, std::uint32_t frames) noexcept;
    std::uint64_t MixFrameAt(std::int64_t streamFrame) const noexcept;
    std::int64_t ReadFrame() noexcept; // where the server reads the stream now (estimate)
    void PublishHeard() noexcept;
    void DropHeld() noexcept { heldLen_ = heldPos_ = 0; }
    void SetLost(bool lost) noexcept { lost_.store(lost, std::memory_order_release); }
    // While the output is gone the music moves on in silence at its pace, as it would be
    // heard, so that the readout goes on and the music is where it should be once it is back.
    void StartLostTick() noexcept;
    std::uint32_t Frames(std::uint32_t ms) const noexcept {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(freq_) * ms / 1000);
    }

    // ---- the stream's volume (main loop's thread): the server keeps it, the desktop may
    // change it, and a change reaches us as a sink-input event.
    const pa_cvolume* VolumeForNewStream(pa_cvolume* cv) noexcept;
    void WatchVolume() noexcept; // once the stream is ready
    void SendVolume() noexcept;  // the UI thread's wish, to the server
    void AskVolume() noexcept;
    static void OnSubscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                            void* self);
    static void OnSinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self);
    static void OnVolumeSet(pa_context* c, int success, void* self);

    // ---- set by Open, read anywhere
    Mixer* mixer_ = nullptr;
    std::uint32_t freq_ = 44100;
    std::uint32_t targetFrames_ = 0;
    std::uint32_t requestFrames_ = 0;
    std::uint32_t fadeFrames_ = 1;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    int wakeFd_ = -1;
    std::string sinkName_; // empty: the default
    std::vector<Sink> sinks_;
    std::string defaultDescription_;

    // ---- the main loop's (and the UI thread's under its lock)
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_io_event* wakeEvent_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    pa_time_event* restoreDeadline_ = nullptr;
    pa_time_event* lostTick_ = nullptr;
    pa_time_event* wakeTimer_ = nullptr; // WakeAt's
    std::uint64_t lostTickNs_ = 0;
    bool deadlinePassed_ = false;
    bool connecting_ = false;
    bool restoring_ = false; // a connect after a loss: the stream follows on its own
    bool serverInfoDone_ = false;
    bool sinksDone_ = false;
    std::string serverName_;
    std::string defaultSink_;
    std::string mediaName_ = kAppName;

    // ---- the main loop's thread alone
    std::vector<float> history_; // what was written, by stream frame modulo its size
    std::vector<float> held_;    // what a stop or pause wrote over, for the next Play
    std::vector<float> splice_;  // audio written over, that fades out under the refill
    std::vector<Segment> segments_;
    std::size_t segmentCount_ = 0;
    std::size_t segmentHead_ = 0;   // index of the newest
    std::int64_t written_ = 0;      // stream frames written (the write index, in frames)
    std::int64_t serverOffset_ = 0; // written_ less the server's own write index
    std::uint32_t spliceLen_ = 0;
    std::uint32_t splicePos_ = 0;
    std::uint32_t heldLen_ = 0;
    std::uint32_t heldPos_ = 0;
    std::uint64_t heldMixStart_ = 0;
    std::uint32_t fadeInLeft_ = 0; // a resume without held frames fades the mix in
    bool heldPlaying_ = false;
    bool rewrite_ = false; // the next write goes at written_, over what was queued there

    // ---- the volume: the main loop's thread alone, but for the wish
    pa_volume_t serverVolume_ = PA_VOLUME_INVALID; // as last sent or read
    int volumeSetsInFlight_ = 0;           // a read answered before they land is out of date
    bool volumeFirstRead_ = false;         // the read asked when the stream became ready
    std::atomic<bool> volumeWish_{false};  // the UI thread set a volume not sent yet
    std::atomic<bool> volumeKnown_{false}; // set or read once: a new stream starts with it

    // ---- published to the UI thread
    std::atomic<bool> lost_{true};
    std::atomic<bool> restoreWanted_{false};
    std::atomic<std::uint64_t> wakeAtNs_{0};
    std::atomic<std::uint32_t> heardSeq_{0};
    std::atomic<std::uint64_t> heardMix_{0};
    std::atomic<std::uint64_t> heardLimit_{0};
    std::atomic<std::uint64_t> heardNs_{0};
};

// ---- UI thread

int PulseOutput::Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept {
    mixer_ = mixer;
    freq_ = mixer->Freq();
    fadeFrames_ = std::max<std::uint32_t>(1, mixer->FadeFrames());
    try {
        history_.assign(2 * static_cast<std::size_t>(Frames(kHistoryMs)), 0.0f);
        held_.assign(history_.size(), 0.0f);
        splice_.assign(2 * static_cast<std::size_t>(fadeFrames_), 0.0f);
        segments_.assign(512, Segment{});
    } catch (const std::bad_alloc&) {
        return BASS_ERROR_MEM;
    }
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        return BASS_ERROR_DRIVER;
    }
    api_ = pa_threaded_mainloop_get_api(loop_);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0 || pa_threaded_mainloop_start(loop_) < 0) {
        Close();
        return BASS_ERROR_DRIVER;
    }
    pa_threaded_mainloop_lock(loop_);
    // One time limit for the whole open: a server that accepts and never answers.
    deadlinePassed_ = false;
    deadline_ = api_->time_new(api_, nullptr, &PulseOutput::OnDeadline, this);
    if (deadline_ != nullptr) {
        struct timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(limit.count()) * 1000);
        api_->time_restart(deadline_, &tv);
    }
    int result = BASS_ERROR_DRIVER;
    if (deadline_ != nullptr && Connect()) {
        while (connecting_ && !deadlinePassed_) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
            pa_operation* a = pa_context_get_server_info(context_, &OnServerInfo, this);
            pa_operation* b = pa_context_get_sink_info_list(context_, &OnSinkInfo, this);
            while ((!serverInfoDone_ || !sinksDone_) && !deadlinePassed_ && context_ != nullptr &&
                   pa_context_get_state(context_) == PA_CONTEXT_READY) {
                pa_threaded_mainloop_wait(loop_);
            }
            if (a != nullptr) {
                pa_operation_unref(a);
            }
            if (b != nullptr) {
                pa_operation_unref(b);
            }
            result = BASS_OK;
            if (!serverInfoDone_ || !sinksDone_) {
                result = BASS_ERROR_DRIVER;
            } else if (device >= 1 && static_cast<std::size_t>(device) > sinks_.size()) {
                result = BASS_ERROR_DEVICE;
            }
        }
    }
    if (result == BASS_OK) {
        sinkName_ = device >= 1 ? sinks_[static_cast<std::size_t>(device) - 1].name : "";
        for (const Sink& s : sinks_) {
            if (s.name == defaultSink_) {
                defaultDescription_ = s.description;
            }
        }
        if (defaultDescription_.empty()) {
            defaultDescription_ = !sinks_.empty() ? sinks_.front().description : serverName_;
        }
        const bool pipewire = serverName_.find("PipeWire") != std::string::npos;
        const BufferSettings b = pipewire ? kPipeWireBuffer : kPulseAudioBuffer;
        targetFrames_ = Frames(b.targetMs);
        requestFrames_ = Frames(b.requestMs);
        wakeEvent_ = api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::OnWakeIo, this);
        result = wakeEvent_ != nullptr && MakeStream() ? BASS_OK : BASS_ERROR_DRIVER;
        while (result == BASS_OK && Lost() && !deadlinePassed_ && stream_ != nullptr &&
               pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (Lost()) {
            result = BASS_ERROR_DRIVER;
        }
    }
    if (deadline_ != nullptr) {
        api_->time_free(deadline_);
        deadline_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    if (result != BASS_OK) {
        Close();
    }
    return result;
}

void PulseOutput::Close() noexcept {
    if (loop_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    DropConnection();
    if (wakeEvent_ != nullptr) {
        api_->io_free(wakeEvent_);
        wakeEvent_ = nullptr;
    }
    if (deadline_ != nullptr) {
        api_->time_free(deadline_);
        deadline_ = nullptr;
    }
    if (restoreDeadline_ != nullptr) {
        api_->time_free(restoreDeadline_);
        restoreDeadline_ = nullptr;
    }
    if (lostTick_ != nullptr) {
        api_->time_free(lostTick_);
        lostTick_ = nullptr;
    }
    if (wakeTimer_ != nullptr) {
        api_->time_free(wakeTimer_);
        wakeTimer_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    SetLost(true);
}

void PulseOutput::Quiesce() noexcept {
    if (loop_ != nullptr) {
        // The lock is held around every callback: once it is had, none runs, and the mixer's
        // shutdown flag keeps the later ones silent.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_unlock(loop_);
    }
}

void PulseOutput::Wake() noexcept {
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r; // a full counter still wakes the loop
    }
}

bool PulseOutput::Restore() noexcept {
    if (!Lost()) {
        return true;
    }
    restoreWanted_.store(true, std::memory_order_release);
    Wake();
    return false;
}

std::uint64_t PulseOutput::HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept {
    (void)floor; // held frames play after a Play and lie before it
    if (Lost()) {
        return rendered; // nothing is queued: what the mix renders is what would be heard
    }
    std::uint64_t mix = 0;
    std::uint64_t limit = 0;
    std::uint64_t ns = 0;
    // A sequence lock; every access sequentially consistent, so no fence is needed.
    for (int tries = 0; tries < 4; ++tries) {
        const std::uint32_t seq = heardSeq_.load();
        mix = heardMix_.load();
        limit = heardLimit_.load();
        ns = heardNs_.load();
        if ((seq & 1) == 0 && heardSeq_.load() == seq) {
            break;
        }
    }
    const std::uint64_t now = NowNs();
    if (limit > mix && now > ns) {
        const auto elapsed =
            static_cast<std::uint64_t>(static_cast<double>(now - ns) * 1e-9 * freq_);
        mix = std::min(mix + elapsed, limit);
    }
    return std::min(mix, rendered);
}

const char* PulseOutput::Description(int device) noexcept {
    if (device < -1) {
        return nullptr;
    }
    if (device <= 0) {
        return defaultDescription_.empty() ? nullptr : defaultDescription_.c_str();
    }
    if (static_cast<std::size_t>(device) > sinks_.size()) {
        return nullptr;
    }
    return sinks_[static_cast<std::size_t>(device) - 1].description.c_str();
}

void PulseOutput::SetMediaName(const std::string& name) noexcept {
    if (loop_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    try {
        mediaName_ = name.empty() ? kAppName : name;
    } catch (const std::bad_alloc&) {
    }
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        pa_proplist* p = pa_proplist_new();
        pa_proplist_sets(p, PA_PROP_MEDIA_NAME, mediaName_.c_str());
        pa_operation* o =
            pa_stream_proplist_update(stream_, PA_UPDATE_REPLACE, p, nullptr, nullptr);
        if (o != nullptr) {
            pa_operation_unref(o);
        }
        pa_proplist_free(p);
    }
    pa_threaded_mainloop_unlock(loop_);
}

// ---- main loop's thread

bool PulseOutput::Connect() noexcept {
    pa_proplist* p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, kAppName);
    pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, kIconName);
    pa_proplist_sets(p, PA_PROP_APPLICATION_ID, kIconName);
    pa_proplist_sets(p, PA_PROP_MEDIA_ROLE, "music");
    context_ = pa_context_new_with_proplist(api_, kAppName, p);
    pa_proplist_free(p);
    if (context_ == nullptr) {
        return false;
    }
    pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
    connecting_ = true;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        connecting_ = false;
        pa_context_unref(context_);
        context_ = nullptr;
        return false;
    }
    return true;
}

bool PulseOutput::MakeStream() noexcept {
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = freq_;
    spec.channels = 2;
    pa_proplist* p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_MEDIA_ROLE, "music");
    pa_proplist_sets(p, PA_PROP_MEDIA_NAME, mediaName_.c_str());
    pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, kIconName);
    stream_ = pa_stream_new_with_proplist(context_, mediaName_.c_str(), &spec, nullptr, p);
    pa_proplist_free(p);
    if (stream_ == nullptr) {
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::OnWrite, this);
    pa_stream_set_latency_update_callback(stream_, &PulseOutput::OnLatency, this);
    const std::uint32_t frameBytes = 2 * sizeof(float);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = targetFrames_ * frameBytes;
    attr.prebuf = Frames(kRefillMs) * frameBytes; // a refill is enough to start again
    attr.minreq = requestFrames_ * frameBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
    written_ = 0;
    serverOffset_ = 0;
    segmentCount_ = 0;
    spliceLen_ = splicePos_ = 0;
    fadeInLeft_ = 0;
    pa_cvolume volume;
    if (pa_stream_connect_playback(stream_, sinkName_.empty() ? nullptr : sinkName_.c_str(), &attr,
                                   flags, VolumeForNewStream(&volume), nullptr) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return false;
    }
    return true;
}

void PulseOutput::DropConnection() noexcept {
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    connecting_ = false;
    SetLost(true);
}

void PulseOutput::OnContextState(pa_context* c, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        self->connecting_ = false;
        if (self->restoring_) {
            self->restoring_ = false;
            if (!self->MakeStream()) {
                self->DropConnection();
            }
        }
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->connecting_ = false;
        self->SetLost(true);
        if (self->restoring_ && self->restoreDeadline_ != nullptr) {
            // Refused at once (no server on the socket): the next restore may try again
            // without waiting out the limit, which is there for a server that does not answer.
            self->api_->time_free(self->restoreDeadline_);
            self->restoreDeadline_ = nullptr;
            self->restoring_ = false;
        }
        self->StartLostTick();
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnStreamState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        self->SetLost(false);
        self->WatchVolume();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        self->SetLost(true);
        self->StartLostTick();
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnServerInfo(pa_context* c, const pa_server_info* info, void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    try {
        if (info != nullptr) {
            self->serverName_ = info->server_name != nullptr ? info->server_name : "";
            self->defaultSink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
        }
    } catch (const std::bad_alloc&) {
    }
    self->serverInfoDone_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    if (eol != 0 || info == nullptr) {
        self->sinksDone_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
        return;
    }
    try {
        self->sinks_.push_back(Sink{info->name != nullptr ? info->name : "",
                                    info->description != nullptr ? info->description : ""});
    } catch (const std::bad_alloc&) {
    }
}

void PulseOutput::OnDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                             void* user) {
    (void)api;
    (void)e;
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    self->deadlinePassed_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnRestoreDeadline(pa_mainloop_api* api, pa_time_event* e,
                                    const struct timeval* tv, void* user) {
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    api->time_free(e);
    self->restoreDeadline_ = nullptr;
    if (self->Lost()) {
        self->DropConnection(); // the server does not answer: the next restore tries again
        self->restoring_ = false;
    }
}

void PulseOutput::StartLostTick() noexcept {
    if (lostTick_ != nullptr || api_ == nullptr || mixer_ == nullptr) {
        return;
    }
    struct timeval tv;
    pa_gettimeofday(&tv);
    lostTickNs_ = NowNs();
    pa_timeval_add(&tv, kLostTickUs);
    lostTick_ = api_->time_new(api_, &tv, &PulseOutput::OnLostTick, this);
}

void PulseOutput::OnLostTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                             void* user) {
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    if (!self->Lost()) {
        api->time_free(e);
        self->lostTick_ = nullptr;
        return;
    }
    self->TakeCommands();
    const std::uint64_t now = NowNs();
    std::uint64_t frames = (now - self->lostTickNs_) * self->freq_ / 1'000'000'000u;
    frames = std::min<std::uint64_t>(frames, self->freq_); // a stalled loop does not race ahead
    self->lostTickNs_ += frames * 1'000'000'000u / self->freq_;
    if (now - self->lostTickNs_ > 1'000'000'000u) {
        self->lostTickNs_ = now;
    }
    if (self->mixer_->Running()) {
        float scratch[2 * 256];
        for (std::uint64_t done = 0; done < frames; done += 256) {
            self->mixer_->Mix(
                scratch, static_cast<std::uint32_t>(std::min<std::uint64_t>(256, frames - done)),
                false);
        }
    }
    struct timeval next;
    pa_gettimeofday(&next);
    pa_timeval_add(&next, kLostTickUs);
    api->time_restart(e, &next);
}

void PulseOutput::OnWakeIo(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                           void* user) {
    (void)e;
    (void)f;
    auto* self = static_cast<PulseOutput*>(user);
    std::uint64_t count = 0;
    ssize_t r = ::read(fd, &count, sizeof count);
    (void)r;
    if (self->restoreWanted_.exchange(false, std::memory_order_acq_rel) && self->Lost() &&
        self->restoreDeadline_ == nullptr) {
        self->DropConnection();
        self->restoring_ = self->Connect();
        if (self->restoring_) {
            struct timeval tv;
            pa_timeval_add(pa_gettimeofday(&tv), kRestoreLimitNs / 1000);
            self->restoreDeadline_ = api->time_new(api, &tv, &PulseOutput::OnRestoreDeadline, self);
        }
    }
    self->SendVolume();
    self->TakeCommands();
    if (const std::uint64_t at = self->wakeAtNs_.exchange(0, std::memory_order_acq_rel)) {
        const std::uint64_t now = NowNs();
        struct timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), at > now ? (at - now) / 1000 : 0);
        if (self->wakeTimer_ == nullptr) {
            self->wakeTimer_ = api->time_new(api, &tv, &PulseOutput::OnWakeTimer, self);
        } else {
            api->time_restart(self->wakeTimer_, &tv);
        }
    }
}

void PulseOutput::OnWakeTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                              void* user) {
    (void)api;
    (void)e;
    (void)tv;
    static_cast<PulseOutput*>(user)->TakeCommands();
}

void PulseOutput::OnWrite(pa_stream* s, std::size_t bytes, void* user) {
    (void)s;
    auto* self = static_cast<PulseOutput*>(user);
    if (self->TakeCommands()) {
        return; // refilled: the server asks again for what it lacks
    }
    const auto frames = static_cast<std::uint32_t>(bytes / (2 * sizeof(float)));
    self->Fill(frames);
    self->PublishHeard();
}

void PulseOutput::OnLatency(pa_stream* s, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (ti != nullptr && ti->write_index_corrupt == 0) {
        self->serverOffset_ =
            self->written_ - static_cast<std::int64_t>(ti->write_index / (2 * sizeof(float)));
    }
    self->PublishHeard();
}

bool PulseOutput::TakeCommands() noexcept {
    const bool wasRunning = mixer_->Running();
    const std::uint32_t serialBefore = mixer_->CurrentSerial();
    mixer_->TakeCommands();
    const bool running = mixer_->Running();
    const bool swapped = mixer_->CurrentSerial() != serialBefore;
    if (stream_ == nullptr || Lost()) {
        // Nothing is queued, nothing heard: the mix moves on by a fade, so that what fades
        // out goes back, and nothing waits for the server.
        DropHeld();
        if (wasRunning != running || swapped) {
            float scratch[2 * 256];
            for (std::uint32_t done = 0; done < fadeFrames_; done += 256) {
                mixer_->Mix(scratch, 256, false);
            }
        }
        return false;
    }
    if (!wasRunning && !running) {
        if (swapped) {
            DropHeld(); // a new position: the held frames are not its own
        }
        return false;
    }
    if (wasRunning && running && !swapped) {
        return false; // nothing the listener would hear changed
    }
    Discard(wasRunning, running, swapped);
    PublishHeard();
    return true;
}

std::int64_t PulseOutput::ReadFrame() noexcept {
    // The server's read index at its last timing report, moved on by the time since: where a
    // rewrite may start.
    const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
    if (ti == nullptr || ti->read_index_corrupt != 0) {
        return written_;
    }
    struct timeval now;
    pa_gettimeofday(&now);
    const pa_usec_t since = ti->playing != 0 ? pa_timeval_diff(&now, &ti->timestamp) : 0;
    const auto read = static_cast<std::int64_t>(ti->read_index / (2 * sizeof(float))) +
                      static_cast<std::int64_t>(since * freq_ / 1000000);
    return read + serverOffset_;
}

void PulseOutput::Discard(bool wasRunning, bool running, bool swapped) noexcept {
    const std::int64_t historyFrames = static_cast<std::int64_t>(history_.size() / 2);
    std::int64_t read =
        std::clamp(ReadFrame() + static_cast<std::int64_t>(Frames(kAheadMs)),
                   std::max<std::int64_t>(0, written_ - historyFrames + 1), written_);
    // The copy that fades out under the refill.
    spliceLen_ = static_cast<std::uint32_t>(std::min<std::int64_t>(fadeFrames_, written_ - read));
    splicePos_ = 0;
    for (std::uint32_t i = 0; i < spliceLen_; ++i) {
        const std::size_t at = static_cast<std::size_t>((read + i) % historyFrames);
        splice_[2 * i] = history_[2 * at];
        splice_[2 * i + 1] = history_[2 * at + 1];
    }
    const std::int64_t keepFrom = read + spliceLen_;
    if (wasRunning && !running && !swapped) {
        // A stop or pause: what was not heard waits for the next Play.
        heldLen_ = static_cast<std::uint32_t>(written_ - keepFrom);
        heldPos_ = 0;
        heldMixStart_ = MixFrameAt(keepFrom);
        for (std::uint32_t i = 0; i < heldLen_; ++i) {
            const std::size_t at = static_cast<std::size_t>((keepFrom + i) % historyFrames);
            held_[2 * i] = history_[2 * at];
            held_[2 * i + 1] = history_[2 * at + 1];
        }
    } else if (!wasRunning && running && !swapped) {
        // A Play after a stop or pause: the held frames first, faded in; without them the mix
        // itself fades in, unless it starts fresh.
        heldPlaying_ = heldLen_ > 0;
        fadeInLeft_ = heldPlaying_ || mixer_->CurrentStarted() ? fadeFrames_ : 0;
    } else {
        DropHeld();
        heldPlaying_ = false;
        fadeInLeft_ = 0;
    }
    // The refill goes over what was queued from `read` on, at the same stream positions as the
    // copy that fades out under it: the splice stays aligned even where the server has read
    // further than estimated. What was queued past the refill is written over next.
    rewrite_ = written_ != read;
    written_ = read;
    // The server's clock of what is heard may have paused (nothing played before a Play, or a
    // stop's silence): it is asked anew, not interpolated from an old report.
    if (pa_operation* o = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
        pa_operation_unref(o);
    }
    while (segmentCount_ > 0 && segments_[segmentHead_].streamStart >= read) {
        segmentHead_ = (segmentHead_ + segments_.size() - 1) % segments_.size();
        --segmentCount_;
    }
    if (segmentCount_ > 0) {
        Segment& last = segments_[segmentHead_];
        last.mixLen = std::min<std::uint64_t>(last.mixLen,
                                              static_cast<std::uint64_t>(read - last.streamStart));
    }
    Fill(Frames(kRefillMs));
}

void PulseOutput::Fill(std::uint32_t frames) noexcept {
    while (frames > 0 && stream_ != nullptr) {
        void* data = nullptr;
        std::size_t bytes = static_cast<std::size_t>(frames) * 2 * sizeof(float);
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr ||
            bytes < 2 * sizeof(float)) {
            return;
        }
        const auto n = static_cast<std::uint32_t>(bytes / (2 * sizeof(float)));
        Render(static_cast<float*>(data), n);
        const std::int64_t at = (written_ - static_cast<std::int64_t>(n) - serverOffset_) *
                                static_cast<std::int64_t>(2 * sizeof(float));
        const bool rewrite = rewrite_;
        rewrite_ = false;
        if (pa_stream_write(stream_, data, static_cast<std::size_t>(n) * 2 * sizeof(float), nullptr,
                            rewrite ? at : 0, rewrite ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
            return;
        }
        frames -= std::min(frames, n);
    }
}

void PulseOutput::Render(float* out, std::uint32_t frames) noexcept {
    std::uint32_t off = 0;
    while (off < frames) {
        float* dst = out + 2 * off;
        std::uint32_t n = frames - off;
        std::uint64_t mixStart = 0;
        std::uint64_t mixLen = 0;
        if (heldPlaying_ && heldPos_ < heldLen_) {
            n = std::min(n, heldLen_ - heldPos_);
            std::memcpy(dst, held_.data() + 2 * heldPos_, sizeof(float) * 2 * n);
            mixStart = heldMixStart_ + heldPos_;
            mixLen = n;
            heldPos_ += n;
            if (heldPos_ == heldLen_) {
                heldPlaying_ = false;
                DropHeld();
            }
        } else {
            heldPlaying_ = false;
            mixStart = mixer_->FramesRendered();
            mixer_->Mix(dst, n, false);
            mixLen = mixer_->FramesRendered() - mixStart;
        }
        for (std::uint32_t i = 0; i < n && fadeInLeft_ > 0; ++i, --fadeInLeft_) {
            const float g =
                1.0f - static_cast<float>(fadeInLeft_) / static_cast<float>(fadeFrames_);
            dst[2 * i] *= g;
            dst[2 * i + 1] *= g;
        }
        for (std::uint32_t i = 0; i < n && splicePos_ < spliceLen_; ++i, ++splicePos_) {
            const float g =
                1.0f - static_cast<float>(splicePos_ + 1) / static_cast<float>(spliceLen_ + 1);
            dst[2 * i] += splice_[2 * splicePos_] * g;
            dst[2 * i + 1] += splice_[2 * splicePos_ + 1] * g;
        }
        const std::int64_t historyFrames = static_cast<std::int64_t>(history_.size() / 2);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>((written_ + i) % historyFrames);
            history_[2 * at] = dst[2 * i];
            history_[2 * at + 1] = dst[2 * i + 1];
        }
        NoteWritten(mixStart, mixLen, n);
        off += n;
    }
}

void PulseOutput::NoteWritten(std::uint64_t mixStart, std::uint64_t mixLen,
                              std::uint32_t frames) noexcept {
    if (segmentCount_ > 0) {
        Segment& last = segments_[segmentHead_];
        const auto len = static_cast<std::uint64_t>(written_ - last.streamStart);
        if (last.mixLen == len && last.mixStart + last.mixLen == mixStart) {
            last.mixLen += mixLen; // goes straight on (or stays, halted)
            written_ += frames;
            return;
        }
        if (mixLen == 0 && last.mixStart + last.mixLen == mixStart) {
            written_ += frames; // silence after it: the position stays where it ended
            return;
        }
    }
    segmentHead_ = (segmentHead_ + 1) % segments_.size();
    segmentCount_ = std::min(segmentCount_ + 1, segments_.size());
    segments_[segmentHead_] = Segment{written_, mixStart, mixLen};
    written_ += frames;
}

std::uint64_t PulseOutput::MixFrameAt(std::int64_t streamFrame) const noexcept {
    std::size_t i = segmentHead_;
    for (std::size_t k = 0; k < segmentCount_; ++k) {
        const Segment& s = segments_[i];
        if (s.streamStart <= streamFrame || k + 1 == segmentCount_) {
            const std::int64_t offset = std::max<std::int64_t>(0, streamFrame - s.streamStart);
            return s.mixStart +
                   std::min<std::uint64_t>(s.mixLen, static_cast<std::uint64_t>(offset));
        }
        i = (i + segments_.size() - 1) % segments_.size();
    }
    return mixer_->FramesRendered();
}

void PulseOutput::PublishHeard() noexcept {
    if (stream_ == nullptr || Lost()) {
        return;
    }
    pa_usec_t t = 0;
    if (pa_stream_get_time(stream_, &t) < 0) {
        return;
    }
    const std::int64_t heard = static_cast<std::int64_t>(t * freq_ / 1000000) + serverOffset_;
    const std::uint64_t mix = MixFrameAt(std::min(heard, written_));
    // Where the run of frames it lies in ends: the position moves on up to there.
    std::uint64_t limit = mix;
    if (segmentCount_ > 0) {
        std::size_t i = segmentHead_;
        for (std::size_t k = 0; k < segmentCount_; ++k) {
            const Segment& s = segments_[i];
            if (s.streamStart <= heard || k + 1 == segmentCount_) {
                limit = std::max(mix, s.mixStart + s.mixLen);
                break;
            }
            i = (i + segments_.size() - 1) % segments_.size();
        }
    }
    const std::uint32_t seq = heardSeq_.load();
    heardSeq_.store(seq + 1);
    heardMix_.store(mix);
    heardLimit_.store(limit);
    heardNs_.store(NowNs());
    heardSeq_.store(seq + 2);
}

// ---- the stream's volume

bool PulseOutput::SetVolume(float volume) noexcept {
    NoteVolume(volume);
    volumeKnown_.store(true, std::memory_order_release);
    volumeWish_.store(true, std::memory_order_release);
    Wake();
    return !Lost();
}

const pa_cvolume* PulseOutput::VolumeForNewStream(pa_cvolume* cv) noexcept {
    volumeSetsInFlight_ = 0; // a new context: the old one's answers never come
    if (!volumeKnown_.load(std::memory_order_acquire)) {
        return nullptr; // the server's own choice (the volume it restores for Tunvane)
    }
    volumeWish_.store(false); // taken now, before the volume is read
    serverVolume_ = pa_sw_volume_from_linear(Volume());
    return pa_cvolume_set(cv, 2, serverVolume_);
}

void PulseOutput::WatchVolume() noexcept {
    pa_context_set_subscribe_callback(context_, &PulseOutput::OnSubscribe, this);
    if (pa_operation* o =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
        pa_operation_unref(o);
    }
    SendVolume(); // a wish that came while the stream was being made
    AskVolume();  // the volume the server gave the stream
    volumeFirstRead_ = true;
}

void PulseOutput::SendVolume() noexcept {
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY ||
        !volumeWish_.exchange(false)) {
        return; // without a stream the wish waits: the next stream is made with it
    }
    const pa_volume_t v = pa_sw_volume_from_linear(Volume());
    pa_cvolume cv;
    pa_cvolume_set(&cv, 2, v);
    pa_operation* o = pa_context_set_sink_input_volume(context_, pa_stream_get_index(stream_), &cv,
                                                       &PulseOutput::OnVolumeSet, this);
    if (o == nullptr) {
        volumeWish_.store(true); // tried again at the next wake
        return;
    }
    pa_operation_unref(o);
    ++volumeSetsInFlight_;
    serverVolume_ = v;
}

void PulseOutput::AskVolume() noexcept {
    if (pa_operation* o = pa_context_get_sink_input_info(context_, pa_stream_get_index(stream_),
                                                         &PulseOutput::OnSinkInput, this)) {
        pa_operation_unref(o);
    }
}

void PulseOutput::OnSubscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                              void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE &&
        self->stream_ != nullptr && index == pa_stream_get_index(self->stream_)) {
        self->AskVolume();
    }
}

void PulseOutput::OnVolumeSet(pa_context* c, int success, void* user) {
    (void)c;
    (void)success; // refused: the server's volume stays, and its next report says so
    auto* self = static_cast<PulseOutput*>(user);
    self->volumeSetsInFlight_ = std::max(0, self->volumeSetsInFlight_ - 1);
}

void PulseOutput::OnSinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    if (eol != 0 || info == nullptr) {
        self->volumeFirstRead_ = false;
        return;
    }
    const bool first = std::exchange(self->volumeFirstRead_, false);
    // The server answers in order: a report asked before a set of ours that has not landed
    // yet shows the volume that set replaces.
    if (self->volumeSetsInFlight_ > 0 || self->volumeWish_.load() ||
        !pa_cvolume_valid(&info->volume)) {
        return;
    }
    const pa_volume_t v = pa_cvolume_max(&info->volume);
    if (first && v == PA_VOLUME_MUTED) {
        // PipeWire's first answer, before its session manager has given the stream a volume;
        // that comes as a change of its own.
        return;
    }
    if (v != self->serverVolume_) {
        self->serverVolume_ = v;
        self->volumeKnown_.store(true, std::memory_order_release);
        self->NoteVolume(static_cast<float>(pa_sw_volume_to_linear(v)));
    }
}

} // namespace

std::unique_ptr<Output> MakePulseOutput() {
    return std::make_unique<PulseOutput>();
}

} // namespace tunvane::musiclib
