// The output on PulseAudio's client library: a playback stream on a threaded main loop,
// served by PulseAudio itself or by PipeWire's pulse server. The default wherever such a
// server answers.
//
// A deep output (deepbuffer.h keeps the rewrite, the splice, the held frames and the heard
// position): the server asks for data a few times a second. A change the listener must hear
// at once is taken on the main loop's thread as soon as the UI thread wakes it (an eventfd,
// never the main loop's lock), and written from just past where the server reads.
//
// An output that rests: with nothing to play (Run(false), or a music that played to its end)
// the stream is corked once what was written up to its silence has been heard and the server
// has read past it, and then nothing here wakes the server or the main loop; Run(true) and any
// change that plays uncork it.
//
// A stream that stalls: a server that was stopped and runs again can leave the stream stuck
// while it still answers (PipeWire's pulse server, flooded by what queued meanwhile, drops
// messages): it neither reads nor asks for more. While something plays, the server's read
// index is asked for four times a second, one question at a time; when it answers and the index
// has stood still over several answers, the connection is made anew, as after a loss. Only on
// PipeWire: PulseAudio's streams have not been seen to stall, and there each question costs the
// server about half as much again as serving the stream.
//
// Threads. Open, Close, SetMediaName and Quiesce take the main loop's lock on the UI thread;
// every other pa_* call runs on the main loop's thread, in its callbacks. The UI thread asks
// for a restore, a run or a rest through atomics and the eventfd.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "deepbuffer.h"
#include "mixer.h"
#include "output.h"
#include "playback/bassmod.h"
#include "position.h"

