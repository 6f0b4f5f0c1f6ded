#include "spares.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "output.h"
#include "playback/bassmod.h"
#include "position.h"

namespace tunvane::musiclib {
namespace {
// Below this a module's samples are small pieces that malloc reuses; trimming costs more.
constexpr std::size_t kTrimFromBytes = 1u << 20;
constexpr std::uint64_t kFirstRetryNs = 1'000'000'000;
// A voice pushed out by a jump fades for a few milliseconds and is back within a device pull.
constexpr std::uint64_t kSettleNs = 30'000'000;
// A big module's first sound comes this long after its load at most, on a busy machine.
constexpr std::uint64_t kFirstSpareDelayNs = 300'000'000;
} // namespace

std::unique_ptr<Engine> CreateEngine(const ModuleBytes& bytes, bool loop, int* error,
                                     std::shared_ptr<const Recording>* decoded) noexcept {
    if (bytes.file) {
        return Engine::Create(*bytes.file, loop, error, decoded);
    }
    return Engine::Create(bytes.data.get(), bytes.size, loop, error, decoded);
}

SpareWorker::~SpareWorker() {
    Shutdown();
}

bool SpareWorker::EnsureThread() noexcept {
    if (thread_) {
        return true;
    }
    try {
        thread_ = std::make_unique<std::thread>([this] { Run(); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SpareWorker::Replace(SharedBytes bytes, bool loop, std::uint64_t buildAt) noexcept {
    std::unique_ptr<Engine> old;
    SharedBytes oldBytes; // let go of outside the lock, where no worker takes it
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        old = std::move(spare_);
        KeepForFreeing(&old, bytes_ ? bytes_->size : 0);
        if (!old) {
            old = std::move(seeked_);
            KeepForFreeing(&old, bytes_ ? bytes_->size : 0);
        }
        seekWanted_ = false;
        oldBytes = std::move(bytes_);
        if (oldBytes && thread_) {
            try {
                discardedBytes_.push_back(std::move(oldBytes));
            } catch (const std::bad_alloc&) {
            }
        }
        bytes_ = std::move(bytes);
        loop_ = loop;
        error_ = 0;
        failures_ = 0;
        want_ = bytes_ != nullptr;
        buildAt_ = buildAt;
        quit_ = quit_ && !want_;
    }
    cv_.notify_all();
}

void SpareWorker::Start(SharedBytes bytes, bool loop) noexcept {
    // A big module's spare is read and decoded once the music has begun to sound: the first
    // sound does not share the machine with it. A jump asked sooner builds it at once.
    const std::uint64_t buildAt = bytes && bytes->file ? NowNs() + kFirstSpareDelayNs : 0;
    Replace(std::move(bytes), loop, buildAt);
    // Without a thread Take builds on the caller's thread.
    EnsureThread();
}

void SpareWorker::Clear() noexcept {
    Replace(nullptr, false, 0);
}

std::unique_ptr<Engine> SpareWorker::Take(int order, int row, int* error) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    *error = 0;
    if (!bytes_) {
        *error = BASS_ERROR_NOPLAY;
        return nullptr;
    }
    if (seeked_ && (seekedOrder_ != order || seekedRow_ != row)) {
        // Seeked for a jump that a later one replaced: it is not fresh any more.
        KeepForFreeing(&seeked_, bytes_->size);
        seeked_.reset();
        want_ = true;
        buildAt_ = 0; // a jump waits for it: at once
        cv_.notify_all();
    }
    if (std::unique_ptr<Engine> e = std::move(seeked_)) {
        // The next jump's spare, once the voice this one replaces has had the time to fade
        // out and come back to be freed: the new build then reuses its memory instead of
        // adding a third instance at the peak.
        want_ = true;
        buildAt_ = NowNs() + kSettleNs;
        serviceAt_ = serviceAt_ == 0 ? buildAt_ - kSettleNs / 5
                                     : std::min(serviceAt_, buildAt_ - kSettleNs / 5);
        cv_.notify_all();
        return e;
    }
    if (error_ != 0) {
        *error = error_;
        error_ = 0;
        want_ = true; // the next Take tries again
        buildAt_ = 0;
        cv_.notify_all();
        return nullptr;
    }
    if (thread_) {
        seekWanted_ = true; // the latest position wins, once a spare is there
        seekOrder_ = order;
        seekRow_ = row;
        if (!spare_ && !seeking_ && !building_) {
            want_ = true;
            buildAt_ = 0; // a jump waits for it: at once
        }
        cv_.notify_all();
        return nullptr; // being built or seeked: the service lands it
    }
    // No worker thread could be started: build and seek here.
    SharedBytes bytes = bytes_;
    bool loop = loop_;
    lock.unlock();
    int err = BASS_ERROR_UNKNOWN;
    std::shared_ptr<const Recording> decoded = bytes->recording;
    std::unique_ptr<Engine> e = CreateEngine(*bytes, loop, &err, &decoded);
    if (!e) {
        *error = err;
    } else if (!e->Seek(order, row)) {
        *error = BASS_ERROR_UNKNOWN;
        e.reset();
    }
    return e;
}

bool SpareWorker::Seeking() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return seekWanted_ || seeking_ || seeked_ != nullptr;
}

void SpareWorker::KeepForFreeing(std::unique_ptr<Engine>* engine,
                                 std::size_t moduleBytes) noexcept {
    if (*engine && thread_) {
        try {
            discarded_.push_back(std::move(*engine));
            trimAfterFreeing_ = trimAfterFreeing_ || moduleBytes >= kTrimFromBytes;
            cv_.notify_all();
        } catch (const std::bad_alloc&) {
        }
    }
}

void SpareWorker::Discard(std::unique_ptr<Engine> engine, std::size_t moduleBytes) noexcept {
    if (!engine) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        KeepForFreeing(&engine, moduleBytes);
    }
    engine.reset(); // when there is no worker (or no memory to queue it): freed here
}

void SpareWorker::Discard(SharedBytes bytes) noexcept {
    if (!bytes) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_) {
            try {
                discardedBytes_.push_back(std::move(bytes));
                cv_.notify_all();
            } catch (const std::bad_alloc&) {
            }
        }
    }
    bytes.reset(); // no worker (or no memory to queue it): let go of here
}

