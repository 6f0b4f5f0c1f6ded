// The callback's contract: while the mix runs it allocates nothing, frees nothing and takes
// no lock, through loads, frees, jumps in both modes, evictions, stops and pauses. This
// binary counts every operator new/delete and every mutex lock made on the thread that is
// inside the mix. libopenmpt 0.6.9 allocates its loop-state map when a music wraps round to
// its start; the run never plays a music to its end, so that exception does not arise.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_locks{0};

bool InMix() {
    return BASSMOD_TestInCallback() != FALSE;
}

void* Allocate(std::size_t n) {
    if (InMix()) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void Release(void* p) {
    if (p != nullptr && InMix()) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
    return Allocate(n);
}
void* operator new[](std::size_t n) {
    return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (InMix()) {
        g_locks.fetch_add(1, std::memory_order_relaxed);
    }
    return real(m);
}

namespace tunvane::test {
namespace {

TEST(Callback, AllocatesFreesAndLocksNothing) {
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
    Bytes sections = SectionModule(mw::Format::IT);
    Bytes sustain = SustainModule(mw::Format::XM);
    for (int round = 0; round < 2; ++round) {
        for (DWORD flags : {DWORD{BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET}, DWORD{BASS_MUSIC_LOOP}}) {
            const Bytes& bytes = round == 0 ? sections : sustain;
            ASSERT_TRUE(LoadBytes(bytes, flags));
            ASSERT_TRUE(BASSMOD_MusicPlay());
            Pull(kFreq / 4);
            for (int i = 0; i < 10; ++i) { // more jumps than tails may ring: evictions
                BASSMOD_MusicStop();
                if (i % 3 == 1) {
                    Pull(kCallbackFrames); // a callback between Stop and SetPosition
                }
                ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(i % 6)));
                ASSERT_TRUE(BASSMOD_MusicPlay());
                Pull(kFreq / 20);
            }
            ASSERT_TRUE(BASSMOD_MusicPause());
            Pull(kFreq / 20);
            ASSERT_TRUE(BASSMOD_MusicPlay());
            Pull(kFreq / 20);
            ASSERT_TRUE(BASSMOD_MusicStop());
            Pull(kFreq / 20);
            ASSERT_TRUE(BASSMOD_MusicPlay());
            Pull(kFreq / 20);
            BASSMOD_MusicFree(); // while it plays: the mix fades it out and gives it back
            Pull(kFreq / 20);
        }
    }
    BASSMOD_Free();
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_EQ(g_frees.load(), 0);
    EXPECT_EQ(g_locks.load(), 0);
}

} // namespace
} // namespace tunvane::test
