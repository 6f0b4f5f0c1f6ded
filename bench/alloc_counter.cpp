// The counting allocator: the program's malloc family, wrapped. Defined in the executable, so
// every shared library (Qt, libstdc++'s operator new) calls these first; glibc's own entry
// points do the work. A thread-local flag keeps the audio thread out of the count.
#include "alloc_counter.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool tCounting = false; // trivially initialised: static TLS, no allocation
thread_local std::uint64_t tCount = 0;
} // namespace

extern "C" {
void* malloc(size_t n) {
    if (tCounting)
        ++tCount;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (tCounting)
        ++tCount;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    if (tCounting)
        ++tCount;
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}
}

namespace bench {

void AllocStart() {
    tCount = 0;
    tCounting = true;
}

std::uint64_t AllocStop() {
    tCounting = false;
    return tCount;
}

} // namespace bench
