// The clock, the CPU clocks and the peak memory every benchmark program reads.
#ifndef TUNVANE_BENCH_MEASURE_H
#define TUNVANE_BENCH_MEASURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {

inline std::uint64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// CPU time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), or -1.
inline long StatusKib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    const size_t n = std::strlen(key);
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0)
            kib = std::atol(line + n);
    if (f)
        std::fclose(f);
    return kib;
}

inline long PeakRssKib() {
    return StatusKib("VmHWM:");
}

inline long RssKib() {
    return StatusKib("VmRSS:");
}

} // namespace bench

#endif