namespace tunvane::musiclib {
namespace {

constexpr const char* kAppName = "Tunvane";
constexpr const char* kIconName = "io.github.tunvane.Tunvane";

// The library's volume is the sound settings' own scale: the server's volume relative to
// its normal, what pactl and the desktop's slider show as a percentage.
pa_volume_t ServerVolume(float volume) noexcept {
    return static_cast<pa_volume_t>(std::lround(double(volume) * double(PA_VOLUME_NORM)));
}

// The buffer and where a rewrite starts, by measurement of the server's work against a
// jump's latency. Without adjust-latency PulseAudio runs its sink at tlength - 2 * minreq:
// 50 ms requests put it at 140 ms, which costs the server a third less than 110 ms requests
// (the sink at 20 ms). The sink has then mixed 140 ms past what is heard, and a rewrite just
// past its read index would be heard that late: on PulseAudio a rewrite starts a margin past
// what is heard, behind the read index, and the server has the sink rewind to it. The margin
// also covers a sink that holds little: its read index moves in bursts, and an estimate of it
// from the last report can fall a burst behind, so that a write meant just past it lands a
// sliver behind it, while what is heard moves with the clock. PipeWire's pulse server keeps
// the rewrite just past the read index (its splices hold there), and there a short request
// costs the server less than a long one.
struct ServerSettings {
    std::uint32_t targetMs;
    std::uint32_t requestMs;
    std::uint32_t pastHeardMs; // 0: a rewrite starts kAheadMs past the read index
    bool watchStalls;          // its streams can stall after the server was stopped
};
constexpr ServerSettings kPulseAudio{240, 50, 25, false};
constexpr ServerSettings kPipeWire{300, 50, 0, true};
constexpr std::uint32_t kRefillMs = 50; // the least written at once over what was queued
constexpr std::uint32_t kAheadMs = 10;  // past the server's read index, so that a rewrite lands
                                        // before the server reads there
// The server reads a stream in steps: PipeWire's pulse server takes a whole graph cycle at
// once (2048 frames, 46 ms, when no stream asks for less), so the read index estimated from a
// report can fall up to a step behind the real one, and a rewrite meant just past it would
// land where the server has read (the refill's start, the splice, lost). How far the index
// ran ahead of the estimate from the report before is measured at each report: the lead is
// the difference of where the two reports fell within their steps, so the most of the last
// reports falls short of a step (28 to 34 ms at 46 ms steps), and twice it is added.
constexpr std::size_t kLeadReports = 16;
constexpr std::uint32_t kHistoryMs = 1000; // the copy of what was written, more than queued
constexpr std::uint64_t kRestoreLimitNs = 2'000'000'000;
constexpr pa_usec_t kLostTickUs = 100'000;
constexpr pa_usec_t kRestMarginUs = 5'000; // past the end of the sound, before corking
// Heard by the clock, the end of the sound may not have been taken by the server yet: its
// read index is asked for again, at most this often, until a report shows it past that end.
constexpr std::uint64_t kRestAskNs = 20'000'000;
constexpr pa_usec_t kRestRecheckUs = 25'000; // the wait before asking again
// The server's timing is asked for at most this often while playing (and at once after each
// rewrite and uncork): libpulse's automatic updates go on while corked.
constexpr std::uint64_t kTimingEveryNs = 500'000'000;
constexpr pa_usec_t kIdleMovesUs = 150'000; // see ReadFrame
// A stall: the read index stands still over this many answers, asked this often. After each
// new connection that does not play either, the next takes twice as many (a sink suspended by
// the user is not mended by connecting again, and is not asked for every second).
constexpr pa_usec_t kStallCheckUs = 250'000;
constexpr int kStallAnswers = 4;
constexpr int kStallAnswersMost = 48;

struct Sink {
    std::string name;
    std::string description;
};

// Where the connection to the server is; each state changes on the main loop's thread (or on
// the UI thread under its lock, in Open and Close).
enum class Link : std::uint8_t {
    Down,         // no context: never connected, dropped, failed (the output is lost)
    Connecting,   // Open's context is connecting
    Reconnecting, // a context connecting after a loss: the stream follows on its own
    Asking,       // Open's context is ready: Open asks the server's name and its sinks
    Starting,     // the stream is being created
    Up,           // the stream plays (or rests, corked)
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
    void Run(bool run) noexcept override;
    // The main loop's thread always takes the commands, also while the server is gone.
    bool TryHoldMix() noexcept override { return false; }
    void ReleaseMix() noexcept override {}
    void Wake() noexcept override;
    void WakeAt(std::uint64_t ns) noexcept override {
        wakeAtNs_.store(ns, std::memory_order_release);
        Wake(); // the main loop sets its timer
    }
    bool Lost() noexcept override { return link_.load(std::memory_order_acquire) != Link::Up; }
    bool Restore() noexcept override;
    std::uint64_t HeardFrame(std::uint64_t rendered, std::uint64_t floor) noexcept override;
    std::uint32_t QueuedFrames() const noexcept override { return targetFrames_; }
    const char* Description(int device) noexcept override;
    void SetMediaName(const std::string& name) noexcept override;
    bool Deep() const noexcept override { return true; }
    OutputStrain TakeStrain() noexcept override;
    bool SetVolume(float volume) noexcept override;

private:
    // ---- main loop's thread
    static void OnContextState(pa_context* c, void* self);
    static void OnStreamState(pa_stream* s, void* self);
    static void OnWrite(pa_stream* s, std::size_t bytes, void* self);
    static void OnLatency(pa_stream* s, void* self);
    static void OnUnderflow(pa_stream* s, void* self);
    static void OnWakeIo(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                         void* self);
    static void OnOpenDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                               void* self);
    static void OnRestoreDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                                  void* self);
    static void OnLostTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                           void* self);
    static void OnWakeTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                            void* self);
    static void OnRestCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                            void* self);
    static void OnStallCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                             void* self);
    static void OnStallAnswer(pa_stream* s, int success, void* self);
    static void OnRestAnswer(pa_stream* s, int success, void* self);
    static void OnServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);

    static void OnStreamSink(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void OnMoved(pa_stream* s, void* self);

    bool Connect(Link as) noexcept; // a new context, connecting
    bool MakeStream() noexcept;     // the stream on a ready context
    void DropConnection() noexcept; // stream and context go
    void Reconnect() noexcept;      // a new context, within the restore's time limit
    void SetLink(Link l) noexcept { link_.store(l, std::memory_order_release); }
    Link GetLink() const noexcept { return link_.load(std::memory_order_acquire); }
    // Takes the commands and rewrites what they change; true when it refilled.
    bool TakeCommands() noexcept;
    void Fill(std::uint32_t frames) noexcept;
    std::int64_t ReadFrame() noexcept;    // where the server reads the stream now (estimate)
    std::int64_t RewriteFrame() noexcept; // where a rewrite starts
    void NoteReadLead(const pa_timing_info* ti) noexcept; // from each timing report
    void AskSink() noexcept;                              // whether the stream's sink rewinds
    std::int64_t HeardStreamFrame() noexcept;             // heard now; -1 when not known
    std::int64_t ReportedReadFrame() noexcept; // the last report's read index; -1 when not known
    void PublishHeard() noexcept;
    // The strain's record of one run of work on the main loop's thread, begun at startNs.
    void NoteWork(std::uint64_t startNs, std::uint32_t what) noexcept;
    void AskTiming() noexcept; // the server's timing, anew
    // Corks the stream once nothing is to be played and the sound written has been heard, and
    // uncorks it when something is.
    void Rest() noexcept;
    void Cork(bool cork) noexcept;
    void WatchStall(bool watch) noexcept; // while the stream plays
    // While the output is gone the music moves on in silence at its pace, as it would be
    // heard, so that the readout goes on and the music is where it should be once it is back.
    void StartLostTick() noexcept;
    void FreeTimer(pa_time_event** e) noexcept;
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
    std::uint32_t pastHeardFrames_ = 0;
    bool watchStalls_ = false;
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
    pa_time_event* openDeadline_ = nullptr;
    pa_time_event* restoreDeadline_ = nullptr;
    pa_time_event* lostTick_ = nullptr;
    pa_time_event* wakeTimer_ = nullptr;  // WakeAt's
    pa_time_event* restCheck_ = nullptr;  // armed while the stream waits to rest
    pa_time_event* stallCheck_ = nullptr; // armed while the stream plays
    int answersLeft_ = 0;                 // of Open's questions to the server
    std::string serverName_;
    std::string defaultSink_;
    std::string mediaName_ = kAppName;

    // ---- the main loop's thread alone
    DeepBuffer deep_;
    std::uint64_t lostTickNs_ = 0;
    std::int64_t serverOffset_ = 0; // stream frames written less the server's write index
    std::uint64_t timingAskedNs_ = 0;
    // The read index's lead over the estimate (NoteReadLead): the last reports' and the largest.
    std::int64_t leads_[kLeadReports] = {};
    std::size_t leadNext_ = 0;
    std::int64_t readLead_ = 0;
    bool leadBase_ = false;          // a report to estimate from
    std::uint64_t leadBaseRead_ = 0; // its read index, frames
    struct timeval leadBaseAt_ = {}; // and when it was current
    bool rewrite_ = false;           // the next write goes over what was queued there
    bool sinkRewinds_ = false;       // a timer-scheduled sink: it mixes ahead and rewinds on demand
    bool corked_ = false;
    bool restAwaitsReport_ = false; // the rest waits for a report of the read index
    bool restAsked_ = false;        // and its question is unanswered
    bool idleReported_ = false;     // the last report, uncorked, had the server not reading
    struct timeval corkedAt_ = {};  // the server's read index stands still from then on
    bool stallWatched_ = false;     // the stall check is armed
    bool stallAsked_ = false;       // its question is unanswered
    std::uint64_t stallRead_ = 0;   // the read index it last saw
    int stallAnswers_ = 0;          // answers since that index moved
    int stallLimit_ = kStallAnswers;

    // ---- the volume: the main loop's thread alone, but for the wish
    pa_volume_t serverVolume_ = PA_VOLUME_INVALID; // as last sent or read
    int volumeSetsInFlight_ = 0;           // a read answered before they land is out of date
    bool volumeFirstRead_ = false;         // the read asked when the stream became ready
    std::atomic<bool> volumeWish_{false};  // the UI thread set a volume not sent yet
    std::atomic<bool> volumeKnown_{false}; // set or read once: a new stream starts with it

    // ---- shared with the UI thread
    std::atomic<Link> link_{Link::Down};
    std::atomic<bool> restoreWanted_{false};
    std::atomic<std::uint64_t> wakeAtNs_{0};
    std::atomic<bool> runWanted_{false};

    // ---- the strain: written on the main loop's thread, taken on the UI thread
    std::atomic<std::uint64_t> strainNs_{0};
    std::atomic<std::uint32_t> strainWhat_{0};
    std::atomic<std::uint32_t> strainVoices_{0};
    std::atomic<std::int64_t> leastQueued_{-1};
    std::atomic<std::uint32_t> underflows_{0};
};

