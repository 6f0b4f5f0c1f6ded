// Counts heap allocations (malloc, calloc, realloc, and so operator new) made by the thread
// that armed the counter, between Start and Stop. Linked only into the allocation probe.
#ifndef TUNVANE_BENCH_ALLOC_COUNTER_H
#define TUNVANE_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

void AllocStart();
std::uint64_t AllocStop(); // allocations since AllocStart on this thread

template <class F> std::uint64_t CountAllocs(F&& f) {
    AllocStart();
    f();
    return AllocStop();
}

} // namespace bench

#endif
