#include "plugin_host/request_registry.h"

void RequestRegistry::CancelKey(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelledKeys_.insert(key);
}

void RequestRegistry::LiftCancel(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelledKeys_.erase(key);
}

bool RequestRegistry::AdmitKeyed(uint64_t key, const void* copy) {
    ReaderSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelledKeys_.count(key)) return false;
        auto found = readerSlots_.find(std::this_thread::get_id());
        if (found == readerSlots_.end()) return false;
        slot = found->second.get();
    }
    // Only the owning thread destroys its slot, so it outlives this wait.
    if (copy) {
        std::unique_lock<std::mutex> lock(slot->mutex);
        slot->emptied.wait(lock, [slot] { return slot->pending == nullptr; });
        slot->pending = copy;
    }
    return true;
}

void RequestRegistry::ClearPending(const void* address) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [thread, slot] : readerSlots_) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        if (slot->pending == address) {
            slot->pending = nullptr;
            slot->emptied.notify_one();
        }
    }
}

void RequestRegistry::RegisterReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = readerSlots_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<ReaderSlot>();
}

void RequestRegistry::UnregisterReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    readerSlots_.erase(std::this_thread::get_id());
}

#include "core/dvrcore.h"

// Reader threads for keyed requests are not started yet: a request only lifts its key's cancel.
void dvrcore::StartRequest(const _EventParmsIn& event, _EventParmsOut* out) {
    requestRegistry.LiftCancel(event.key);
    out->result = EventAccepted;
}
