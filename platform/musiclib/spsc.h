// A bounded single-producer single-consumer queue: the wait-free hand-over between the UI
// thread and the device callback. Push and Pop never allocate, lock or wait.
#ifndef TUNVANE_MUSICLIB_SPSC_H
#define TUNVANE_MUSICLIB_SPSC_H

#include <array>
#include <atomic>
#include <cstddef>

namespace tunvane::musiclib {

template <typename T, std::size_t N> class SpscQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

public:
    // Producer only. False when full (nothing is written).
    bool Push(const T& item) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == N) {
            return false;
        }
        items_[tail & (N - 1)] = item;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer only. False when empty.
    bool Pop(T* item) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        *item = items_[head & (N - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Either side: how many items were ever pushed, and taken.
    std::size_t Pushed() const noexcept { return tail_.load(std::memory_order_acquire); }
    std::size_t Popped() const noexcept { return head_.load(std::memory_order_acquire); }

private:
    std::array<T, N> items_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

} // namespace tunvane::musiclib

#endif
