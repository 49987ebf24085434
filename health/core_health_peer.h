// The health monitor's peer on the core's side: what it reads and raises through the core.
#pragma once

#include "health/health_monitor.h"

class dvrcore;

class CoreHealthPeer final : public HealthPeer {
public:
    explicit CoreHealthPeer(dvrcore& owner) : core(owner) {}
    CoreHealthPeer(const CoreHealthPeer&) = delete;
    CoreHealthPeer& operator=(const CoreHealthPeer&) = delete;

    int64_t Now() override;
    Platform& Surroundings() override;
    bool ThrottlingEnabled() override;
    void PublishMemoryStatus() override;
    void Warn(const char* text) override;
    bool LookAtDispatchCall(WatchedCall* ended, bool* busy) override;
    void ReportSlowDelivery(unsigned index, const char* what, int64_t ns) override;
    uint64_t DispatchedEvents() override;

private:
    dvrcore& core;
};
