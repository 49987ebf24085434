// Raisers and the dispatch loop sharing one processor, where raisers yield to the loop and the loop
// yields to them at once instead of spinning; then the loop moved to another processor in the
// middle of the stream, by a plugin inside its Write, with raisers left on both. Every accepted
// event is delivered exactly once and in raising order, payloads large and small come back to the
// raisers to be freed, and nothing is left queued or held.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

namespace {

constexpr int Raisers = 3;
constexpr uint32_t EachRaiser = 40000;

struct Stamp {
    uint32_t raiser;
    uint32_t sequence;
};

std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

void PinThisThread(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// What the consumer plugin saw; written on the dispatch thread only.
struct Seen {
    std::vector<std::vector<uint8_t>> times{Raisers, std::vector<uint8_t>(EachRaiser, 0)};
    int64_t last[Raisers] = {-1, -1, -1};
    uint64_t outOfOrder = 0, foreign = 0;
    std::atomic<uint64_t> delivered{0};
    uint64_t moveAt = 0;  // deliveries after which the loop moves (0: never)
    int moveTo = -1;
};
Seen* seen = nullptr;

int32_t Consume(void* in, void*) {
    const auto* write = static_cast<const _WriteParmsIn*>(in);
    Stamp stamp{};
    if (!write->data || write->length < static_cast<int32_t>(sizeof stamp)) {
        ++seen->foreign;
        return 0;
    }
    std::memcpy(&stamp, write->data, sizeof stamp);
    if (stamp.raiser >= Raisers || stamp.sequence >= EachRaiser) {
        ++seen->foreign;
        return 0;
    }
    if (static_cast<int64_t>(stamp.sequence) <= seen->last[stamp.raiser]) ++seen->outOfOrder;
    seen->last[stamp.raiser] = stamp.sequence;
    ++seen->times[stamp.raiser][stamp.sequence];
    const uint64_t delivered = seen->delivered.fetch_add(1, std::memory_order_relaxed) + 1;
    if (delivered == seen->moveAt) PinThisThread(seen->moveTo);
    return 0;
}

TEST(EventOneProcessor, SharingAndLeavingTheLoopsProcessorLosesAndRepeatsNothing) {
    const std::vector<int> cpus = AllowedProcessors();
    ASSERT_FALSE(cpus.empty());
    const int first = cpus[0], second = cpus.size() > 1 ? cpus[1] : cpus[0];
    struct Case {
        const char* name;
        int32_t payloadBytes;
        bool move;  // the loop moves to `second` half way, where the last raiser already runs
    };
    for (const Case c : {Case{"every thread on one processor", 64, false},
                         Case{"every thread on one processor, payloads of 64 KiB", 64 << 10, false},
                         Case{"the loop moves to another processor half way", 64, true},
                         Case{"the loop moves half way, payloads of 16 KiB", 16 << 10, true}}) {
        SCOPED_TRACE(c.name);
        Seen mine;
        mine.moveAt = c.move ? uint64_t{Raisers} * EachRaiser / 2 : 0;
        mine.moveTo = second;
        seen = &mine;

        dvrcore core("/tmp/dvrcore-one-processor-test/bin/dvrcore");
        PLUGININFO plugin;
        plugin.loadOut.pluginId = 0x500000;
        for (uint64_t& mask : plugin.loadOut.interestMasks) mask = ~uint64_t{0};
        plugin.loadOut.acceptsWrite = 1;
        plugin.Write = Consume;
        plugin.filename = "consumer.so";
        CoreTestAccess::plugins(core).push_back(std::move(plugin));

        std::thread dispatcher([&] {
            PinThisThread(first);
            CoreTestAccess::DispatchEvents(core);
        });
        std::atomic<uint64_t> badAnswers{0};
        std::vector<std::thread> raisers;
        for (int r = 0; r < Raisers; ++r) {
            raisers.emplace_back([&, r] {
                PinThisThread(c.move && r == Raisers - 1 ? second : first);
                std::vector<uint8_t> payload(static_cast<size_t>(c.payloadBytes), 0x5a);
                _EventParmsIn event;
                std::memset(&event, 0, sizeof event);
                event.recordSize = EventParmsInSize;
                event.version = 1;
                event.sourceId = static_cast<uint64_t>(0x20 + r) << 16;
                event.kind = KindMask1;
                event.classBits = 0x1;
                event.data = payload.data();
                event.length = c.payloadBytes;
                for (uint32_t n = 0; n < EachRaiser; ++n) {
                    const Stamp stamp{static_cast<uint32_t>(r), n};
                    std::memcpy(payload.data(), &stamp, sizeof stamp);
                    for (;;) {
                        _EventParmsOut out{EventParmsOutSize, 1, 99};
                        _EventParmsIn copy = event;
                        EventCallback(&copy, &out);
                        if (out.result == EventAccepted) break;
                        // At the queue's bound: raised again once dispatch has taken some.
                        if (out.result != EventNoMemory) {
                            badAnswers.fetch_add(1);
                            return;
                        }
                        std::this_thread::yield();
                    }
                }
            });
        }
        for (auto& raiser : raisers) raiser.join();
        while (mine.delivered.load() < uint64_t{Raisers} * EachRaiser && badAnswers.load() == 0)
            std::this_thread::yield();
        core.RequestStop();
        dispatcher.join();

        EXPECT_EQ(badAnswers.load(), 0u);
        EXPECT_EQ(mine.outOfOrder, 0u);
        EXPECT_EQ(mine.foreign, 0u);
        for (int r = 0; r < Raisers; ++r)
            for (uint32_t n = 0; n < EachRaiser; ++n)
                ASSERT_EQ(mine.times[r][n], 1u) << "raiser " << r << " event " << n;
        EXPECT_EQ(core.QueuedEvents(), 0u);
        EXPECT_EQ(CoreTestAccess::payloadRegistry(core).HoldsOf(0x500000), 0u);
        CoreTestAccess::plugins(core).clear();
        seen = nullptr;
    }
}

}  // namespace
