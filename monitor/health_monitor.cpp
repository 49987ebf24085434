// The periodic check of wall clock and heap, and memory throttling.
#include <chrono>

#include "core/dvrcore.h"

void dvrcore::OnMonitorTimer(const boost::system::error_code& error) {
    if (error) return;
    MonitorTick();
}

void dvrcore::MonitorTick() {
    monitorTimer.expires_after(std::chrono::milliseconds(100));
    monitorTimer.async_wait([this](const boost::system::error_code& error) { OnMonitorTimer(error); });
}

void dvrcore::SetMemoryThrottling(bool over) { memoryOverLimit.store(over); }
