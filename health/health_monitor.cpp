// The periodic check of wall clock and heap, and memory throttling. Everything here runs on the
// I/O thread, one call at a time.
#include <chrono>
#include <cstdint>
#include <limits>

#include "core/dvrcore.h"
#include "logging/log.h"
#include "live_view/statistics.h"

namespace {

constexpr std::chrono::milliseconds MonitorPeriod(100);
// How often the watchdog looks while the dispatch thread is in a call: what an untimed slow call's
// time is known to.
constexpr std::chrono::milliseconds DeliveryWatchPeriod(10);
constexpr uint64_t DefaultHeapLimit = 0x80000000ULL;  // 2 GiB
constexpr uint64_t RaisedHeapLimit = 0xC0000000ULL;   // 3 GiB
constexpr uint64_t ReleaseDelayNs = 60ULL * 1000 * 1000 * 1000;
constexpr int64_t NotThrottling = std::numeric_limits<int64_t>::max();

uint64_t HeapLimitFor(Platform& platform) {
    uint64_t total = 0;
    std::string machine;
    if (!platform.MemoryFigures(&total, &machine)) return DefaultHeapLimit;
    if (total <= DefaultHeapLimit) return total;
    if (total <= RaisedHeapLimit) return DefaultHeapLimit;
    return machine == "x86_64" ? RaisedHeapLimit : DefaultHeapLimit;
}

// Saturates instead of wrapping: a jump of more than 68 years must not look like a small one.
int32_t SecondsBetween(int64_t earlier, int64_t later) {
    const int64_t diff = later - earlier;
    if (diff > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (diff < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(diff);
}

boost::asio::steady_timer::time_point NextTick() {
    using Clock = boost::asio::steady_timer::clock_type;
    const auto now = Clock::now();
    if (now > Clock::time_point::max() - MonitorPeriod) return Clock::time_point::max();
    return now + MonitorPeriod;
}

}  // namespace

void dvrcore::OnMonitorTimer(const boost::system::error_code& error) {
    if (error || monitorStopped) return;
    MonitorTick();
}

// A wait that expired while the I/O thread was busy may have its completion queued behind this
// task; cancelling finds nothing to cancel then, so the flag is what keeps that completion from
// ticking and re-arming through the stop sequence.
void dvrcore::StopMonitor() {
    monitorStopped = true;
    monitorTimer.cancel();
    deliveryWatchTimer.cancel();
}

// Untimed Writes would hide a slow plugin; the watchdog sees every call that outlasts its looks.
bool dvrcore::WatchDeliveries() {
    if (!LiveViewBuilt) return false;
    WatchedCall ended{};
    bool busy = false;
    if (statistics.Watch(MonotonicNanos(), &ended, &busy) && ended.slow)
        ReportSlowDelivery(ended.index, ended.call == DeliveryCall::Write ? "write" : "update config", ended.ns,
                           nullptr);
    if (busy && !deliveryWatchArmed && !monitorStopped) {
        deliveryWatchArmed = true;
        deliveryWatchTimer.expires_after(DeliveryWatchPeriod);
        deliveryWatchTimer.async_wait([this](const boost::system::error_code& error) { OnDeliveryWatchTimer(error); });
    }
    return busy;
}

void dvrcore::OnDeliveryWatchTimer(const boost::system::error_code& error) {
    deliveryWatchArmed = false;
    if (error || monitorStopped) return;
    WatchDeliveries();
}

void dvrcore::MonitorTick() {
    if (heapLimit == 0) heapLimit = HeapLimitFor(*platform);

    const int64_t wall = platform->WallTime();
    if (lastWallTime != 0) {
        const int32_t diff = SecondsBetween(lastWallTime, wall);
        if (diff > 1 || diff < -1) CoreLog(LogWarning, "system time changed by %d seconds", diff);
    } else if (throttlingEnabled) {
        PublishMemoryStatus();
    }

    if (throttlingEnabled && wall != lastWallTime) {
        uint64_t allocated = 0;
        if (platform->HeapAllocatedBytes(&allocated)) SetMemoryThrottling(allocated > heapLimit);
    }
    lastWallTime = wall;
    SampleEventRate();
    WatchDeliveries();

    monitorTimer.expires_at(NextTick());
    monitorTimer.async_wait([this](const boost::system::error_code& error) { OnMonitorTimer(error); });
}

void dvrcore::SetMemoryThrottling(bool over) {
    const int64_t t = Now();
    memoryOverLimit.store(over);
    if (over) {
        if (lastOverLimitTime == NotThrottling) {
            CoreLog(LogWarning, "available system memory is low, throttling video");
            PublishMemoryStatus();
        }
        lastOverLimitTime = t;
        return;
    }
    // Not throttling, a clock that went back, or the last high reading less than 60 s old. The
    // difference is taken unsigned so that no clock value can overflow it.
    if (lastOverLimitTime == NotThrottling || t < lastOverLimitTime ||
        static_cast<uint64_t>(t) - static_cast<uint64_t>(lastOverLimitTime) < ReleaseDelayNs)
        return;
    CoreLog(LogWarning, "available system memory ok, not throttling video");
    PublishMemoryStatus();
    lastOverLimitTime = NotThrottling;
}
