// Where raisers put events for the dispatch loop without a lock: a ring of slots, each taken by
// one compare-and-swap on the ticket counter, filled, then marked filled. The loop takes slots in
// ticket order, so events raised one after another (on one thread, or on threads that
// synchronise between them) are taken in that order. With one raiser the ticket counter never
// leaves that raiser's processor; the only lines that travel are the slots themselves.
//
// A full ring refuses the put rather than make the raiser wait; the caller queues elsewhere. A
// closed ring refuses every put after the close, and the close tells which tickets were given
// out before it, so exactly those are taken.
//
// A slot holds the fields an event is delivered with, one cache line of them, not the whole
// 224-byte record: the slot's lines are what travels from the raiser's processor to the loop's
// for every event. An event with pass-through bytes set does not fit and is refused as if the
// ring were full, so it takes the caller's other queue, in order.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        if (!Fits(event)) return Put::Full;
        uint64_t ticket = tail_.load(std::memory_order_relaxed);
        for (;;) {
            if (ticket & ClosedBit) return Put::Closed;
            Slot& slot = slots_[ticket % Slots];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            const int64_t lag = static_cast<int64_t>(sequence - ticket);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(ticket, ticket + 1)) {
                    slot.length = event.length;
                    slot.data = event.data;
                    slot.sourceId = event.sourceId;
                    slot.key = event.key;
                    slot.kind = event.kind;
                    slot.classBits = event.classBits;
                    slot.level = event.level;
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
        _EventParmsIn event;
        std::memset(&event, 0, sizeof event);
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = slot.length;
        event.data = slot.data;
        event.sourceId = slot.sourceId;
        event.key = slot.key;
        event.kind = slot.kind;
        event.classBits = slot.classBits;
        event.level = slot.level;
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
        int32_t length = 0;
        void* data = nullptr;
        uint64_t sourceId = 0, key = 0, kind = 0, classBits = 0, level = 0;
    };
    static_assert(offsetof(Slot, level) + sizeof(uint64_t) <= 64, "a slot's fields fill one line");

    // Whether the pass-through bytes, all but level, are zero, as Take rebuilds them.
    static bool Fits(const _EventParmsIn& event) {
        uint64_t any = 0, word = 0;
        std::memcpy(&word, event.passThrough0, sizeof word);
        any |= word;
        for (size_t at = 0; at < sizeof event.passThrough1; at += sizeof word) {
            std::memcpy(&word, event.passThrough1 + at, sizeof word);
            any |= word;
        }
        return any == 0;
    }

    // Read by everyone, written never; then the raisers' line and the taker's, apart.
    alignas(64) const std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
};
