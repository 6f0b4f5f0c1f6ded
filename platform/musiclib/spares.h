// The worker thread that builds spare engine instances from the loaded bytes, so that a
// section jump never parses the module on the UI thread or in the callback, frees what the
// library is done with (instances, a file's bytes), and runs the library's service after each
// build and when the service asks to run again. Between the library's side and this worker
// only; the callback never touches it.
#ifndef TUNVANE_MUSICLIB_SPARES_H
#define TUNVANE_MUSICLIB_SPARES_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine.h"
#include "filereader.h"

namespace tunvane::musiclib {

// The loaded music, for fresh instances: a small file's bytes as read (never zero-filled
// first), or a big file kept open and read again for each instance (data null then).
struct ModuleBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::unique_ptr<MusicFile> file;
    // A recording's decoded frames, kept by the load so that spares share them; set before
    // the bytes are shared, never after.
    std::shared_ptr<const Recording> recording;
};
using SharedBytes = std::shared_ptr<const ModuleBytes>;

// A fresh instance of the loaded music, from its bytes or its file (Engine::Create).
std::unique_ptr<Engine> CreateEngine(const ModuleBytes& bytes, bool loop, int* error,
                                     std::shared_ptr<const Recording>* decoded) noexcept;

class SpareWorker {
public:
    SpareWorker() = default;
    ~SpareWorker();
    SpareWorker(const SpareWorker&) = delete;
    SpareWorker& operator=(const SpareWorker&) = delete;

    // A new music: the spare of the old one is dropped, one for this one is built (a big
    // module's a moment later, after its first sound).
    void Start(SharedBytes bytes, bool loop) noexcept;
    // No music: the spare is dropped and nothing is built.
    void Clear() noexcept;
    // The spare seeked to order/row, never waiting; asks for the next one. The seek of a
    // fresh instance replays the music up to there in libopenmpt and takes memory that a big
    // module's freeing has given back to the system, so the worker does it: a spare ready but
    // not yet seeked there is seeked now, and the service runs when it is done. nullptr with
    // *error 0 while it is being built or seeked, or with *error set when it could not be
    // built (the next Take tries again). A spare seeked for another position is never heard:
    // it is freed, and the next one built. Without a worker thread it builds and seeks on the
    // caller's thread.
    std::unique_ptr<Engine> Take(int order, int row, int* error) noexcept;
    // A Take's seek is on its way: asked, running, or done and not yet taken.
    bool Seeking() const noexcept;
    // Frees an instance on the worker thread: the samples of a big module take milliseconds
    // to give back, which a click must not wait for.
    void Discard(std::unique_ptr<Engine> engine, std::size_t moduleBytes) noexcept;
    // Lets go of a file's bytes on the worker thread (freed there when it held the last use).
    void Discard(SharedBytes bytes) noexcept;
    // The library's service: called on the worker thread after each spare is built and at the
    // time it last returned (0: none), never with the worker's lock held. Set once, first.
    using Service = std::uint64_t (*)() noexcept;
    void SetService(Service service) noexcept { service_ = service; }
    // Waits until no build runs and ends the thread (process end).
    void Shutdown() noexcept;
    // A spare is ready: the next Take does not wait.
    bool Ready() const noexcept;
    // The last build failed and no Take has reported it yet: the next Take fails at once.
    bool Failed() const noexcept;
    // Engine instances this worker holds, is building or has still to free.
    int Held() const noexcept;
    // In the child of a fork: the worker thread is not there, and the lock may have been
    // held by it.
    void AfterFork() noexcept;

private:
    void Run() noexcept;
    // With the lock held: runs the service without it, and keeps the time it asks for.
    void RunService(std::unique_lock<std::mutex>& lock) noexcept;
    void FreeDiscarded(std::unique_lock<std::mutex>& lock) noexcept;
    // With the lock held: seeks the spare where the last Take asked, without the lock.
    void SeekSpare(std::unique_lock<std::mutex>& lock) noexcept;
    // The music spares are built for becomes `bytes` (none when null), its first spare not
    // before buildAt (steady clock ns); the old spare goes.
    void Replace(SharedBytes bytes, bool loop, std::uint64_t buildAt) noexcept;
    // Under the lock: moves *engine to the worker's list to free, when there is a worker.
    void KeepForFreeing(std::unique_ptr<Engine>* engine, std::size_t moduleBytes) noexcept;
    bool EnsureThread() noexcept;

    // ---- set once, before the thread starts
    Service service_ = nullptr;

    // ---- the library's side (under its lock): Start makes it, Shutdown ends it
    std::unique_ptr<std::thread> thread_;

    // ---- guarded by mutex_ (the worker builds and frees without it)
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool serviceNow_ = false;     // a spare was built: the service lands what waits for it
    std::uint64_t serviceAt_ = 0; // steady clock ns of the service's next run, 0: none
    bool want_ = false;           // a spare is asked for
    std::uint64_t buildAt_ = 0;   // not before then (steady clock ns)
    bool building_ = false;       // the worker builds one now
    bool seekWanted_ = false;     // the spare is to be seeked to seekOrder_/seekRow_
    bool seeking_ = false;        // the worker seeks it now
    int seekOrder_ = 0;
    int seekRow_ = 0;
    std::unique_ptr<Engine> seeked_; // the spare, seeked to seekedOrder_/seekedRow_
    int seekedOrder_ = 0;
    int seekedRow_ = 0;
    std::uint64_t generation_ = 0;
    SharedBytes bytes_;
    bool loop_ = false;
    std::unique_ptr<Engine> spare_;
    std::vector<std::unique_ptr<Engine>> discarded_;
    std::vector<SharedBytes> discardedBytes_;
    bool trimAfterFreeing_ = false; // a big module's instance is among them
    int error_ = 0;                 // of the last failed build, 0 when none
    std::uint64_t retryAt_ = 0;     // when a failed build is tried again by itself
    int failures_ = 0;              // builds failed in a row
};

} // namespace tunvane::musiclib

#endif
