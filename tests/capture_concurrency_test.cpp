// A capture watched from several raising threads at once while the tool's side takes records out
// on another: every record is in the buffer or counted by a Drop record, records from one thread
// stay in its order, and unwatching while they raise is safe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/capture.h"
#include "live_view/capture_ring.h"
#include "live_view/event_tap.h"

namespace {

using namespace dvrcore_capture;

TEST(CaptureTapConcurrency, RaisersOnManyThreadsAndATakerLoseNothingUncounted) {
    std::string why;
    auto ring = CaptureRing::Create(CaptureRing::MinCapacity * 4, &why);
    ASSERT_TRUE(ring) << why;
    auto tool = CaptureRing::Map(dup(ring->Fd()), &why);
    ASSERT_TRUE(tool) << why;
    EventTap tap;
    auto watcher = tap.WatchCapture(TapFilter(), std::move(ring), 4096);
    ASSERT_TRUE(watcher);
    // A monitor beside it, as when both watch.
    auto monitor = tap.Watch(TapFilter(), nullptr);
    ASSERT_TRUE(monitor);

    constexpr int Threads = 4;
    constexpr uint64_t PerThread = 20000;
    std::atomic<int> running{Threads};
    std::vector<std::thread> raisers;
    for (int t = 0; t < Threads; ++t) {
        raisers.emplace_back([&, t] {
            std::vector<uint8_t> payload(64);
            for (uint64_t i = 0; i < PerThread; ++i) {
                _EventParmsIn event{};
                event.recordSize = sizeof event;
                event.sourceId = static_cast<uint64_t>(t + 1) << 16;
                event.kind = KindMask0;
                event.length = static_cast<int32_t>(payload.size());
                std::memcpy(payload.data(), &i, sizeof i);
                event.data = payload.data();
                tap.Publish(TapRecord::OfWholeEvent(TapType::Event, event));
            }
            running.fetch_sub(1);
        });
    }
    std::map<uint64_t, uint64_t> next;  // per source: the number expected next
    uint64_t events = 0, dropped = 0;
    std::string taken;
    std::vector<TapRecord> monitored;
    const auto drain = [&] {
        int got;
        while ((got = tool->Take(&taken, &why)) == 1) {
            Record record;
            std::memcpy(&record.header, taken.data(), sizeof record.header);
            record.bytes = taken;
            ASSERT_EQ(CheckRecord(taken), "");
            if (record.Type() == RecordType::Drop) {
                dropped += record.Drops().dropped[static_cast<size_t>(RecordType::Event)];
                continue;
            }
            uint64_t number = 0;
            std::memcpy(&number, record.Payload().data(), sizeof number);
            uint64_t& expected = next[record.Event().event.sourceId];
            ASSERT_GE(number, expected);  // in its thread's order, gaps only where drops are
            expected = number + 1;
            ++events;
        }
        ASSERT_EQ(got, 0) << why;
        monitored.clear();
        monitor->Take(&monitored, 4096);
    };
    while (running.load() > 0) drain();
    for (auto& raiser : raisers) raiser.join();
    drain();
    // What the core could not place yet is in the header for the tool.
    for (size_t k = 0; k < DropKinds; ++k) dropped += tool->Header().unplaced[k].load();
    EXPECT_EQ(events + dropped, Threads * PerThread);

    // Unwatching while raisers go on is safe, and they find the tap quiet afterwards.
    std::atomic<bool> stop{false};
    std::thread late([&] {
        _EventParmsIn event{};
        while (!stop.load()) tap.Publish(TapRecord::OfEvent(TapType::Event, event));
    });
    tap.Unwatch(watcher);
    tap.Unwatch(monitor);
    watcher.reset();
    stop.store(true);
    late.join();
    EXPECT_FALSE(tap.Watching());
}

}  // namespace
