// How the dispatch loop sleeps when nothing is queued and a raiser wakes it: one word and the
// futex calls on it. A condition variable does the same with more bookkeeping on both sides,
// which an isolated event pays on top of the wake-up itself.
//
// The loop marks itself asleep, then looks at the queue once more; a raiser queues, then looks at
// the mark. Both the mark and the queueing are sequentially consistent, so either the raiser
// finds the mark (and the one that clears it makes the futex call) or the loop finds the event.
// A wake that comes before the loop reaches the futex makes its wait return at once; the loop
// looks at the queue after every return, so an early or spurious wake costs a look, no more.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

class DispatchWake {
public:
    // Dispatch thread, having found nothing queued; it looks again before it sleeps.
    void MarkAsleep() {
        asleepSince_.store(NowNs(), std::memory_order_relaxed);  // published by the mark
        asleep_.store(1);
    }
    // Dispatch thread, when the second look found something.
    void Awake() { asleep_.store(0, std::memory_order_relaxed); }
    // Dispatch thread, when the second look found nothing; returns on a wake, at once if one came.
    void Sleep() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&asleep_), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
        // Awake now, whatever woke it: raisers need not make the call until it marks itself again.
        asleep_.store(0, std::memory_order_relaxed);
    }
    // Any thread, after it queued an event or set the stop. The load spares a busy loop, which is
    // seldom asleep, the locked exchange.
    void Wake() {
        if (asleep_.load() == 0 || asleep_.exchange(0) == 0) return;
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&asleep_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        // The kernel mostly wakes the loop on this processor, where it waits until this thread
        // blocks or is preempted. After a long sleep, which an isolated event ends, hand it the
        // processor now. A busy loop sleeps briefly, and yielding then would only cut short the
        // run of events it would take at once.
        // Through syscall(), whose code is mapped already: sched_yield's own page of the C library
        // would fault in 64 KiB of its shared code for this one call.
        if (NowNs() - asleepSince_.load(std::memory_order_relaxed) >= LongSleepNs) syscall(SYS_sched_yield);
    }

private:
    static constexpr int64_t LongSleepNs = 50000;
    static int64_t NowNs() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * INT64_C(1000000000) + now.tv_nsec;
    }

    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
    std::atomic<uint32_t> asleep_{0};
    std::atomic<int64_t> asleepSince_{0};
};
