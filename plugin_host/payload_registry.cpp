#include "plugin_host/payload_registry.h"

void PayloadRegistry::AddHold(const void* address, uint64_t holderId) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // upper_bound keeps holds of one address in insertion order.
    holds_.emplace_hint(holds_.upper_bound(address), address, holderId);
}

bool PayloadRegistry::ReleaseHold(const void* address, uint64_t holderId) {
    if (!address) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = holds_.equal_range(address);
    bool removed = false;
    while (first != last) {
        if (first->second == holderId) {
            first = holds_.erase(first);
            removed = true;
        } else {
            ++first;
        }
    }
    return removed && holds_.find(address) == holds_.end();
}

size_t PayloadRegistry::HoldCount(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return holds_.count(address);
}
