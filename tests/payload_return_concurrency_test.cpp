// Payloads handed from the dispatch loop back to raisers: whoever frees a payload (a raiser that
// takes a batch, the loop when every cell is full or before it sleeps, or the destructor), each is
// freed exactly once, and only after the loop gave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "plugin_host/payload_return.h"

namespace {

constexpr uintptr_t Payloads = 200000;
std::vector<std::atomic<uint32_t>> freed(Payloads + 1);
std::atomic<uintptr_t> givenSoFar{0};
std::atomic<uint64_t> freedEarly{0};

// The payloads are the numbers 1..Payloads; freeing one counts it.
void CountFree(void* payload) {
    const auto number = reinterpret_cast<uintptr_t>(payload);
    if (number == 0 || number > givenSoFar.load(std::memory_order_relaxed)) freedEarly.fetch_add(1);
    if (number <= Payloads) freed[number].fetch_add(1, std::memory_order_relaxed);
}

using CountingReturn = BasicPayloadReturn<CountFree>;

TEST(PayloadReturnConcurrency, EveryPayloadIsFreedOnceByWhoeverTakesIt) {
    struct Case {
        const char* name;
        int raisers;
        uintptr_t reclaimEvery;  // the loop sleeps after this many payloads (0: never)
        uint64_t bytes;          // of each payload
    };
    for (const Case c : {Case{"no raiser", 0, 0, 0}, Case{"one raiser", 1, 0, 0}, Case{"four raisers", 4, 0, 0},
                         Case{"four raisers, a loop that sleeps often", 4, 777, 0},
                         Case{"four raisers, payloads that fill the cells' bytes first", 4, 0, 48 << 10}}) {
        SCOPED_TRACE(c.name);
        for (auto& count : freed) count.store(0);
        givenSoFar.store(0);
        freedEarly.store(0);
        {
            CountingReturn back;
            std::atomic<bool> done{false};
            std::vector<std::thread> raisers;
            for (int r = 0; r < c.raisers; ++r)
                raisers.emplace_back([&] {
                    while (!done.load(std::memory_order_relaxed)) {
                        if (!back.TakeBack()) std::this_thread::yield();
                    }
                });
            for (uintptr_t number = 1; number <= Payloads; ++number) {
                givenSoFar.store(number, std::memory_order_relaxed);
                back.Give(reinterpret_cast<void*>(number), c.bytes);
                if (c.reclaimEvery && number % c.reclaimEvery == 0) back.Reclaim();
            }
            done.store(true);
            for (std::thread& raiser : raisers) raiser.join();
        }  // the rest freed here
        EXPECT_EQ(freedEarly.load(), 0u);
        uint64_t missing = 0, twice = 0;
        for (uintptr_t number = 1; number <= Payloads; ++number) {
            const uint32_t count = freed[number].load();
            missing += count == 0;
            twice += count > 1;
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(twice, 0u);
    }
}

// Payloads no raiser takes back wait in the cells up to a count and a size, then the loop frees
// them itself.
TEST(PayloadReturnConcurrency, TheCellsHoldAtMostTheirCountAndBytes) {
    struct Case {
        uint64_t bytes;
        uintptr_t mostHeld;  // right after a batch was left
    };
    constexpr uintptr_t Given = 4000;
    for (const Case c : {Case{64, CountingReturn::Cells * CountingReturn::Batch},
                         Case{64 << 10, CountingReturn::MaxHeldBytes / (64 << 10)}, Case{1 << 20, 0}}) {
        SCOPED_TRACE(c.bytes);
        for (auto& count : freed) count.store(0);
        givenSoFar.store(0);
        freedEarly.store(0);
        uintptr_t mostHeld = 0;
        {
            CountingReturn back;
            for (uintptr_t number = 1; number <= Given; ++number) {
                givenSoFar.store(number);
                back.Give(reinterpret_cast<void*>(number), c.bytes);
                if (number % CountingReturn::Batch != 0) continue;
                uintptr_t held = 0;
                for (uintptr_t n = 1; n <= number; ++n) held += freed[n].load() == 0;
                mostHeld = std::max(mostHeld, held);
            }
        }
        EXPECT_LE(mostHeld, c.mostHeld);
        EXPECT_EQ(freedEarly.load(), 0u);
        for (uintptr_t number = 1; number <= Given; ++number) ASSERT_EQ(freed[number].load(), 1u) << number;
    }
}

}  // namespace
