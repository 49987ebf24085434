#include "plugin_host/payload_registry.h"

#include <new>
#include <thread>

void PayloadRegistry::AddHold(const void* address, uint64_t holderId) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[address].holders.push_back(holderId);
}

bool PayloadRegistry::ReleaseHold(const void* address, uint64_t holderId) {
    if (!address) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the table lookup, because a payload in its first delivery usually has no entry
    // yet; RecordKept compares this number later.
    if (const uint64_t delivery = CurrentDelivery(address, holderId)) releasedDelivery_ = delivery;
    auto found = entries_.find(address);
    if (found == entries_.end()) return false;
    Entry& entry = found->second;
    // Holders 7, 9, 7 released by 7 leave just 9, and the answer is false.
    const auto kept = std::remove(entry.holders.begin(), entry.holders.end(), holderId);
    if (kept == entry.holders.end()) return false;
    entry.holders.erase(kept, entry.holders.end());
    // An empty entry stays while the loop dispatches it, leaving the true answer to
    // EndKeptDispatch.
    if (!entry.holders.empty() || entry.dispatching || entry.pinned) return false;
    entries_.erase(found);
    return true;
}

size_t PayloadRegistry::HoldCount(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(address);
    return found == entries_.end() ? 0 : found->second.holders.size();
}

size_t PayloadRegistry::HoldsOf(uint64_t holderId) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t held = 0;
    for (const auto& entry : entries_)
        held += static_cast<size_t>(std::count(entry.second.holders.begin(), entry.second.holders.end(), holderId));
    return held;
}

std::unordered_map<uint64_t, size_t> PayloadRegistry::HoldsByHolder() {
    std::unordered_map<uint64_t, size_t> held;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_)
        for (const uint64_t holder : entry.second.holders) ++held[holder];
    return held;
}

uint64_t PayloadRegistry::CurrentDelivery(const void* address, uint64_t holderId) const {
    for (;;) {
        const uint64_t before = deliverySequence_.load(std::memory_order_acquire);
        if (before & 1) {
            // The main thread is between two stores; it never waits for anything there.
            std::this_thread::yield();
            continue;
        }
        const void* current = deliveryAddress_.load(std::memory_order_acquire);
        const uint64_t holder = deliveryHolder_.load(std::memory_order_acquire);
        if (deliverySequence_.load(std::memory_order_relaxed) != before) continue;
        return current && current == address && holder == holderId ? before : 0;
    }
}

bool PayloadRegistry::RecordKept() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A release from the holder during its own call already ended the hold it now keeps.
    if (releasedDelivery_ == delivery_) return true;
    try {
        Entry& entry = entries_[dispatching_];
        entry.dispatching = true;
        entry.holders.push_back(holder_);
    } catch (const std::bad_alloc&) {
        // Without its hold on record the keeper's release could not be told apart from a stray
        // one, and another holder's release would free what the keeper still uses.
        auto found = entries_.find(dispatching_);
        if (found != entries_.end()) found->second.pinned = true;
        // Needed as well as the entry's flag: if creating the entry itself failed, only this
        // member tells EndKeptDispatch not to answer true.
        pinned_ = true;
        return false;
    }
    kept_ = true;
    return true;
}

bool PayloadRegistry::EndKeptDispatch(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(address);
    if (found == entries_.end()) return !pinned_;
    // From here a holder's last ReleaseHold can erase the entry and answer true.
    found->second.dispatching = false;
    if (!found->second.holders.empty() || found->second.pinned) return false;
    entries_.erase(found);
    return true;
}
