// Raisers crossing segment boundaries of the event queue while its taker drains it and a close
// lands in the middle: every put answered Done is taken exactly once, in each raiser's order, with
// the bytes it was put with; every put after the close is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "plugin_host/event_queue.h"

namespace {

constexpr int Raisers = 4;
constexpr uint64_t EachRaiser = 40000;  // about 40 segments each

_EventParmsIn EventOf(int raiser, uint64_t sequence) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = static_cast<uint64_t>(raiser + 1) << 16;
    event.key = sequence;
    event.level = sequence * 3;
    // Every 7th event carries pass-through bytes and so travels boxed, whole, reserved bytes too.
    if (sequence % 7 == 0) {
        event.passThrough1[5] = static_cast<uint8_t>(sequence | 1);
        event.reserved0[1] = 0x5a;
    }
    return event;
}

TEST(EventQueueConcurrency, RaisersAcrossSegmentsAndACloseLoseAndRepeatNothing) {
    for (const uint64_t closeAfter : {uint64_t{0}, EachRaiser * Raisers / 2, EachRaiser * Raisers + 1}) {
        SCOPED_TRACE(closeAfter);
        EventQueue queue;
        std::vector<std::atomic<uint64_t>> accepted(Raisers);  // puts answered Done, per raiser
        std::atomic<bool> closed{false};
        std::atomic<int> finished{0};
        std::atomic<uint64_t> taken{0};
        uint64_t end = 0;
        std::vector<uint64_t> next(Raisers, 0);
        uint64_t outOfOrder = 0, wrongFields = 0;

        std::vector<std::thread> raisers;
        for (int r = 0; r < Raisers; ++r) {
            raisers.emplace_back([&, r] {
                bool refused = false;
                for (uint64_t i = 0; i < EachRaiser; ++i) {
                    const EventQueue::Put put = queue.TryPut(EventOf(r, i));
                    if (put == EventQueue::Put::Done) {
                        // Once refused, a raiser is never accepted again.
                        EXPECT_FALSE(refused) << "raiser " << r << " event " << i;
                        accepted[r].store(i + 1, std::memory_order_relaxed);
                    } else {
                        ASSERT_EQ(put, EventQueue::Put::Closed);
                        refused = true;
                    }
                }
                finished.fetch_add(1);
            });
        }
        // One record for every take, as the dispatch loop does: what a boxed event left in it
        // must not show in the next.
        EventQueue::Taken into;
        const auto takeOne = [&] {
            queue.TakeInto(into);
            const _EventParmsIn& event = into.Event();
            const int r = static_cast<int>((event.sourceId >> 16) - 1);
            ASSERT_TRUE(r >= 0 && r < Raisers);
            const _EventParmsIn expected = EventOf(r, event.key);
            if (event.key != next[r]) ++outOfOrder;
            next[r] = event.key + 1;
            if (std::memcmp(&event, &expected, sizeof event) != 0) ++wrongFields;
            taken.fetch_add(1, std::memory_order_relaxed);
        };
        // The taker, which also closes once enough was taken.
        while (!closed.load()) {
            if (taken.load() >= closeAfter || (finished.load() == Raisers && queue.Next() == queue.Given())) {
                end = queue.Close();
                closed.store(true);
                break;
            }
            if (queue.Next() != queue.Given()) takeOne();
        }
        while (queue.Next() != end) takeOne();
        for (auto& raiser : raisers) raiser.join();

        EXPECT_EQ(queue.Given(), end) << "a ticket was given out after the close";
        EXPECT_EQ(queue.Count(), 0u);
        EXPECT_EQ(outOfOrder, 0u);
        EXPECT_EQ(wrongFields, 0u);
        uint64_t acceptedAll = 0;
        for (int r = 0; r < Raisers; ++r) {
            EXPECT_EQ(next[r], accepted[r].load()) << "raiser " << r;
            acceptedAll += accepted[r].load();
        }
        EXPECT_EQ(taken.load(), acceptedAll);
    }
}

}  // namespace
