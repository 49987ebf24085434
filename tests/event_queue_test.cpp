// The event queue: each event one block with its payload, taken whole in appending order, closed
// for good at the stop. A slip would reorder, duplicate or lose events, or free a kept payload.
#include "plugin_host/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

_EventParmsIn Numbered(uint64_t n, const std::string& payload = std::string()) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.key = n;
    event.level = ~n;  // a field far from the front, to catch a partial copy
    event.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    event.length = static_cast<int32_t>(payload.size());
    return event;
}

// Takes everything and frees it, checking each record on the way; the keys in taking order.
std::vector<uint64_t> TakeKeys(EventQueue& queue, EventQueue::Taken taken) {
    std::vector<uint64_t> keys;
    size_t walked = 0;
    for (QueuedEvent* event = taken.first; event; ++walked) {
        QueuedEvent* next = EventQueue::Next(event);
        EXPECT_EQ(event->record.level, ~event->record.key);
        keys.push_back(event->record.key);
        FreeQueuedEvent(event);
        event = next;
    }
    EXPECT_EQ(walked, taken.size);
    EXPECT_EQ(queue.Pending(), 0u);
    return keys;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> keys;
    for (uint64_t n = first; n < last; ++n) keys.push_back(n);
    return keys;
}

TEST(EventQueue, RoundsOfAnySizeAreTakenInAppendingOrder) {
    EventQueue queue;
    uint64_t next = 0;
    for (uint64_t size : {0, 1, 2, 3, 100, 0, 70000, 5}) {
        SCOPED_TRACE(size);
        const uint64_t first = next;
        for (uint64_t n = 0; n < size; ++n) ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(next++))));
        // The depth shown to operators stops counting where its field ends.
        EXPECT_EQ(queue.Pending(), size < 65535 ? size : 65535);
        EXPECT_EQ(TakeKeys(queue, queue.TakeAll()), Range(first, next));
    }
}

TEST(EventQueue, APayloadIsCopiedIntoTheBlockAlignedAndFreedWithIt) {
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {{"none", ""}, {"one byte", "x"}, {"text", "a frame of video"}, {"large", std::string(100000, 'v')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = c.payload;
        QueuedEvent* event = MakeQueuedEvent(Numbered(1, source));
        ASSERT_NE(event, nullptr);
        source.assign(source.size(), '-');  // the raiser's buffer is its own again
        EventQueue queue;
        ASSERT_TRUE(queue.Append(event));
        const EventQueue::Taken taken = queue.TakeAll();
        ASSERT_EQ(taken.first, event);
        EXPECT_EQ(EventQueue::Next(event), nullptr);
        EXPECT_EQ(event->record.length, static_cast<int32_t>(c.payload.size()));
        if (c.payload.empty()) {
            EXPECT_EQ(event->record.data, nullptr);
            FreeQueuedEvent(event);
            continue;
        }
        ASSERT_NE(event->record.data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(event->record.data) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(std::string(static_cast<const char*>(event->record.data), c.payload.size()), c.payload);
        FreeQueuedPayload(event->record.data);  // the whole block, as a plugin's last release does
    }
}

TEST(EventQueue, CloseTakesWhatIsLeftAndRefusesEveryLaterAppend) {
    EventQueue queue;
    for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(n))));
    EXPECT_EQ(TakeKeys(queue, queue.Close()), Range(0, 3));
    QueuedEvent* late = MakeQueuedEvent(Numbered(9, "late"));
    EXPECT_FALSE(queue.Append(late));
    EXPECT_EQ(std::string(static_cast<const char*>(late->record.data), 4), "late") << "a refused event is untouched";
    FreeQueuedPayload(late->record.data);
    EXPECT_EQ(TakeKeys(queue, queue.Close()), std::vector<uint64_t>{});
}

TEST(EventQueue, EventsNeverTakenAreFreedWithTheQueue) {
    // Leaks show under the address sanitizer.
    EventQueue queue;
    ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(1, "payload"))));
    ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(2))));
}

TEST(EventQueue, SleepReturnsAtOnceOverQueuedEventsAndAfterAWakeForTheStop) {
    EventQueue queue;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(1))));
    queue.Sleep(stop);  // would hang if it slept over the queued event
    EXPECT_EQ(TakeKeys(queue, queue.TakeAll()), std::vector<uint64_t>{1});

    std::thread stopper([&] {
        stop.store(true);
        queue.Wake();
    });
    queue.Sleep(stop);
    stopper.join();
    // Unmarked again: the next append is an ordinary one.
    ASSERT_TRUE(queue.Append(MakeQueuedEvent(Numbered(2))));
    EXPECT_EQ(TakeKeys(queue, queue.TakeAll()), std::vector<uint64_t>{2});
}

}  // namespace