void SpareWorker::RunService(std::unique_lock<std::mutex>& lock) noexcept {
    serviceNow_ = false;
    serviceAt_ = 0;
    if (service_ == nullptr) {
        return;
    }
    lock.unlock();
    const std::uint64_t next = service_();
    lock.lock();
    if (next != 0) {
        serviceAt_ = serviceAt_ == 0 ? next : std::min(serviceAt_, next);
    }
}

void SpareWorker::FreeDiscarded(std::unique_lock<std::mutex>& lock) noexcept {
    std::vector<std::unique_ptr<Engine>> doomed;
    std::vector<SharedBytes> doomedBytes;
    doomed.swap(discarded_);
    doomedBytes.swap(discardedBytes_);
    const bool trim = trimAfterFreeing_;
    trimAfterFreeing_ = false;
    lock.unlock();
    doomed.clear();
    doomedBytes.clear();
#ifdef __GLIBC__
    if (trim) {
        // The samples of a big module are freed in large pieces that malloc may keep.
        malloc_trim(0);
    }
#endif
    lock.lock();
}

void SpareWorker::SeekSpare(std::unique_lock<std::mutex>& lock) noexcept {
    seekWanted_ = false;
    seeking_ = true;
    std::unique_ptr<Engine> e = std::move(spare_);
    const int order = seekOrder_;
    const int row = seekRow_;
    const std::uint64_t generation = generation_;
    const std::size_t moduleBytes = bytes_ ? bytes_->size : 0;
    lock.unlock();
    const bool sought = e->Seek(order, row);
    lock.lock();
    seeking_ = false;
    if (generation != generation_ || !sought) {
        // The music went meanwhile, or the seek failed: freed, and the next one built (a
        // failed seek is libopenmpt out of memory: the build finds out again).
        KeepForFreeing(&e, moduleBytes);
        lock.unlock();
        e.reset();
        lock.lock();
        if (generation == generation_) {
            want_ = true;
            buildAt_ = 0;
            serviceNow_ = true;
        }
        return;
    }
    seeked_ = std::move(e);
    seekedOrder_ = order;
    seekedRow_ = row;
    serviceNow_ = true; // the jump lands now
}

