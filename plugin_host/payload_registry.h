// Who holds which queued payload, so that each payload is freed exactly when its last holder
// lets go. The registry never frees anything itself: its answers tell the caller when to.
//
// The dispatch loop's own hold and the hold of the plugin it is calling are kept apart from the
// shared table: a payload that no plugin keeps never enters it, so delivering such an event takes
// no lock here. A release that arrives while such a hold is current is still seen (the current
// delivery is published through a sequence counter), so what plugins observe is the same as if
// every hold were entered in the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

class PayloadRegistry {
public:
    // Records one hold of holderId on address; a null address is ignored. Thread-safe.
    void AddHold(const void* address, uint64_t holderId);
    // Removes every hold of holderId on address. True only when this call removed the last
    // hold on address, so a stray or repeated release never leads to a second free. A null
    // address answers false. Thread-safe.
    bool ReleaseHold(const void* address, uint64_t holderId);
    // Calls report(address, holder) for every remaining hold, in address order and, for one
    // address, in the order the holds were taken; then forgets them all.
    template <typename Report>
    void ReportLeaks(Report report) {
        std::vector<std::pair<const void*, std::vector<uint64_t>>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [address, entry] : entries_) {
                if (!entry.holders.empty()) left.emplace_back(address, std::move(entry.holders));
            }
            entries_.clear();
        }
        std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [address, holders] : left) {
            for (uint64_t holder : holders) report(address, holder);
        }
    }
    // Number of holds on address in the shared table (the dispatch loop's own not counted).
    size_t HoldCount(const void* address);
    // Payloads holderId keeps beyond the call that delivered them; walks the table.
    size_t HoldsOf(uint64_t holderId);
    // HoldsOf for every holder at once, in one walk of the table.
    std::unordered_map<uint64_t, size_t> HoldsByHolder();

    // The dispatch loop's side, main thread only, one payload at a time. Together they do what
    // AddHold(address, CoreId) ... AddHold/ReleaseHold per plugin ... ReleaseHold(address, CoreId)
    // would, except that the loop's own hold cannot be dropped by a release from a plugin.
    // Inline, since they run once per event and once per delivery; only a payload some plugin
    // keeps leaves the inline path.
    void BeginDispatch(const void* address) {
        dispatching_ = address;
        kept_ = false;
        pinned_ = false;
    }
    // A hold of holderId for the duration of one call.
    void BeginDelivery(uint64_t holderId) {
        if (!dispatching_) return;
        holder_ = holderId;
        PublishDelivery(dispatching_, holderId);
    }
    // keep: the hold outlives the call until holderId releases it; otherwise it ends here. False:
    // memory ran out recording the hold, and the payload is pinned: no answer of this registry
    // will ever tell a caller to free it, since its keeper may still use it.
    bool EndDelivery(bool keep) { return !dispatching_ || !keep || RecordKept(); }
    // Drops the loop's own hold. True: no hold is left, free the payload now.
    bool EndDispatch() {
        const void* address = dispatching_;
        dispatching_ = nullptr;
        if (!address) return false;
        // Later releases of this address must not be taken for a hold of the call that just ended.
        PublishDelivery(nullptr, 0);
        return (!kept_ && !pinned_) || EndKeptDispatch(address);
    }

private:
    struct Entry {
        std::vector<uint64_t> holders;  // one per hold, in the order taken
        bool dispatching = false;       // the dispatch loop still holds it
        bool pinned = false;            // a keeper's hold could not be recorded: never freed
    };
    // The delivery in progress, written by the main thread alone. A reader takes the sequence
    // before and after reading the fields; an odd or changed sequence means a write was under way.
    // A field read with acquire that shows a newer write also shows that write's odd sequence.
    void PublishDelivery(const void* address, uint64_t holderId) {
        const uint64_t sequence = deliverySequence_.load(std::memory_order_relaxed);
        deliverySequence_.store(sequence + 1, std::memory_order_relaxed);
        // Release stores rather than a standalone fence: as cheap on x86, and the thread
        // sanitizer models them, so its tree checks this very protocol.
        deliveryAddress_.store(address, std::memory_order_release);
        deliveryHolder_.store(holderId, std::memory_order_release);
        deliverySequence_.store(sequence + 2, std::memory_order_release);
        delivery_ = sequence + 2;
    }
    // EndDelivery and EndDispatch for a payload the plugin keeps, or kept, under the lock.
    bool RecordKept();
    bool EndKeptDispatch(const void* address);
    // The sequence of the delivery whose holder is holderId on address, or 0.
    uint64_t CurrentDelivery(const void* address, uint64_t holderId) const;

    std::mutex mutex_;  // leaf lock: nothing else is taken while it is held
    std::unordered_map<const void*, Entry> entries_ GUARDED_BY(mutex_);
    uint64_t releasedDelivery_ GUARDED_BY(mutex_) = 0;  // a release hit this delivery's hold

    std::atomic<uint64_t> deliverySequence_{0};
    std::atomic<const void*> deliveryAddress_{nullptr};
    std::atomic<uint64_t> deliveryHolder_{0};

    // Main thread only.
    const void* dispatching_ = nullptr;
    uint64_t delivery_ = 0;
    uint64_t holder_ = 0;
    bool kept_ = false;
    bool pinned_ = false;
};
