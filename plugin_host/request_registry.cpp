#include "plugin_host/request_registry.h"

#include <new>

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
        if (!admitting_.load() || cancelledKeys_.count(key)) return false;
        auto found = readerSlots_.find(std::this_thread::get_id());
        if (found == readerSlots_.end()) return false;
        slot = found->second.get();
    }
    // Only the owning thread destroys its slot, so it outlives this wait.
    if (copy) {
        std::unique_lock<std::mutex> lock(slot->mutex);
        slot->emptied.wait(lock, [this, slot] { return slot->pending == nullptr || !admitting_.load(); });
        if (!admitting_.load()) return false;
        slot->pending = copy;
    }
    return true;
}

void RequestRegistry::ClearPending(const void* address) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [thread, slot] : readerSlots_) {
        bool emptied = false;
        {
            std::lock_guard<std::mutex> slotLock(slot->mutex);
            if (slot->pending == address) {
                slot->pending = nullptr;
                emptied = true;
            }
        }
        // Outside the slot's mutex, so the woken thread does not block on it at once; the registry
        // mutex still keeps the slot alive.
        if (emptied) slot->emptied.notify_one();
    }
}

bool RequestRegistry::RegisterReader() {
    // The slot is made before the lock is taken, so no other thread ever sees an entry without one.
    try {
        auto slot = std::make_unique<ReaderSlot>();
        std::lock_guard<std::mutex> lock(mutex_);
        readerSlots_.try_emplace(std::this_thread::get_id(), std::move(slot));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void RequestRegistry::UnregisterReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    readerSlots_.erase(std::this_thread::get_id());
}

void RequestRegistry::StopAdmitting() {
    std::lock_guard<std::mutex> lock(mutex_);
    admitting_.store(false);
    // Taking each slot's mutex orders the flag before a waiter's next look at it.
    for (auto& [thread, slot] : readerSlots_) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        slot->emptied.notify_all();
    }
}

void RequestRegistry::OpenReaders(uint64_t pluginId) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    plugins_[pluginId].open = true;
}

RequestRegistry::ReaderClaim RequestRegistry::ClaimReader(uint64_t pluginId) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found == plugins_.end() || !found->second.open) return ReaderClaim();
    ++found->second.running;
    return ReaderClaim(this, pluginId);
}

void RequestRegistry::ReleaseReader(uint64_t pluginId) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found == plugins_.end()) return;
    if (--found->second.running == 0) readerEnded_.notify_all();
}

void RequestRegistry::RetireReaders(uint64_t pluginId, std::chrono::milliseconds interval,
                                    const std::function<void(int)>& stillRunning) {
    std::unique_lock<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found == plugins_.end()) return;
    PluginReaders& readers = found->second;
    readers.open = false;
    while (readers.running > 0) {
        if (readerEnded_.wait_for(lock, interval, [&readers] { return readers.running == 0; })) break;
        const int running = readers.running;
        lock.unlock();
        stillRunning(running);
        lock.lock();
    }
    plugins_.erase(pluginId);
}
