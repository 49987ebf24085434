// Who holds which queued payload, so that each payload is freed exactly when its last holder
// lets go. The registry never frees anything itself: ReleaseHold tells its caller when to.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class PayloadRegistry {
public:
    // Records one hold of holderId on address; a null address is ignored. Thread-safe.
    void AddHold(const void* address, uint64_t holderId);
    // Removes every hold of holderId on address. True only when this call removed the last
    // hold on address, so a stray or repeated release never leads to a second free.
    // A null address answers false. Thread-safe.
    bool ReleaseHold(const void* address, uint64_t holderId);
    // Calls report(address, holder) for every remaining hold in address order, then forgets them.
    template <typename Report>
    void ReportLeaks(Report report) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [address, holder] : holds_) report(address, holder);
        holds_.clear();
    }
    // Number of holds on address; for tests and diagnostics.
    size_t HoldCount(const void* address);

private:
    std::mutex mutex_;  // leaf lock: nothing else is taken while it is held
    std::multimap<const void*, uint64_t> holds_;
};
