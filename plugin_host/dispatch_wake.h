// How the dispatch loop sleeps on an empty queue and a raiser wakes it: one word and the futex
// calls on it. A condition variable does the same with more bookkeeping on both sides, which an
// isolated event pays on top of the wake-up itself.
//
// The protocol rides on the queue's mutex: the loop marks itself asleep while it holds the mutex
// and finds the queue empty, so a raiser that later finds the queue empty under the same mutex
// also finds the mark, and the one that clears it makes the futex call. A wake that comes before
// the loop reaches the futex makes its wait return at once; the loop looks at the queue again
// after every return, so an early or spurious wake costs a look and nothing more.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

class DispatchWake {
public:
    // Dispatch thread, holding the queue's mutex, having found the queue empty.
    void MarkAsleep() { asleep_.store(1, std::memory_order_relaxed); }
    // Dispatch thread, after letting the mutex go; returns on a wake, at once if one came already.
    void Sleep() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&asleep_), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
        // Awake now, whatever woke it: raisers need not make the call until it marks itself again.
        asleep_.store(0, std::memory_order_relaxed);
    }
    // Any thread, after it queued into an empty queue or set the stop under the mutex and let
    // the mutex go. The load spares a busy loop, which is seldom asleep, the locked exchange.
    void Wake() {
        if (asleep_.load(std::memory_order_relaxed) == 0 || asleep_.exchange(0) == 0) return;
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&asleep_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
    std::atomic<uint32_t> asleep_{0};
};