// ---- UI thread

int PulseOutput::Open(int device, Mixer* mixer, std::chrono::milliseconds limit) noexcept {
    mixer_ = mixer;
    freq_ = mixer->Freq();
    if (!deep_.Setup(mixer, Frames(kHistoryMs))) {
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
    // One time limit for the whole open: a server that accepts and never answers. When it
    // passes the connection goes, and every wait below ends.
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(limit.count()) * 1000);
    openDeadline_ = api_->time_new(api_, &tv, &PulseOutput::OnOpenDeadline, this);
    int result = BASS_ERROR_DRIVER;
    if (openDeadline_ != nullptr && Connect(Link::Connecting)) {
        while (GetLink() == Link::Connecting) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (GetLink() == Link::Asking) {
            answersLeft_ = 2;
            pa_operation* a = pa_context_get_server_info(context_, &OnServerInfo, this);
            pa_operation* b = pa_context_get_sink_info_list(context_, &OnSinkInfo, this);
            while (answersLeft_ > 0 && GetLink() == Link::Asking) {
                pa_threaded_mainloop_wait(loop_);
            }
            if (a != nullptr) {
                pa_operation_unref(a);
            }
            if (b != nullptr) {
                pa_operation_unref(b);
            }
            if (answersLeft_ > 0 || GetLink() != Link::Asking) {
                result = BASS_ERROR_DRIVER;
            } else if (device >= 1 && static_cast<std::size_t>(device) > sinks_.size()) {
                result = BASS_ERROR_DEVICE;
            } else {
                result = BASS_OK;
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
        const ServerSettings& b =
            serverName_.find("PipeWire") != std::string::npos ? kPipeWire : kPulseAudio;
        targetFrames_ = Frames(b.targetMs);
        requestFrames_ = Frames(b.requestMs);
        pastHeardFrames_ = Frames(b.pastHeardMs);
        watchStalls_ = b.watchStalls;
        wakeEvent_ = api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::OnWakeIo, this);
        restCheck_ = api_->time_new(api_, nullptr, &PulseOutput::OnRestCheck, this);
        stallCheck_ = api_->time_new(api_, nullptr, &PulseOutput::OnStallCheck, this);
        result =
            wakeEvent_ != nullptr && restCheck_ != nullptr && stallCheck_ != nullptr && MakeStream()
                ? BASS_OK
                : BASS_ERROR_DRIVER;
        while (result == BASS_OK && GetLink() == Link::Starting) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (Lost()) {
            result = BASS_ERROR_DRIVER;
        }
    }
    FreeTimer(&openDeadline_);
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
    FreeTimer(&openDeadline_);
    FreeTimer(&restoreDeadline_);
    FreeTimer(&lostTick_);
    FreeTimer(&restCheck_);
    FreeTimer(&stallCheck_);
    FreeTimer(&wakeTimer_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    SetLink(Link::Down);
}

void PulseOutput::Quiesce() noexcept {
    if (loop_ != nullptr) {
        // The lock is held around every callback: once it is had, none runs, and the mixer's
        // shutdown flag keeps the later ones silent.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_unlock(loop_);
    }
}

void PulseOutput::Run(bool run) noexcept {
    // Asked at every library call while stopped: only a change wakes the main loop.
    if (runWanted_.exchange(run, std::memory_order_acq_rel) != run) {
        Wake();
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
    return deep_.HeardFrame(rendered);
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

void PulseOutput::FreeTimer(pa_time_event** e) noexcept {
    if (*e != nullptr) {
        api_->time_free(*e);
        *e = nullptr;
    }
}

bool PulseOutput::Connect(Link as) noexcept {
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
    SetLink(as);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_context_unref(context_);
        context_ = nullptr;
        SetLink(Link::Down);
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
    pa_stream_set_moved_callback(stream_, &PulseOutput::OnMoved, this);
    pa_stream_set_underflow_callback(stream_, &PulseOutput::OnUnderflow, this);
    const std::uint32_t frameBytes = 2 * sizeof(float);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = targetFrames_ * frameBytes;
    attr.prebuf = Frames(kRefillMs) * frameBytes; // a refill is enough to start again
    attr.minreq = requestFrames_ * frameBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Nothing plays yet: the stream starts corked until the first Play.
    corked_ = !runWanted_.load(std::memory_order_acquire);
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NOT_MONOTONIC);
    if (corked_) {
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    }
    deep_.Restart();
    serverOffset_ = 0;
    rewrite_ = false;
    restAwaitsReport_ = false;
    restAsked_ = false; // the old stream's question is cancelled with it
    idleReported_ = false;
    std::fill(std::begin(leads_), std::end(leads_), 0);
    readLead_ = 0;
    leadBase_ = false;
    sinkRewinds_ = false; // until the sink says so
    stallAsked_ = false;  // the old stream's question is cancelled with it
    stallAnswers_ = 0;
    stallRead_ = 0; // a new stream reads from 0
    SetLink(Link::Starting);
    pa_cvolume volume;
    if (pa_stream_connect_playback(stream_, sinkName_.empty() ? nullptr : sinkName_.c_str(), &attr,
                                   flags, VolumeForNewStream(&volume), nullptr) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
        SetLink(Link::Down);
        return false;
    }
    return true;
}

void PulseOutput::DropConnection() noexcept {
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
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
    if (restCheck_ != nullptr) {
        api_->time_restart(restCheck_, nullptr);
    }
    WatchStall(false);
    SetLink(Link::Down);
}

void PulseOutput::Reconnect() noexcept {
    DropConnection();
    FreeTimer(&restoreDeadline_);
    if (Connect(Link::Reconnecting)) {
        struct timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), kRestoreLimitNs / 1000);
        restoreDeadline_ = api_->time_new(api_, &tv, &PulseOutput::OnRestoreDeadline, this);
    }
}

void PulseOutput::OnContextState(pa_context* c, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    // Connecting calls this at once on the thread that connects (the UI thread at an open):
    // only the main loop's own thread is raised.
    if (pa_threaded_mainloop_in_thread(self->loop_)) {
        RaiseAudioThread();
    }
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        if (self->GetLink() == Link::Connecting) {
            self->SetLink(Link::Asking);
        } else if (self->GetLink() == Link::Reconnecting && !self->MakeStream()) {
            self->DropConnection();
        }
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->SetLink(Link::Down);
        // Refused at once (no server on the socket): the next restore may try again without
        // waiting out the limit, which is there for a server that does not answer.
        self->FreeTimer(&self->restoreDeadline_);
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
        self->SetLink(Link::Up);
        self->WatchVolume();
        self->AskSink();
        self->FreeTimer(&self->restoreDeadline_);
        self->Rest();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        self->SetLink(Link::Down);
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
    --self->answersLeft_;
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    if (eol != 0 || info == nullptr) {
        --self->answersLeft_;
        pa_threaded_mainloop_signal(self->loop_, 0);
        return;
    }
    try {
        self->sinks_.push_back(Sink{info->name != nullptr ? info->name : "",
                                    info->description != nullptr ? info->description : ""});
    } catch (const std::bad_alloc&) {
    }
}

void PulseOutput::OnOpenDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                                 void* user) {
    (void)api;
    (void)e;
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    if (self->Lost()) {
        self->DropConnection(); // the waits of Open end
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseOutput::OnRestoreDeadline(pa_mainloop_api* api, pa_time_event* e,
                                    const struct timeval* tv, void* user) {
    (void)api;
    (void)e;
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    self->FreeTimer(&self->restoreDeadline_);
    if (self->Lost()) {
        self->DropConnection(); // the server does not answer: the next restore tries again
    }
}

void PulseOutput::StartLostTick() noexcept {
    if (lostTick_ != nullptr || api_ == nullptr || mixer_ == nullptr ||
        !runWanted_.load(std::memory_order_acquire)) {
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
    (void)e;
    auto* self = static_cast<PulseOutput*>(user);
    if (!self->Lost() || !self->runWanted_.load(std::memory_order_acquire)) {
        self->FreeTimer(&self->lostTick_); // back, or nothing to move on: a Run starts it again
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
        self->deep_.MixUnheard(static_cast<std::uint32_t>(frames));
    }
    struct timeval next;
    pa_gettimeofday(&next);
    pa_timeval_add(&next, kLostTickUs);
    api->time_restart(self->lostTick_, &next);
}

void PulseOutput::OnWakeIo(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                           void* user) {
    (void)e;
    (void)f;
    auto* self = static_cast<PulseOutput*>(user);
    const std::uint64_t start = NowNs();
    std::uint64_t count = 0;
    ssize_t r = ::read(fd, &count, sizeof count);
    (void)r;
    if (self->restoreWanted_.exchange(false, std::memory_order_acq_rel) && self->Lost() &&
        self->restoreDeadline_ == nullptr) {
        self->Reconnect();
    }
    if (self->Lost()) {
        self->StartLostTick();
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
    self->Rest();
    self->NoteWork(start, 3);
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
    const std::uint64_t start = NowNs();
    if (self->TakeCommands()) {
        self->NoteWork(start, 2);
        return; // refilled: the server asks again for what it lacks
    }
    if (self->mixer_->Running() && !self->corked_) {
        const std::int64_t queued = self->deep_.Written() - self->ReadFrame();
        const std::int64_t least = self->leastQueued_.load(std::memory_order_relaxed);
        if (least < 0 || queued < least) {
            self->leastQueued_.store(queued, std::memory_order_relaxed);
        }
    }
    self->Fill(static_cast<std::uint32_t>(bytes / (2 * sizeof(float))));
    // Just uncorked, the server's report says it is not reading yet, and the read index would be
    // taken to stand still until the next report: asked again once it asks for data.
    if (self->idleReported_ || NowNs() - self->timingAskedNs_ > kTimingEveryNs) {
        self->AskTiming();
    }
    self->PublishHeard();
    self->Rest();
    self->NoteWork(start, 1);
}

void PulseOutput::OnLatency(pa_stream* s, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (ti != nullptr && ti->write_index_corrupt == 0) {
        self->serverOffset_ = self->deep_.Written() -
                              static_cast<std::int64_t>(ti->write_index / (2 * sizeof(float)));
    }
    self->NoteReadLead(ti);
    self->idleReported_ =
        ti != nullptr && ti->playing == 0 && !self->corked_ && self->mixer_->Running();
    self->PublishHeard();
    if (self->restAwaitsReport_) {
        self->restAwaitsReport_ = false;
        self->Rest();
    }
}

void PulseOutput::NoteReadLead(const pa_timing_info* ti) noexcept {
    if (ti == nullptr || ti->read_index_corrupt != 0 || ti->playing == 0 || corked_) {
        leadBase_ = false; // the index stands still: no estimate runs on from here
        return;
    }
    const auto read = static_cast<std::uint64_t>(ti->read_index) / (2 * sizeof(float));
    if (leadBase_ && pa_timeval_cmp(&ti->timestamp, &leadBaseAt_) > 0) {
        const pa_usec_t since = pa_timeval_diff(&ti->timestamp, &leadBaseAt_);
        const auto estimate = static_cast<std::int64_t>(leadBaseRead_) +
                              static_cast<std::int64_t>(since * freq_ / 1000000);
        // A lead beyond half the target is no step of the server's (a stall it came back from).
        leads_[leadNext_] = std::clamp<std::int64_t>(static_cast<std::int64_t>(read) - estimate, 0,
                                                     targetFrames_ / 2);
        leadNext_ = (leadNext_ + 1) % kLeadReports;
        readLead_ = *std::max_element(std::begin(leads_), std::end(leads_));
    }
    leadBase_ = true;
    leadBaseRead_ = read;
    leadBaseAt_ = ti->timestamp;
}

void PulseOutput::OnUnderflow(pa_stream* s, void* user) {
    (void)s;
    auto* self = static_cast<PulseOutput*>(user);
    self->underflows_.fetch_add(1, std::memory_order_relaxed);
}

void PulseOutput::NoteWork(std::uint64_t startNs, std::uint32_t what) noexcept {
    const std::uint64_t ns = NowNs() - startNs;
    if (ns > strainNs_.load(std::memory_order_relaxed)) {
        const MixCounters c = mixer_->Counters();
        strainNs_.store(ns, std::memory_order_relaxed);
        strainWhat_.store(what, std::memory_order_relaxed);
        strainVoices_.store(c.oldInstances + (mixer_->CurrentSerial() != 0 ? 1 : 0),
                            std::memory_order_relaxed);
    }
}

OutputStrain PulseOutput::TakeStrain() noexcept {
    OutputStrain s;
    s.longestNs = strainNs_.exchange(0, std::memory_order_relaxed);
    s.longestWhat = strainWhat_.exchange(0, std::memory_order_relaxed);
    s.longestVoices = strainVoices_.exchange(0, std::memory_order_relaxed);
    s.leastQueuedFrames = leastQueued_.exchange(-1, std::memory_order_relaxed);
    s.underflows = underflows_.exchange(0, std::memory_order_relaxed);
    return s;
}

void PulseOutput::OnRestCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                              void* user) {
    (void)tv;
    api->time_restart(e, nullptr);
    static_cast<PulseOutput*>(user)->Rest();
}

bool PulseOutput::TakeCommands() noexcept {
    const bool queued = stream_ != nullptr && !Lost();
    if (!deep_.TakeCommands(queued)) {
        return false;
    }
    rewrite_ = deep_.Rewrite(RewriteFrame());
    // The server's clock of what is heard may have paused (nothing played before a Play, or a
    // stop's silence): it is asked anew, not interpolated from an old report.
    AskTiming();
    // The refill goes up to the whole target, as deep as steady playback keeps it: a refill of
    // a few tens of milliseconds left the stream that close to running dry until the server's
    // next request had been answered, which on a busy machine can take longer.
    // A read index estimated from an old report counts for no more than the target.
    const std::int64_t ahead = deep_.Written() - ReadFrame();
    const auto target = static_cast<std::int64_t>(targetFrames_);
    Fill(static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(target - ahead, Frames(kRefillMs), 2 * target)));
    PublishHeard();
    Rest(); // a change that plays uncorks the stream
    return true;
}

std::int64_t PulseOutput::ReadFrame() noexcept {
    // The server's read index at its last timing report, moved on by the time since: where a
    // rewrite may start.
    const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
    if (ti == nullptr || ti->read_index_corrupt != 0) {
        return deep_.Written();
    }
    struct timeval now;
    pa_gettimeofday(&now);
    // Corked, the read index stopped when the cork was sent (a report may predate it).
    const struct timeval* until = corked_ ? &corkedAt_ : &now;
    // Just uncorked, the server reads from its next cycle on while its report still says it
    // does not: the index is taken to move from the report (ahead of it by a cycle at most,
    // where a rewrite starts later rather than behind it), for no longer than the answer
    // asked at the server's first request takes to come.
    const bool moves = ti->playing != 0 || idleReported_;
    pa_usec_t since = moves && pa_timeval_cmp(until, &ti->timestamp) > 0
                          ? pa_timeval_diff(until, &ti->timestamp)
                          : 0;
    if (ti->playing == 0) {
        since = std::min(since, kIdleMovesUs);
    }
    const auto read = static_cast<std::int64_t>(ti->read_index / (2 * sizeof(float))) +
                      static_cast<std::int64_t>(since * freq_ / 1000000);
    return read + serverOffset_;
}

std::int64_t PulseOutput::RewriteFrame() noexcept {
    // Corked, the sink gave back what it had mixed: it reads from what is heard.
    if (pastHeardFrames_ > 0 && sinkRewinds_ && !corked_) {
        if (const std::int64_t heard = HeardStreamFrame(); heard >= 0) {
            return heard + static_cast<std::int64_t>(pastHeardFrames_);
        }
    }
    return ReadFrame() + static_cast<std::int64_t>(Frames(kAheadMs)) + 2 * readLead_;
}

void PulseOutput::AskSink() noexcept {
    if (pa_operation* o = pa_context_get_sink_info_by_index(
            context_, pa_stream_get_device_index(stream_), &PulseOutput::OnStreamSink, this)) {
        pa_operation_unref(o);
    }
}

void PulseOutput::OnStreamSink(pa_context* c, const pa_sink_info* info, int eol, void* user) {
    (void)c;
    auto* self = static_cast<PulseOutput*>(user);
    if (eol == 0 && info != nullptr && self->stream_ != nullptr &&
        info->index == pa_stream_get_device_index(self->stream_)) {
        // A sink of fixed latency (Bluetooth, a tunnel) plays on from its read index.
        self->sinkRewinds_ = (info->flags & PA_SINK_DYNAMIC_LATENCY) != 0;
    }
}

void PulseOutput::OnMoved(pa_stream* s, void* user) {
    (void)s;
    auto* self = static_cast<PulseOutput*>(user);
    self->sinkRewinds_ = false;
    self->AskSink();
}

void PulseOutput::Fill(std::uint32_t frames) noexcept {
    while (frames > 0 && stream_ != nullptr) {
        void* data = nullptr;
        // In runs of a refill at most: the first run after a rewrite must reach the server
        // before its read index passes the rewrite's start (10 ms ahead on PipeWire), so it is
        // not held back while the whole target is rendered.
        std::size_t bytes =
            static_cast<std::size_t>(std::min(frames, Frames(kRefillMs))) * 2 * sizeof(float);
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr ||
            bytes < 2 * sizeof(float)) {
            return;
        }
        const auto n = static_cast<std::uint32_t>(bytes / (2 * sizeof(float)));
        const std::int64_t at =
            (deep_.Written() - serverOffset_) * static_cast<std::int64_t>(2 * sizeof(float));
        deep_.Render(static_cast<float*>(data), n);
        const bool rewrite = rewrite_;
        rewrite_ = false;
        if (pa_stream_write(stream_, data, static_cast<std::size_t>(n) * 2 * sizeof(float), nullptr,
                            rewrite ? at : 0, rewrite ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
            return;
        }
        frames -= std::min(frames, n);
    }
}

std::int64_t PulseOutput::HeardStreamFrame() noexcept {
    pa_usec_t t = 0;
    if (stream_ == nullptr || Lost() || pa_stream_get_time(stream_, &t) < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(t * freq_ / 1000000) + serverOffset_;
}

std::int64_t PulseOutput::ReportedReadFrame() noexcept {
    const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
    if (ti == nullptr || ti->read_index_corrupt != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(ti->read_index / (2 * sizeof(float))) + serverOffset_;
}

void PulseOutput::PublishHeard() noexcept {
    const std::int64_t heard = HeardStreamFrame();
    if (heard >= 0) {
        deep_.PublishHeard(heard, !corked_);
    }
}

void PulseOutput::AskTiming() noexcept {
    timingAskedNs_ = NowNs();
    if (pa_operation* o = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
        pa_operation_unref(o);
    }
}

void PulseOutput::Rest() noexcept {
    if (stream_ == nullptr || Lost()) {
        return;
    }
    if (!deep_.NothingToPlay(runWanted_.load(std::memory_order_acquire))) {
        restAwaitsReport_ = false;
        if (corked_) {
            Cork(false);
        }
        WatchStall(true);
        return;
    }
    if (corked_) {
        return;
    }
    // Corked at once, the sink would drop what it has mixed of the stream mid-sound: the
    // stream rests once its fade to silence has been heard.
    const std::int64_t heard = HeardStreamFrame();
    const std::int64_t left = deep_.RestFrom() - heard;
    pa_usec_t wait = 0;
    if (heard >= 0 && left <= 0) {
        // What the clock says is heard the server may not have taken yet: PipeWire's pulse
        // server reads a whole graph cycle at once (46 ms at 2048 frames), and the clock runs
        // on between its reads. Corked before it took the end of the fade, the stream would
        // stop short of it with a step, and play the rest of it after the next Play, before
        // that Play's rewrite. So it rests once a report shows the read index past the sound.
        if (ReportedReadFrame() >= deep_.RestFrom()) {
            restAwaitsReport_ = false;
            Cork(true);
            return;
        }
        // One question at a time, its answer checks again: a server that hangs meanwhile is
        // neither flooded with questions nor is the main loop woken for it.
        restAwaitsReport_ = true;
        if (restAsked_) {
            return;
        }
        if (NowNs() - timingAskedNs_ > kRestAskNs) {
            if (pa_operation* o =
                    pa_stream_update_timing_info(stream_, &PulseOutput::OnRestAnswer, this)) {
                pa_operation_unref(o);
                restAsked_ = true;
                timingAskedNs_ = NowNs();
                return;
            }
        }
        wait = kRestRecheckUs;
    } else {
        wait = (heard >= 0 ? static_cast<pa_usec_t>(left) * 1000000 / freq_ : kLostTickUs) +
               kRestMarginUs;
    }
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), wait);
    api_->time_restart(restCheck_, &tv);
}

void PulseOutput::OnRestAnswer(pa_stream* s, int success, void* user) {
    (void)success; // refused: asked again after the recheck's wait
    auto* self = static_cast<PulseOutput*>(user);
    self->restAsked_ = false;
    if (s == self->stream_ && self->restAwaitsReport_) {
        self->Rest();
    }
}

void PulseOutput::Cork(bool cork) noexcept {
    corked_ = cork;
    pa_gettimeofday(&corkedAt_);
    leadBase_ = false; // the read index stops, or starts again, from here
    idleReported_ = false;
    if (pa_operation* o = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(o);
    }
    // Where the server stands once corked (the sink gives back what it had mixed ahead), for
    // the rewrite of the Play that uncorks it.
    AskTiming();
    if (!cork) {
        api_->time_restart(restCheck_, nullptr);
    }
    stallAnswers_ = 0; // the read index stood still while corked
    WatchStall(!cork);
    PublishHeard();
}

void PulseOutput::WatchStall(bool watch) noexcept {
    if (stallCheck_ == nullptr || !watchStalls_ || watch == stallWatched_) {
        return;
    }
    stallWatched_ = watch;
    if (!watch) {
        api_->time_restart(stallCheck_, nullptr);
        return;
    }
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), kStallCheckUs);
    api_->time_restart(stallCheck_, &tv);
}

