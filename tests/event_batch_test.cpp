// The test batch keeps queueing order across its chunks, through reuse of recycled chunks and
// through swap; a slip would reorder or duplicate the events a test reads back.
#include "harness/event_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

_EventParmsIn Numbered(uint64_t n) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.key = n;
    event.level = ~n;  // a field far from the front, to catch a partial copy
    return event;
}

std::vector<uint64_t> Keys(const EventBatch& queue) {
    std::vector<uint64_t> keys;
    for (const _EventParmsIn& event : queue) {
        EXPECT_EQ(event.level, ~event.key);
        keys.push_back(event.key);
    }
    return keys;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> keys;
    for (uint64_t n = first; n < last; ++n) keys.push_back(n);
    return keys;
}

// Sizes around the chunk boundaries and a backlog of many chunks.
constexpr uint64_t Chunk = EventBatch::ChunkRecords;
const uint64_t Sizes[] = {0, 1, Chunk - 1, Chunk, Chunk + 1, 2 * Chunk, 2 * Chunk + 1, 5000};

TEST(EventBatch, IterationKeepsQueueingOrderAcrossChunkBoundaries) {
    for (uint64_t size : Sizes) {
        SCOPED_TRACE(size);
        EventBatch queue;
        for (uint64_t n = 0; n < size; ++n) queue.push_back(Numbered(n));
        EXPECT_EQ(queue.size(), size);
        EXPECT_EQ(queue.empty(), size == 0);
        EXPECT_EQ(Keys(queue), Range(0, size));
    }
}

TEST(EventBatch, PoppingWhileAppendingNeitherLosesNorRepeatsAnEvent) {
    // Pops run behind pushes by `lag` events, so the front crosses chunks while the back grows.
    for (uint64_t lag : {uint64_t{0}, uint64_t{1}, Chunk - 1, Chunk, 3 * Chunk}) {
        SCOPED_TRACE(lag);
        EventBatch queue;
        std::vector<uint64_t> popped;
        for (uint64_t n = 0; n < 1000; ++n) {
            queue.push_back(Numbered(n));
            if (queue.size() > lag) {
                popped.push_back(queue.front().key);
                queue.pop_front();
            }
        }
        EXPECT_EQ(Keys(queue), Range(1000 - queue.size(), 1000));
        while (!queue.empty()) {
            popped.push_back(queue.front().key);
            queue.pop_front();
        }
        EXPECT_EQ(popped, Range(0, 1000));
        queue.push_back(Numbered(7));
        EXPECT_EQ(Keys(queue), std::vector<uint64_t>{7});
    }
}

TEST(EventBatch, TakingBySwapAndReusingRecycledChunksKeepsEveryRoundInOrder) {
    // The dispatch loop's rounds: raisers append, the loop swaps in its cleared batch, walks it.
    EventBatch queue, batch;
    uint64_t next = 0;
    for (uint64_t round = 0; round < 12; ++round) {
        const uint64_t size = Sizes[round % (sizeof Sizes / sizeof Sizes[0])];
        const uint64_t first = next;
        for (uint64_t n = 0; n < size; ++n) queue.push_back(Numbered(next++));
        batch.swap(queue);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(Keys(batch), Range(first, next)) << "round " << round;
        batch.clear();
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(Keys(batch), std::vector<uint64_t>{});
    }
}

}  // namespace
