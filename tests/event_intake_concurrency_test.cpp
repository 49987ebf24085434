// Many threads raising events and log messages into one core while another drains the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/event_batch.h"
#include "logging/log.h"

namespace {

constexpr int Producers = 8;
constexpr int EventsEach = 3000;
constexpr uint64_t ProducerBase = 0x10000;  // producer p has ID (p + 1) << 16

// The last filler byte repeats the low byte of the sequence number, so a copy that was cut short
// or mixed from two events fails the check.
struct Payload {
    uint32_t producer;
    uint32_t sequence;
    uint8_t filler[24];
};

// Several producers may be in PrintLog at once, hence the atomic counter. A message counts only if
// its source already has a name, which is why each producer enters its name before its first
// message.
class CountingCore : public dvrcore {
public:
    CountingCore() : dvrcore("/tmp/dvrcore-concurrency-test/bin/dvrcore") {}
    void PrintLog(uint64_t id, uint64_t, const char* text) override {
        // The name lookup races with the names being entered by another thread.
        if (PluginName(id).empty() || !text) return;
        printed.fetch_add(1);
    }
    std::atomic<uint64_t> printed{0};
};

TEST(EventIntakeConcurrency, ManyRaisersAndOneDrainerLoseNothing) {
    CountingCore core;
    std::atomic<bool> producing{true};
    std::vector<std::vector<uint8_t>> seen(Producers, std::vector<uint8_t>(EventsEach, 0));
    std::atomic<uint64_t> throttleableTaken{0};
    uint64_t throttleableQueued = 0, messagesQueued = 0, corrupt = 0;

    std::thread drainer([&] {
        EventBatch batch;
        for (;;) {
            // Read before taking: a take after the raisers ended finds everything they raised.
            const bool last = !producing.load();
            batch.clear();
            CoreTestAccess::TakeQueuedEvents(core, batch);
            if (batch.empty()) {
                if (last) return;
                std::this_thread::yield();
                continue;
            }
            for (const _EventParmsIn& event : batch) {
                if (event.kind & KindLog) {
                    ++messagesQueued;
                    if (!event.data || std::strncmp(static_cast<const char*>(event.data), "message ", 8) != 0)
                        ++corrupt;
                } else {
                    Payload payload{};
                    if (event.length == sizeof payload && event.data) {
                        std::memcpy(&payload, event.data, sizeof payload);
                        const bool valid = payload.producer < Producers && payload.sequence < EventsEach &&
                                           event.sourceId == (payload.producer + 1ull) << 16 &&
                                           payload.filler[23] == static_cast<uint8_t>(payload.sequence);
                        if (valid) {
                            ++seen[payload.producer][payload.sequence];
                        } else {
                            ++corrupt;
                        }
                    } else {
                        ++corrupt;
                    }
                    if (event.kind & KindMask0) ++throttleableQueued;
                }
                std::free(event.data);
            }
        }
    });

    // Stirs everything the raisers read without a lock: throttling, thresholds, names.
    std::thread stirrer([&] {
        for (int round = 0; producing.load(); ++round) {
            CoreTestAccess::healthMonitor(core).SetMemoryOverLimit(round % 2 == 0);
            for (int p = 0; p < Producers; ++p)
                CoreTestAccess::logLevel(core)[p + 1].store(static_cast<int8_t>(round % 3 == 0 ? -1 : 25));
            CoreTestAccess::SetPluginName(core, ((round % 200) + 0x100ull) << 16, "name" + std::to_string(round));
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            const uint64_t id = static_cast<uint64_t>(p + 1) << 16;
            CoreTestAccess::SetPluginName(core, id, "prod" + std::to_string(p));
            for (int i = 0; i < EventsEach; ++i) {
                Payload payload{static_cast<uint32_t>(p), static_cast<uint32_t>(i), {}};
                payload.filler[23] = static_cast<uint8_t>(i);
                // Every fourth event is throttleable and may be refused; the others must all arrive.
                const bool throttleable = i % 4 == 0;
                _EventParmsIn event{};
                event.recordSize = EventParmsInSize;
                event.version = 1;
                event.length = sizeof payload;
                event.data = &payload;
                event.sourceId = id;
                event.kind = throttleable ? 0x1 : 0x2;
                event.classBits = throttleable ? 0x1000001 : 0x4;
                int32_t result;
                do {
                    _EventParmsOut out{EventParmsOutSize, 1, 0};
                    EventCallback(&event, &out);
                    result = out.result;
                } while (result == EventThrottled);
                if (result == 0 && throttleable) throttleableTaken.fetch_add(1);
                EXPECT_EQ(result, 0);
                LogMessage(id, EventCallback, LogInfo, "message %d of %d", i, p);
                const int32_t threshold = QueryLogLevel(id, EventCallback);
                EXPECT_TRUE(threshold == -1 || threshold == 25) << threshold;
            }
        });
    }
    for (auto& thread : producers) thread.join();
    producing.store(false);
    drainer.join();
    stirrer.join();

    EXPECT_EQ(corrupt, 0u);
    for (int p = 0; p < Producers; ++p) {
        for (int i = 0; i < EventsEach; ++i) ASSERT_EQ(seen[p][i], 1) << "producer " << p << " event " << i;
    }
    EXPECT_EQ(throttleableQueued, throttleableTaken.load());
    EXPECT_EQ(messagesQueued, static_cast<uint64_t>(Producers) * EventsEach);
    EXPECT_EQ(core.printed.load(), static_cast<uint64_t>(Producers) * EventsEach);
}

}  // namespace
