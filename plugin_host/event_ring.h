// Where raisers put events for the dispatch loop without a lock: a ring of slots, each taken by
// one compare-and-swap on the ticket counter, filled, then marked filled. The loop takes slots in
// ticket order, so events raised one after another (on one thread, or on threads that
// synchronise between them) are taken in that order. With one raiser the ticket counter never
// leaves that raiser's processor; the only lines that travel are the slots themselves.
//
// A full ring refuses the put rather than make the raiser wait; the caller queues elsewhere. A
// closed ring refuses every put after the close, and the close tells which tickets were given
// out before it, so exactly those are taken.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin_host/plugin_abi.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

class EventRing {
public:
    // 64 KiB of slots: a burst of a busy core fits, a backlog goes to the caller's queue.
    static constexpr uint64_t Slots = 512;
    enum class Put { Done, Full, Closed };

    EventRing() : slots_(std::make_unique<Slot[]>(Slots)) {
        for (uint64_t i = 0; i < Slots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    // Any thread. The compare-and-swap is sequentially consistent: it also orders the ticket
    // before the raiser's look at whether the dispatch loop sleeps.
    Put TryPut(const _EventParmsIn& event) {
        uint64_t ticket = tail_.load(std::memory_order_relaxed);
        for (;;) {
            if (ticket & ClosedBit) return Put::Closed;
            Slot& slot = slots_[ticket % Slots];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            const int64_t lag = static_cast<int64_t>(sequence - ticket);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(ticket, ticket + 1)) {
                    slot.event = event;
                    slot.sequence.store(ticket + 1, std::memory_order_release);
                    return Put::Done;
                }
            } else if (lag < 0) {
                // The slot still holds the event of the previous lap.
                return Put::Full;
            } else {
                ticket = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // The tickets given out so far: every one below is in the ring or already taken.
    uint64_t Given() const { return tail_.load() & ~ClosedBit; }
    // The next ticket to take; written by the taking thread only.
    uint64_t Next() const { return head_.load(std::memory_order_relaxed); }
    // Events given a ticket and not taken yet; any thread, a snapshot.
    uint64_t Count() const {
        const uint64_t next = Next(), given = Given();
        return given > next ? given - next : 0;
    }

    // The taking thread: whether the event of ticket Next() is in its slot. Looks at that slot
    // alone, so a loop that keeps up with a raiser leaves the ticket counter's line to the raiser.
    bool Ready() const {
        const uint64_t ticket = head_.load(std::memory_order_relaxed);
        return slots_[ticket % Slots].sequence.load(std::memory_order_acquire) == ticket + 1;
    }

    // The taking thread: the event of ticket Next(), which must be below Given(). A raiser is
    // between its ticket and its mark for a few instructions, unless it was preempted there:
    // then the taker gives way to it.
    _EventParmsIn Take() {
        const uint64_t ticket = head_.load(std::memory_order_relaxed);
        Slot& slot = slots_[ticket % Slots];
        for (unsigned spins = 0; slot.sequence.load(std::memory_order_acquire) != ticket + 1; ++spins) {
            if (spins < 256) {
#if defined(__x86_64__)
                _mm_pause();
#endif
            } else {
                sched_yield();
            }
        }
        const _EventParmsIn event = slot.event;
        slot.sequence.store(ticket + Slots, std::memory_order_release);
        head_.store(ticket + 1, std::memory_order_relaxed);
        return event;
    }

    // Refuses every later put; returns the tickets given out before.
    uint64_t Close() {
        return tail_.fetch_or(ClosedBit) & ~ClosedBit;
    }

private:
    static constexpr uint64_t ClosedBit = uint64_t{1} << 63;
    // Two lines of their own: a slot on a line with its neighbour would pass that line between
    // the raiser filling one and the loop taking the other whenever the loop is close behind.
    struct alignas(128) Slot {
        std::atomic<uint64_t> sequence{0};  // ticket + 1 once filled, ticket + Slots once free again
        _EventParmsIn event;
    };

    // Read by everyone, written never; then the raisers' line and the taker's, apart.
    alignas(64) const std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
};
