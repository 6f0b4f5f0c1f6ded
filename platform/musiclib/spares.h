// The worker thread that builds spare engine instances from the loaded bytes, so that a
// section jump never parses the module on the UI thread or in the callback. Between the UI
// thread and this worker only; the callback never touches it.
#ifndef TUNVANE_MUSICLIB_SPARES_H
#define TUNVANE_MUSICLIB_SPARES_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine.h"

namespace tunvane::musiclib {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class SpareWorker {
public:
    SpareWorker() = default;
    ~SpareWorker();
    SpareWorker(const SpareWorker&) = delete;
    SpareWorker& operator=(const SpareWorker&) = delete;

    // A new music: the spare of the old one is dropped, one for this one is built.
    void Start(SharedBytes bytes, bool loop) noexcept;
    // No music: the spare is dropped and nothing is built.
    void Clear() noexcept;
    // The ready spare, never waiting; asks for the next one. nullptr with *error 0 while it
    // is being built, or with *error set when it could not be built (the next Take tries
    // again). Without a worker thread it builds on the caller's thread.
    std::unique_ptr<Engine> Take(int* error) noexcept;
    // Frees an instance on the worker thread: the samples of a big module take milliseconds
    // to give back, which a click must not wait for.
    void Discard(std::unique_ptr<Engine> engine, std::size_t moduleBytes) noexcept;
    // Waits until no build runs and ends the thread (process end).
    void Shutdown() noexcept;
    // A spare is ready: the next Take does not wait.
    bool Ready() const noexcept;
    // Engine instances this worker holds, is building or has still to free.
    int Held() const noexcept;
    // In the child of a fork: the worker thread is not there, and the lock may have been
    // held by it.
    void AfterFork() noexcept;

private:
    void Run() noexcept;
    // The music spares are built for becomes `bytes` (none when null); the old spare goes.
    void Replace(SharedBytes bytes, bool loop) noexcept;
    // Under the lock: moves *engine to the worker's list to free, when there is a worker.
    void KeepForFreeing(std::unique_ptr<Engine>* engine, std::size_t moduleBytes) noexcept;
    bool EnsureThread() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::unique_ptr<std::thread> thread_;
    bool quit_ = false;
    bool want_ = false;     // a spare is asked for
    bool building_ = false; // the worker builds one now
    std::uint64_t generation_ = 0;
    SharedBytes bytes_;
    bool loop_ = false;
    std::unique_ptr<Engine> spare_;
    std::vector<std::unique_ptr<Engine>> discarded_;
    bool trimAfterFreeing_ = false; // a big module's instance is among them
    int error_ = 0;                 // of the last failed build, 0 when none
};

} // namespace tunvane::musiclib

#endif
