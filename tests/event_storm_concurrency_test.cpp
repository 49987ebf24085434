// Raisers, kept payloads and their releases, keyed answers and a pair of threads that pass a
// baton, all racing the dispatch loop and its stop. Every event answered 0 must be delivered
// exactly once, in raising order per thread and across the baton; every refused one never; every
// payload freed once (the sanitizers watch the frees and the races).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

namespace {

constexpr int Raisers = 6;
// A raiser goes on until it is refused, staying at most this far ahead of deliveries.
constexpr uint32_t RaiserLead = 4096;
constexpr int Readers = 2;
constexpr uint32_t EachReader = 1500;
constexpr uint32_t BatonEvents = 6000;
// Streams of sequence numbers: one per raiser, one per reader, one shared by the baton pair.
constexpr int ReaderStream = Raisers;
constexpr int BatonStream = Raisers + Readers;
constexpr int Streams = BatonStream + 1;
// Raisers' streams grow as long as they raise.
constexpr uint32_t StreamLength[Streams] = {0, 0, 0, 0, 0, 0, EachReader, EachReader, BatonEvents};

struct Stamp {
    uint32_t stream;
    uint32_t sequence;
};

// What one consumer plugin saw; written on the dispatch thread only.
struct Seen {
    uint64_t id = 0;
    uint32_t keepEvery = 0;
    int64_t last[Streams];
    std::vector<std::vector<uint8_t>> times;
    uint64_t outOfOrder = 0, foreign = 0;
    std::atomic<uint32_t> progress[Streams] = {};  // the last sequence delivered, for the raisers' lead
    Seen() {
        for (int64_t& l : last) l = -1;
        for (uint32_t length : StreamLength) times.emplace_back(length, 0);
    }
};

Seen* consumers[2];
std::atomic<uint64_t> delivered{0};
std::mutex keptMutex;
std::deque<std::pair<uint64_t, void*>> kept;  // (keeper, payload) waiting for release

int32_t Consume(Seen& seen, void* in, void* out) {
    const auto* write = static_cast<const _WriteParmsIn*>(in);
    Stamp stamp{};
    if (!write->data || write->length != sizeof stamp) {
        ++seen.foreign;
        return 0;
    }
    std::memcpy(&stamp, write->data, sizeof stamp);
    if (stamp.stream >= Streams || (StreamLength[stamp.stream] != 0 && stamp.sequence >= StreamLength[stamp.stream])) {
        ++seen.foreign;
        return 0;
    }
    if (stamp.sequence >= seen.times[stamp.stream].size()) seen.times[stamp.stream].resize(stamp.sequence + 1, 0);
    if (static_cast<int64_t>(stamp.sequence) <= seen.last[stamp.stream]) ++seen.outOfOrder;
    seen.last[stamp.stream] = stamp.sequence;
    ++seen.times[stamp.stream][stamp.sequence];
    seen.progress[stamp.stream].store(stamp.sequence, std::memory_order_relaxed);
    if (stamp.sequence % seen.keepEvery == 0) {
        static_cast<_WriteParmsOut*>(out)->keep = 1;
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.emplace_back(seen.id, write->data);
    }
    delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int32_t WriteA(void* in, void* out) {
    return Consume(*consumers[0], in, out);
}
int32_t WriteB(void* in, void* out) {
    return Consume(*consumers[1], in, out);
}

_EventParmsIn Record(uint64_t sourceId, uint64_t kind, void* data, int32_t length) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = 1;
    event.sourceId = sourceId;
    event.kind = kind;
    event.data = data;
    event.length = length;
    return event;
}

int32_t Raise(_EventParmsIn event) {
    _EventParmsOut out{EventParmsOutSize, 1, 99};
    EventCallback(&event, &out);
    return out.result;
}

int32_t RaiseStamp(uint64_t sourceId, Stamp stamp, uint64_t key = 0) {
    _EventParmsIn event = Record(sourceId, KindMask1, &stamp, sizeof stamp);
    event.classBits = 0x1;
    event.key = key;
    return Raise(event);
}

int32_t Release(uint64_t holder, void* payload) {
    return Raise(Record(holder, KindRelease, payload, 0));
}

TEST(EventStorm, EveryAcceptedEventIsDeliveredOnceInOrderThroughTheStop) {
    Seen seenA, seenB;
    seenA.id = 0x500000;
    seenA.keepEvery = 3;
    seenB.id = 0x510000;
    seenB.keepEvery = 5;
    consumers[0] = &seenA;
    consumers[1] = &seenB;

    dvrcore core("/tmp/dvrcore-storm-test/bin/dvrcore");
    for (Seen* seen : consumers) {
        PLUGININFO plugin;
        plugin.loadOut.pluginId = seen->id;
        for (uint64_t& mask : plugin.loadOut.interestMasks) mask = ~uint64_t{0};
        plugin.loadOut.acceptsWrite = 1;
        plugin.Write = seen == &seenA ? WriteA : WriteB;
        plugin.filename = seen == &seenA ? "keeper_a.so" : "keeper_b.so";
        CoreTestAccess::plugins(core).push_back(std::move(plugin));
    }

    // accepted[s][n]: event n of stream s was answered 0.
    std::vector<std::vector<uint8_t>> accepted;
    for (uint32_t length : StreamLength) accepted.emplace_back(length, 0);
    std::atomic<uint64_t> badAnswers{0};
    const auto note = [&](int stream, uint32_t sequence, int32_t result) {
        if (sequence >= accepted[stream].size()) accepted[stream].resize(sequence + 1, 0);
        if (result == EventAccepted)
            accepted[stream][sequence] = 1;
        else if (result != EventRefused)
            badAnswers.fetch_add(1);
        return result == EventAccepted;
    };

    std::thread dispatcher([&] { CoreTestAccess::DispatchEvents(core); });
    std::atomic<bool> releasing{true};
    std::thread releaser([&] {
        for (;;) {
            std::pair<uint64_t, void*> next{0, nullptr};
            {
                std::lock_guard<std::mutex> lock(keptMutex);
                if (!kept.empty()) {
                    next = kept.front();
                    kept.pop_front();
                }
            }
            if (next.second) {
                if (Release(next.first, next.second) != EventAccepted) badAnswers.fetch_add(1);
            } else if (!releasing.load()) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });

    std::vector<std::thread> threads;
    for (int r = 0; r < Raisers; ++r) {
        threads.emplace_back([&, r] {
            const uint64_t source = static_cast<uint64_t>(0x20 + r) << 16;
            for (uint32_t n = 0;; ++n) {
                while (n > seenA.progress[r].load(std::memory_order_relaxed) + RaiserLead && !core.StopRequested())
                    std::this_thread::yield();
                const Stamp stamp{static_cast<uint32_t>(r), n};
                if (!note(r, n, RaiseStamp(source, stamp))) return;
            }
        });
    }
    for (int r = 0; r < Readers; ++r) {
        threads.emplace_back([&, r] {
            // A request reader: each answer waits until the one before is freed, by dispatch or by
            // the last release of a keeper.
            const uint64_t key = 0x7000 + r;
            ASSERT_TRUE(CoreTestAccess::requestRegistry(core).RegisterReader(key));
            const uint64_t source = static_cast<uint64_t>(0x40 + r) << 16;
            for (uint32_t n = 0; n < EachReader; ++n) {
                const Stamp stamp{static_cast<uint32_t>(ReaderStream + r), n};
                note(ReaderStream + r, n, RaiseStamp(source, stamp, key));
            }
            CoreTestAccess::requestRegistry(core).UnregisterReader();
        });
    }
    // Two threads that hand a baton to each other: each event is raised after the other thread's
    // previous one, so the stream they share must arrive in order as well.
    std::atomic<uint32_t> baton{0};
    for (uint32_t side = 0; side < 2; ++side) {
        threads.emplace_back([&, side] {
            const uint64_t source = static_cast<uint64_t>(0x50 + side) << 16;
            for (;;) {
                uint32_t n = baton.load(std::memory_order_acquire);
                while (n < BatonEvents && n % 2 != side) {
                    std::this_thread::yield();
                    n = baton.load(std::memory_order_acquire);
                }
                if (n >= BatonEvents) return;
                note(BatonStream, n, RaiseStamp(source, Stamp{BatonStream, n}));
                baton.store(n + 1, std::memory_order_release);
            }
        });
    }

    // The stop lands in the middle of the storm on any machine, fast or loaded.
    while (delivered.load(std::memory_order_relaxed) < 30000) std::this_thread::yield();
    core.RequestStop();
    dispatcher.join();
    for (auto& thread : threads) thread.join();
    releasing.store(false);
    releaser.join();

    EXPECT_EQ(badAnswers.load(), 0u);
    uint64_t acceptedCount = 0, refusedCount = 0;
    for (const Seen* seen : consumers) {
        SCOPED_TRACE(seen->id);
        EXPECT_EQ(seen->outOfOrder, 0u);
        EXPECT_EQ(seen->foreign, 0u);
        for (int s = 0; s < Streams; ++s) {
            ASSERT_LE(seen->times[s].size(), accepted[s].size()) << "stream " << s;
            for (uint32_t n = 0; n < accepted[s].size(); ++n) {
                const uint8_t times = n < seen->times[s].size() ? seen->times[s][n] : 0;
                ASSERT_EQ(times, accepted[s][n]) << "stream " << s << " event " << n;
                if (seen == &seenA) (accepted[s][n] ? acceptedCount : refusedCount) += 1;
            }
        }
        EXPECT_EQ(CoreTestAccess::payloadRegistry(core).HoldsOf(seen->id), 0u);
    }
    EXPECT_GT(acceptedCount, 0u);
    EXPECT_GT(refusedCount, 0u) << "the stop came after the storm: nothing raced it";
    EXPECT_EQ(core.QueuedEvents(), 0u);
    CoreTestAccess::plugins(core).clear();
}

}  // namespace
