// The health monitor: ten times a second on the I/O thread it looks at the wall clock (a jump of
// more than a second is reported), at the heap against a limit derived from the machine's memory
// (memory throttling, released 60 s after the last high reading), at the call the dispatch thread
// is in (the watchdog that times untimed Writes) and at the event rate the live view shows. It
// owns its timers and state; it reaches the core only through HealthPeer.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <limits>

class Platform;
struct WatchedCall;

// What the monitor needs of the core it watches.
class HealthPeer {
public:
    // The core's clock: steady nanoseconds. I/O thread.
    virtual int64_t Now() = 0;
    // Wall clock, heap reading and machine memory. I/O thread.
    virtual Platform& Surroundings() = 0;
    // Whether the configuration allows throttling; fixed before the first tick.
    virtual bool ThrottlingEnabled() = 0;
    // Raises the memory document, which reads MemoryOverLimit. I/O thread.
    virtual void PublishMemoryStatus() = 0;
    // One level-50 line of the core's own. I/O thread.
    virtual void Warn(const char* text) = 0;
    // One look at the dispatch thread's call: true, with *ended, when an untimed call seen at an
    // earlier look has ended since; *busy whether a call is in progress now. I/O thread.
    virtual bool LookAtDispatchCall(WatchedCall* ended, bool* busy) = 0;
    // Names a call that took ns in a level-50 line. I/O thread.
    virtual void ReportSlowDelivery(unsigned index, const char* what, int64_t ns) = 0;
    // Events dispatched so far. I/O thread.
    virtual uint64_t DispatchedEvents() = 0;

protected:
    ~HealthPeer() = default;
};

// Calls not marked otherwise run on the I/O thread, the one that runs the service given to the
// constructor; a test that has no such thread stands in for it.
class HealthMonitor {
public:
    // Neither is owned; both outlive the monitor. The first tick is due 100 ms from now.
    HealthMonitor(boost::asio::io_context& service, HealthPeer& core);
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Main thread, once, before anything else uses the timer: arms the monitor; its first tick
    // follows as soon as the I/O thread serves it once the initial expiry has passed.
    void StartMonitor();
    // The stop's end of the monitor (the stop sequence posts it): no tick or look runs after it,
    // whatever completion was queued already.
    void StopMonitor();

    // The completion of the wait on monitorTimer: with an error, or once stopped, the monitor ends.
    void OnMonitorTimer(const boost::system::error_code& error);
    // One tick; it ends by arming the timer again.
    void MonitorTick();
    // One heap reading: enters or leaves throttling.
    void SetMemoryThrottling(bool over);
    // One look of the watchdog; true while the dispatch thread is in a call.
    bool WatchDeliveries();

    // Any thread: whether the latest heap reading was above the limit (event intake refuses
    // throttleable events while it is).
    bool MemoryOverLimit() const { return memoryOverLimit.load(); }
    // Any thread: as the last tick published them for the live view.
    double EventsPerSecond() const { return shownEventsPerSecond.load(); }
    uint64_t HeapLimit() const { return shownHeapLimit.load(); }

    // The flag alone, without the throttling state's lines and documents: for tests that stand in
    // for a heap reading where only event intake matters.
    void SetMemoryOverLimit(bool over) { memoryOverLimit.store(over); }

private:
    void OnDeliveryWatchTimer(const boost::system::error_code& error);
    // Publishes the heap limit and, once a whole second has passed, the event rate.
    void SampleEventRate();

    HealthPeer& peer;
    boost::asio::steady_timer monitorTimer;
    // Looks at the dispatch thread's call often while it is in one, between the ticks.
    boost::asio::steady_timer deliveryWatchTimer;
    bool deliveryWatchArmed = false;
    bool monitorStopped = false;

    std::atomic<bool> memoryOverLimit{false};
    // The latest over-limit reading while throttling; the largest value: not throttling.
    int64_t lastOverLimitTime = std::numeric_limits<int64_t>::max();
    uint64_t heapLimit = 0;    // 0: not yet computed
    int64_t lastWallTime = 0;  // 0: no tick yet

    // The event rate over the last whole second measured.
    int64_t rateWindowNs = 0;
    uint64_t rateWindowEvents = 0;
    std::atomic<double> shownEventsPerSecond{0};
    std::atomic<uint64_t> shownHeapLimit{0};
};
