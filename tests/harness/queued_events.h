// Test access to what a core queued for dispatch.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "plugin_host/event_queue.h"

// The records of everything queued, oldest first, taken out of the queue. A record's payload stays
// allocated for the caller to give back with FreeQueuedPayload; a block without one is freed here.
inline std::vector<_EventParmsIn> TakeQueued(EventQueue& queue) {
    std::vector<_EventParmsIn> records;
    const EventQueue::Taken taken = queue.TakeAll();
    for (QueuedEvent* event = taken.first; event;) {
        QueuedEvent* next = EventQueue::Next(event);
        records.push_back(event->record);
        if (!event->record.data) FreeQueuedEvent(event);
        event = next;
    }
    return records;
}

// Drops everything queued.
inline void DropQueued(EventQueue& queue) {
    for (const _EventParmsIn& record : TakeQueued(queue)) FreeQueuedPayload(record.data);
}

// A payload made the way the queue makes them (what plugins receive and may keep).
inline void* QueuedPayload(const std::string& bytes) {
    _EventParmsIn record;
    std::memset(&record, 0, sizeof record);
    record.data = const_cast<char*>(bytes.data());
    record.length = static_cast<int32_t>(bytes.size());
    QueuedEvent* event = MakeQueuedEvent(record);
    return event ? event->record.data : nullptr;
}
