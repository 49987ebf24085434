/*
 * Passes the monitor's questions and reports straight to the core given at construction. It keeps
 * no state beyond that reference, so the core must outlive it, and each call runs on the monitor's
 * calling thread.
 */
#include "health/core_health_peer.h"

#include "core/dvrcore.h"
#include "live_view/statistics.h"
#include "logging/log.h"

int64_t CoreHealthPeer::Now() {
    return core.Now();
}

Platform& CoreHealthPeer::Surroundings() {
    return *core.platform;
}

bool CoreHealthPeer::ThrottlingEnabled() {
    return core.throttlingEnabled;
}

void CoreHealthPeer::PublishMemoryStatus() {
    core.PublishMemoryStatus();
}

void CoreHealthPeer::Warn(const char* text) {
    CoreLog(LogWarning, "%s", text);
}

bool CoreHealthPeer::LookAtDispatchCall(WatchedCall* ended, bool* busy) {
    // A build without the statistics has no call word to look at.
    if (!LiveViewBuilt) {
        *busy = false;
        // *ended stays unwritten: the monitor reads it only after true, and busy false keeps its
        // 10 ms timer unarmed.
        return false;
    }
    return core.statistics.Watch(MonotonicNanos(), ended, busy);
}

void CoreHealthPeer::ReportSlowDelivery(unsigned index, const char* what, int64_t ns) {
    core.ReportSlowDelivery(index, what, ns, nullptr);
}

uint64_t CoreHealthPeer::DispatchedEvents() {
    return core.statistics.DispatchedEvents();
}