void SpareWorker::Run() noexcept {
    // A jump waits for its spare: the worker keeps up on a busy machine as the mix does.
    RaiseAudioThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto due = [this] { return serviceAt_ != 0 && NowNs() >= serviceAt_; };
        const auto retryDue = [this] { return error_ != 0 && bytes_ && NowNs() >= retryAt_; };
        const auto buildDue = [this] {
            return want_ && !spare_ && !seeking_ && !seeked_ && bytes_ && error_ == 0 &&
                   NowNs() >= buildAt_;
        };
        const auto seekDue = [this] { return seekWanted_ && spare_ && !seeking_; };
        const auto work = [&] {
            return quit_ || seekDue() || !discarded_.empty() || !discardedBytes_.empty() ||
                   serviceNow_ || due() || retryDue() || buildDue();
        };
        std::uint64_t wakeAt = serviceAt_;
        if (error_ != 0 && bytes_) {
            wakeAt = wakeAt == 0 ? retryAt_ : std::min(wakeAt, retryAt_);
        }
        if (want_ && !spare_ && !seeking_ && !seeked_ && bytes_ && error_ == 0 && buildAt_ != 0) {
            wakeAt = wakeAt == 0 ? buildAt_ : std::min(wakeAt, buildAt_);
        }
        // One wait at a time, then everything is looked at again: a notify may have brought
        // work that is due later than what this wait was set for.
        if (!work()) {
            if (wakeAt != 0) {
                const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(wakeAt)};
                cv_.wait_until(lock, at);
            } else {
                cv_.wait(lock);
            }
            continue;
        }
        if (quit_) {
            return;
        }
        if (seekDue()) {
            // First of all: a click waits for it.
            SeekSpare(lock);
            continue;
        }
        if (retryDue()) {
            // A build that failed (memory short for a while) is tried again by itself, less
            // often each time, so that a later jump finds a spare once memory is back.
            error_ = 0;
            want_ = true;
        }
        if (serviceNow_ || due()) {
            RunService(lock); // first: a jump waits for it, the freeing does not
            continue;
        }
        if (!discarded_.empty() || !discardedBytes_.empty()) {
            FreeDiscarded(lock);
            cv_.notify_all();
            continue;
        }
        if (!buildDue()) {
            continue; // woken at its time, or for nothing
        }
        want_ = false;
        building_ = true;
        const std::uint64_t generation = generation_;
        SharedBytes bytes = bytes_;
        const bool loop = loop_;
        lock.unlock();
        int err = BASS_ERROR_UNKNOWN;
        std::shared_ptr<const Recording> decoded = bytes->recording;
        std::unique_ptr<Engine> e = CreateEngine(*bytes, loop, &err, &decoded);
        bytes.reset();
        lock.lock();
        building_ = false;
        if (generation == generation_) {
            if (e) {
                spare_ = std::move(e);
                failures_ = 0;
            } else {
                error_ = err;
                retryAt_ = NowNs() + (kFirstRetryNs << std::min(failures_, 5));
                ++failures_;
            }
            serviceNow_ = true; // a jump may wait for it, or for its failure
        } else if (e) {
            // Built for a music that has gone since: freed without the lock.
            lock.unlock();
            e.reset();
            lock.lock();
        }
        cv_.notify_all();
    }
}

void SpareWorker::Shutdown() noexcept {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        quit_ = true;
        cv_.notify_all();
    }
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.reset();
    seeked_.reset();
    bytes_.reset();
    discarded_.clear();
    discardedBytes_.clear();
}

bool SpareWorker::Ready() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return spare_ != nullptr || seeked_ != nullptr;
}

bool SpareWorker::Failed() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_ != 0;
}

int SpareWorker::Held() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return (spare_ ? 1 : 0) + (building_ ? 1 : 0) + (seeking_ ? 1 : 0) + (seeked_ ? 1 : 0) +
           static_cast<int>(discarded_.size());
}

} // namespace tunvane::musiclib

namespace tunvane::musiclib {

void SpareWorker::AfterFork() noexcept {
    (void)thread_.release(); // belongs to the parent; never joined here
    for (auto& e : discarded_) {
        e.reset();
    }
    discarded_.clear();
    discardedBytes_.clear();
    serviceNow_ = false;
    serviceAt_ = 0;
    new (&mutex_) std::mutex;
    new (&cv_) std::condition_variable;
    building_ = false;
    seekWanted_ = false;
    seeking_ = false; // its instance went with the parent's worker
    want_ = bytes_ != nullptr && !spare_ && !seeked_;
}

} // namespace tunvane::musiclib