void PulseOutput::OnStallCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                               void* user) {
    (void)tv;
    auto* self = static_cast<PulseOutput*>(user);
    if (self->stream_ == nullptr || self->Lost() || self->corked_) {
        self->stallWatched_ = false;
        api->time_restart(e, nullptr);
        return;
    }
    // One question at a time: a server that was stopped answers what queued meanwhile at once,
    // before its read index could move.
    if (!self->stallAsked_) {
        if (pa_operation* o =
                pa_stream_update_timing_info(self->stream_, &PulseOutput::OnStallAnswer, self)) {
            pa_operation_unref(o);
            self->stallAsked_ = true;
            // Its answer brings the timing as well: no second question for that.
            self->timingAskedNs_ = NowNs();
        }
    }
    struct timeval next;
    pa_timeval_add(pa_gettimeofday(&next), kStallCheckUs);
    api->time_restart(e, &next);
}

void PulseOutput::OnStallAnswer(pa_stream* s, int success, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    self->stallAsked_ = false;
    if (success == 0 || s != self->stream_ || self->corked_) {
        return;
    }
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (ti == nullptr || ti->read_index_corrupt != 0) {
        return;
    }
    const auto read = static_cast<std::uint64_t>(ti->read_index);
    if (read != self->stallRead_) {
        self->stallRead_ = read;
        self->stallAnswers_ = 0;
        self->stallLimit_ = kStallAnswers;
        return;
    }
    if (++self->stallAnswers_ < self->stallLimit_) {
        return;
    }
    self->stallLimit_ = std::min(self->stallLimit_ * 2, kStallAnswersMost);
    self->Reconnect(); // the music moves on unheard meanwhile, as after a loss
    self->StartLostTick();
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
    serverVolume_ = ServerVolume(Volume());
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
    const pa_volume_t v = ServerVolume(Volume());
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
        self->NoteVolume(static_cast<float>(double(v) / double(PA_VOLUME_NORM)));
    }
}

} // namespace

std::unique_ptr<Output> MakePulseOutput() {
    return std::make_unique<PulseOutput>();
}

} // namespace tunvane::musiclib
