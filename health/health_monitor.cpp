// The periodic check of wall clock and heap, memory throttling, the delivery watchdog and the
// event rate. Everything here runs on the I/O thread, one call at a time.
#include "health/health_monitor.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "core/platform.h"
#include "live_view/statistics.h"

namespace {

using Clock = boost::asio::steady_timer::clock_type;

constexpr std::chrono::milliseconds MonitorPeriod(100);
// How often the watchdog looks while the dispatch thread is in a call: what an untimed slow call's
// time is known to.
constexpr std::chrono::milliseconds DeliveryWatchPeriod(10);
constexpr uint64_t DefaultHeapLimit = 0x80000000ULL;  // 2 GiB
constexpr uint64_t RaisedHeapLimit = 0xC0000000ULL;   // 3 GiB
constexpr uint64_t ReleaseDelayNs = 60ULL * 1000 * 1000 * 1000;
constexpr int64_t NotThrottling = std::numeric_limits<int64_t>::max();
constexpr int64_t RateWindowNs = 1000000000;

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

Clock::time_point PeriodFromNow() {
    const auto now = Clock::now();
    if (now > Clock::time_point::max() - MonitorPeriod) return Clock::time_point::max();
    return now + MonitorPeriod;
}

}  // namespace

HealthMonitor::HealthMonitor(boost::asio::io_context& service, HealthPeer& core)
    : peer(core), monitorTimer(service), deliveryWatchTimer(service) {
    monitorTimer.expires_at(PeriodFromNow());
}

void HealthMonitor::StartMonitor() {
    monitorTimer.async_wait([this](const boost::system::error_code& error) { OnMonitorTimer(error); });
}

void HealthMonitor::OnMonitorTimer(const boost::system::error_code& error) {
    if (error || monitorStopped) return;
    MonitorTick();
}

// A wait that expired while the I/O thread was busy may have its completion queued behind this
// task; cancelling finds nothing to cancel then, so the flag is what keeps that completion from
// ticking and re-arming through the stop sequence.
void HealthMonitor::StopMonitor() {
    monitorStopped = true;
    monitorTimer.cancel();
    deliveryWatchTimer.cancel();
}

// Untimed Writes would hide a slow plugin; the watchdog sees every call that outlasts its looks.
bool HealthMonitor::WatchDeliveries() {
    WatchedCall ended{};
    bool busy = false;
    if (peer.LookAtDispatchCall(&ended, &busy) && ended.slow)
        peer.ReportSlowDelivery(ended.index, ended.call == DeliveryCall::Write ? "write" : "update config", ended.ns);
    if (busy && !deliveryWatchArmed && !monitorStopped) {
        deliveryWatchArmed = true;
        deliveryWatchTimer.expires_after(DeliveryWatchPeriod);
        deliveryWatchTimer.async_wait([this](const boost::system::error_code& error) { OnDeliveryWatchTimer(error); });
    }
    return busy;
}

void HealthMonitor::OnDeliveryWatchTimer(const boost::system::error_code& error) {
    deliveryWatchArmed = false;
    if (error || monitorStopped) return;
    WatchDeliveries();
}

void HealthMonitor::MonitorTick() {
    Platform& platform = peer.Surroundings();
    if (heapLimit == 0) heapLimit = HeapLimitFor(platform);

    const bool throttlingEnabled = peer.ThrottlingEnabled();
    const int64_t wall = platform.WallTime();
    if (lastWallTime != 0) {
        const int32_t diff = SecondsBetween(lastWallTime, wall);
        if (diff > 1 || diff < -1) {
            char text[64];
            std::snprintf(text, sizeof text, "system time changed by %d seconds", diff);
            peer.Warn(text);
        }
    } else if (throttlingEnabled) {
        peer.PublishMemoryStatus();
    }

    if (throttlingEnabled && wall != lastWallTime) {
        uint64_t allocated = 0;
        if (platform.HeapAllocatedBytes(&allocated)) SetMemoryThrottling(allocated > heapLimit);
    }
    lastWallTime = wall;
    SampleEventRate();
    WatchDeliveries();

    monitorTimer.expires_at(PeriodFromNow());
    monitorTimer.async_wait([this](const boost::system::error_code& error) { OnMonitorTimer(error); });
}

void HealthMonitor::SetMemoryThrottling(bool over) {
    const int64_t t = peer.Now();
    memoryOverLimit.store(over);
    if (over) {
        if (lastOverLimitTime == NotThrottling) {
            peer.Warn("available system memory is low, throttling video");
            peer.PublishMemoryStatus();
        }
        lastOverLimitTime = t;
        return;
    }
    // Not throttling, a clock that went back, or the last high reading less than 60 s old. The
    // difference is taken unsigned so that no clock value can overflow it.
    if (lastOverLimitTime == NotThrottling || t < lastOverLimitTime ||
        static_cast<uint64_t>(t) - static_cast<uint64_t>(lastOverLimitTime) < ReleaseDelayNs)
        return;
    peer.Warn("available system memory ok, not throttling video");
    peer.PublishMemoryStatus();
    lastOverLimitTime = NotThrottling;
}

void HealthMonitor::SampleEventRate() {
    shownHeapLimit.store(heapLimit);
    const int64_t now = peer.Now();
    const uint64_t events = peer.DispatchedEvents();
    if (rateWindowNs == 0 || now < rateWindowNs) {
        rateWindowNs = now;
        rateWindowEvents = events;
        return;
    }
    if (now - rateWindowNs < RateWindowNs) return;
    shownEventsPerSecond.store(static_cast<double>(events - rateWindowEvents) * 1e9 /
                               static_cast<double>(now - rateWindowNs));
    rateWindowNs = now;
    rateWindowEvents = events;
}
