// The queue of events waiting for dispatch. Raisers on any thread append without a lock; the
// dispatch loop takes everything appended so far at once.
//
// Each event is one block from the C allocator: its record, then its payload. The payload is what
// plugins receive and may keep, so the block lives until the last holder lets go; a payload is
// given back with FreeQueuedPayload, never with free().
//
// The queue is a stack of blocks, linked through their records' data fields while queued (a
// payload's address follows from its block's), appended with one compare-and-swap and taken whole
// with one exchange, then reversed: events appended in happens-before order (one thread, or
// threads that synchronise) are taken in that order. The head word also carries
//   bit 0      the dispatch loop sleeps, so the append that clears it wakes the loop;
//   bit 1      closed: every later append is refused;
//   bits 48-63 events appended since the last take, saturating (the depth shown to operators).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugin_host/plugin_abi.h"

struct QueuedEvent {
    _EventParmsIn record;
    unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this) + sizeof(QueuedEvent); }
};
static_assert(sizeof(QueuedEvent) % alignof(std::max_align_t) == 0, "a payload must start aligned");

// A block holding record, with record.length bytes copied from record.data as its payload (none
// when the length is 0); its data field names the copy. Null when memory ran out.
QueuedEvent* MakeQueuedEvent(const _EventParmsIn& record);
inline void FreeQueuedEvent(QueuedEvent* event) {
    std::free(event);
}
// Gives back the block of a payload a queued event carried; null is ignored.
inline void FreeQueuedPayload(void* payload) {
    if (payload) std::free(static_cast<unsigned char*>(payload) - sizeof(QueuedEvent));
}

class EventQueue {
public:
    // Events taken at once, oldest first; walk them with Next.
    struct Taken {
        QueuedEvent* first = nullptr;
        size_t size = 0;
    };

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    // Frees what was never taken.
    ~EventQueue();

    // Any thread. False: the queue is closed and the event is still the caller's.
    bool Append(QueuedEvent* event) {
        uintptr_t head = head_.load(std::memory_order_relaxed);
        for (;;) {
            if (head & ClosedBit) return false;
            event->record.data = reinterpret_cast<void*>(head & PointerBits);
            const uintptr_t count = (head >> CountShift) == CountMax ? CountMax : (head >> CountShift) + 1;
            const uintptr_t next = reinterpret_cast<uintptr_t>(event) | (count << CountShift);
            if (head_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed)) break;
        }
        if (head & SleepingBit) WakeSleeper();
        return true;
    }

    // Dispatch loop: everything appended so far.
    Taken TakeAll() { return Reverse(head_.exchange(0, std::memory_order_acquire)); }
    // Takes what is left and refuses every later append; the stop's last take.
    Taken Close() { return Reverse(head_.exchange(ClosedBit, std::memory_order_acquire)); }
    // The event after event in what was taken; restores event's data field to its payload.
    static QueuedEvent* Next(QueuedEvent* event) {
        QueuedEvent* next = static_cast<QueuedEvent*>(event->record.data);
        event->record.data = event->record.length > 0 ? event->Payload() : nullptr;
        return next;
    }

    // Dispatch loop: returns once an event is appended or, after Wake, once stop is set. Returns
    // at once when something is queued already.
    void Sleep(const std::atomic<bool>& stop);
    // Any thread, after setting the flag a sleeper is given: ends its Sleep.
    void Wake();

    // Events appended and not yet taken; stops counting at 65535. Any thread.
    size_t Pending() const { return head_.load(std::memory_order_relaxed) >> CountShift; }
    // Whether the block's address leaves room for the flags and the count.
    static bool Fits(uintptr_t address) { return (address & ~PointerBits) == 0; }

private:
    static constexpr uintptr_t SleepingBit = 1;
    static constexpr uintptr_t ClosedBit = 2;
    static constexpr int CountShift = 48;
    static constexpr uintptr_t CountMax = 0xFFFF;
    static constexpr uintptr_t PointerBits = ((uintptr_t{1} << CountShift) - 1) & ~uintptr_t{3};
    static_assert(sizeof(uintptr_t) == 8, "the head word packs a count above a 48-bit address");

    static Taken Reverse(uintptr_t head);
    void WakeSleeper();

    std::atomic<uintptr_t> head_{0};
    // Bumped by every wake; the sleeper waits on it with the futex call.
    alignas(64) std::atomic<uint32_t> wakes_{0};
};
