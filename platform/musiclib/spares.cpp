#include "spares.h"

#include <exception>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {
// Below this a module's samples are small pieces that malloc reuses; trimming costs more.
constexpr std::size_t kTrimFromBytes = 1u << 20;
} // namespace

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

void SpareWorker::Replace(SharedBytes bytes, bool loop) noexcept {
    std::unique_ptr<Engine> old;
    SharedBytes oldBytes; // let go of outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        old = std::move(spare_);
        KeepForFreeing(&old, bytes_ ? bytes_->size() : 0);
        oldBytes = std::move(bytes_);
        bytes_ = std::move(bytes);
        loop_ = loop;
        error_ = 0;
        want_ = bytes_ != nullptr;
        quit_ = quit_ && !want_;
    }
    cv_.notify_all();
}

void SpareWorker::Start(SharedBytes bytes, bool loop) noexcept {
    Replace(std::move(bytes), loop);
    // Without a thread Take builds on the caller's thread.
    EnsureThread();
}

void SpareWorker::Clear() noexcept {
    Replace(nullptr, false);
}

std::unique_ptr<Engine> SpareWorker::Take(int* error) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    *error = 0;
    if (!bytes_) {
        *error = BASS_ERROR_NOPLAY;
        return nullptr;
    }
    std::unique_ptr<Engine> e = std::move(spare_);
    if (e) {
        want_ = true; // the next jump's spare
        cv_.notify_all();
        return e;
    }
    if (error_ != 0) {
        *error = error_;
        error_ = 0;
        want_ = true; // the next Take tries again
        cv_.notify_all();
        return nullptr;
    }
    if (thread_) {
        if (!building_) {
            want_ = true;
            cv_.notify_all();
        }
        return nullptr; // being built: the caller comes back for it
    }
    // No worker thread could be started: build here.
    SharedBytes bytes = bytes_;
    bool loop = loop_;
    lock.unlock();
    int err = BASS_ERROR_UNKNOWN;
    e = Engine::Create(bytes->data(), bytes->size(), loop, &err);
    if (!e) {
        *error = err;
    }
    return e;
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

void SpareWorker::Run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] {
            return quit_ || !discarded_.empty() || (want_ && !spare_ && bytes_ && error_ == 0);
        });
        if (!discarded_.empty()) {
            std::vector<std::unique_ptr<Engine>> doomed;
            doomed.swap(discarded_);
            const bool trim = trimAfterFreeing_;
            trimAfterFreeing_ = false;
            lock.unlock();
            doomed.clear();
#ifdef __GLIBC__
            if (trim) {
                // The samples of a big module are freed in large pieces that malloc may keep.
                malloc_trim(0);
            }
#endif
            lock.lock();
            cv_.notify_all();
            continue;
        }
        if (quit_) {
            return;
        }
        want_ = false;
        building_ = true;
        const std::uint64_t generation = generation_;
        SharedBytes bytes = bytes_;
        const bool loop = loop_;
        lock.unlock();
        int err = BASS_ERROR_UNKNOWN;
        std::unique_ptr<Engine> e = Engine::Create(bytes->data(), bytes->size(), loop, &err);
        bytes.reset();
        lock.lock();
        building_ = false;
        if (generation == generation_) {
            if (e) {
                spare_ = std::move(e);
            } else {
                error_ = err;
            }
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
    bytes_.reset();
    discarded_.clear();
}

bool SpareWorker::Ready() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return spare_ != nullptr;
}

int SpareWorker::Held() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return (spare_ ? 1 : 0) + (building_ ? 1 : 0) + static_cast<int>(discarded_.size());
}

} // namespace tunvane::musiclib

namespace tunvane::musiclib {

void SpareWorker::AfterFork() noexcept {
    (void)thread_.release(); // belongs to the parent; never joined here
    for (auto& e : discarded_) {
        e.reset();
    }
    discarded_.clear();
    new (&mutex_) std::mutex;
    new (&cv_) std::condition_variable;
    building_ = false;
    want_ = bytes_ != nullptr && !spare_;
}

} // namespace tunvane::musiclib
