/*
 * Builds heap events and puts a thread to sleep until the queue's head word changes or a stop is
 * set. Queued events form a list from newest to oldest, linked through record.data, with flag bits
 * beside the pointer in the head. Reverse turns that list into arrival order.
 */
#include "plugin_host/event_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

// Record and payload share one block, so one free releases both; null means no memory or an
// address that does not fit.
QueuedEvent* MakeQueuedEvent(const _EventParmsIn& record) {
    const size_t length = record.length > 0 && record.data ? static_cast<size_t>(record.length) : 0;
    void* block = std::malloc(sizeof(QueuedEvent) + length);
    if (!block) return nullptr;
    if (!EventQueue::Fits(reinterpret_cast<uintptr_t>(block))) {
        std::free(block);
        return nullptr;
    }
    auto* event = static_cast<QueuedEvent*>(block);
    std::memcpy(&event->record, &record, sizeof record);
    if (length != 0) std::memcpy(event->Payload(), record.data, length);
    // Length and data agree: a length of -5, or one without data, becomes 0 with null.
    event->record.length = static_cast<int32_t>(length);
    event->record.data = length != 0 ? event->Payload() : nullptr;
    return event;
}

EventQueue::~EventQueue() {
    Taken left = Close();
    for (QueuedEvent* event = left.first; event;) {
        // Read before the free, since the link lives inside the event.
        QueuedEvent* next = Next(event);
        FreeQueuedEvent(event);
        event = next;
    }
}

// A head C, B, A comes back as A, B, C with size 3; flag bits alone give an empty result.
EventQueue::Taken EventQueue::Reverse(uintptr_t head) {
    Taken taken;
    auto* event = reinterpret_cast<QueuedEvent*>(head & PointerBits);
    while (event) {
        QueuedEvent* older = static_cast<QueuedEvent*>(event->record.data);
        event->record.data = taken.first;
        taken.first = event;
        ++taken.size;
        event = older;
    }
    return taken;
}

namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t seen) {
    // Returns at once if the word no longer equals seen, and may wake early, so the caller looks
    // again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void EventQueue::Sleep(const std::atomic<bool>& stop) {
    // Only an empty, open queue is marked; anything else is there to be taken.
    uintptr_t empty = 0;
    if (!head_.compare_exchange_strong(empty, SleepingBit, std::memory_order_seq_cst)) return;
    for (;;) {
        // The count is read before the looks, so a wake between them makes the wait return.
        const uint32_t seen = wakes_.load(std::memory_order_seq_cst);
        if (head_.load(std::memory_order_seq_cst) != SleepingBit) return;
        if (stop.load(std::memory_order_seq_cst)) break;
        FutexWait(&wakes_, seen);
    }
    // Woken for the stop with nothing appended: unmark, unless an append just did.
    uintptr_t sleeping = SleepingBit;
    head_.compare_exchange_strong(sleeping, 0, std::memory_order_seq_cst);
}

// Set stop first, or the sleeper finds it false and waits again.
void EventQueue::Wake() {
    WakeSleeper();
}

void EventQueue::WakeSleeper() {
    // Counted before the wake: a sleeper that read 7 but has not yet waited finds 8 and does not
    // block.
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&wakes_);
}
