#include "plugin_host/request_registry.h"

#include <new>
#include <system_error>
#include <vector>

RequestRegistry::~RequestRegistry() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        for (const auto& entry : plugins_) ids.push_back(entry.first);
    }
    for (uint64_t id : ids) RetireReaders(id, std::chrono::hours(1), [](int) {});
}

void RequestRegistry::CancelKey(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cancelledKeys_.find(key);
    if (found != cancelledKeys_.end()) {
        cancelOrder_.splice(cancelOrder_.end(), cancelOrder_, found->second);
        return;
    }
    cancelOrder_.push_back(key);
    try {
        cancelledKeys_.emplace(key, std::prev(cancelOrder_.end()));
    } catch (...) {
        cancelOrder_.pop_back();
        throw;
    }
    if (cancelledKeys_.size() > MaxCancelledKeys) ForgetOldestCancel();
}

// A key that a running reader serves is the one its answers carry: moved to the back instead, so
// the reader still hears the cancel. Such keys are far fewer than the bound, so one is found soon.
void RequestRegistry::ForgetOldestCancel() {
    for (size_t looked = 0; looked < cancelOrder_.size(); ++looked) {
        const uint64_t oldest = cancelOrder_.front();
        if (readerKeys_.count(oldest) == 0) {
            cancelledKeys_.erase(oldest);
            cancelOrder_.pop_front();
            return;
        }
        cancelOrder_.splice(cancelOrder_.end(), cancelOrder_, cancelOrder_.begin());
    }
}

void RequestRegistry::LiftCancel(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cancelledKeys_.find(key);
    if (found == cancelledKeys_.end()) return;
    cancelOrder_.erase(found->second);
    cancelledKeys_.erase(found);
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
    if (!copy) return true;
    // Only the owning thread destroys its slot, and only it fills it: once empty, it stays empty
    // until this thread records the copy below.
    {
        std::unique_lock<std::mutex> lock(slot->mutex);
        slot->emptied.wait(lock, [this, slot] { return slot->pending == nullptr || !admitting_.load(); });
        if (!admitting_.load()) return false;
    }
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!admitting_.load()) return false;
        pendingSlots_[copy] = slot;
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        slot->pending = copy;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RequestRegistry::ClearPending(const void* address) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pendingSlots_.find(address);
    if (found == pendingSlots_.end()) return;
    ReaderSlot* slot = found->second;
    pendingSlots_.erase(found);
    {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        slot->pending = nullptr;
    }
    // Outside the slot's mutex, so the woken thread does not block on it at once; the registry
    // mutex still keeps the slot alive.
    slot->emptied.notify_one();
}

bool RequestRegistry::RegisterReader(uint64_t key) {
    // The slot is made before the lock is taken, so no other thread ever sees an entry without one.
    try {
        auto slot = std::make_unique<ReaderSlot>(key);
        std::lock_guard<std::mutex> lock(mutex_);
        ++readerKeys_[key];
        if (!readerSlots_.try_emplace(std::this_thread::get_id(), std::move(slot)).second) {
            if (--readerKeys_[key] == 0) readerKeys_.erase(key);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void RequestRegistry::UnregisterReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readerSlots_.find(std::this_thread::get_id());
    if (found == readerSlots_.end()) return;
    ReaderSlot& slot = *found->second;
    // A payload still pending is freed through the ordinary release path, which then finds no slot.
    if (slot.pending) pendingSlots_.erase(slot.pending);
    auto key = readerKeys_.find(slot.key);
    if (key != readerKeys_.end() && --key->second == 0) readerKeys_.erase(key);
    readerSlots_.erase(found);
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

RequestRegistry::StartResult RequestRegistry::StartReader(uint64_t pluginId, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found == plugins_.end() || !found->second.open) return {ReaderStart::NotOpen};
    PluginReaders& readers = found->second;
    if (readers.running >= MaxReadersPerPlugin) {
        const bool first = !readers.fullReported;
        readers.fullReported = true;
        return {ReaderStart::PluginFull, first};
    }
    if (runningInAll_ >= MaxReadersInAll) {
        const bool first = !allFullReported_;
        allFullReported_ = true;
        return {ReaderStart::AllFull, first};
    }
    try {
        // The thread's place is made first, so that a thread once started always finds it; the
        // thread cannot look before this lock is let go.
        std::list<std::thread> place(1);
        const auto self = place.begin();
        *self = std::thread([this, pluginId, self, body = std::move(body)]() mutable {
            body();
            body = nullptr;
            ReaderEnded(pluginId, self);
        });
        readers.live.splice(readers.live.end(), place);
    } catch (const std::system_error& failure) {
        return {ReaderStart::NoThread, false, failure.what()};
    } catch (const std::bad_alloc&) {
        return {ReaderStart::NoThread, false, "out of memory"};
    }
    ++readers.running;
    ++runningInAll_;
    readers.fullReported = false;
    allFullReported_ = false;
    return {ReaderStart::Started};
}

// The body has returned, but the thread still runs: its thread-exit handlers may be the plugin's
// code. It is counted until joined, which only another thread can do.
void RequestRegistry::ReaderEnded(uint64_t pluginId, std::list<std::thread>::iterator self) {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        PluginReaders& readers = plugins_.at(pluginId);
        previous = std::move(readers.ended);
        readers.ended = std::move(*self);
        readers.live.erase(self);
    }
    // Wakes RetireReaders, which may now join this thread.
    readerEnded_.notify_all();
    if (!previous.joinable()) return;
    previous.join();
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        --plugins_.at(pluginId).running;
        --runningInAll_;
    }
    readerEnded_.notify_all();
}

bool RequestRegistry::BeginRead(uint64_t pluginId) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    return found != plugins_.end() && found->second.open;
}

void RequestRegistry::CloseReaders(uint64_t pluginId) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found != plugins_.end()) found->second.open = false;
}

void RequestRegistry::RetireReaders(uint64_t pluginId, std::chrono::milliseconds interval,
                                    const std::function<void(int)>& stillRunning) {
    UniqueLock lock(readersMutex_);
    auto found = plugins_.find(pluginId);
    if (found == plugins_.end()) return;
    PluginReaders& readers = found->second;
    readers.open = false;
    const auto lastOneEnded = [&readers] { return readers.live.empty() && readers.ended.joinable(); };
    while (readers.running > 0) {
        if (lastOneEnded()) {
            // Every other thread has been joined, or is being joined by this one.
            std::thread last = std::move(readers.ended);
            lock.unlock();
            last.join();
            lock.lock();
            --readers.running;
            --runningInAll_;
            continue;
        }
        if (readerEnded_.wait_for(lock.native(), interval, [&] { return readers.running == 0 || lastOneEnded(); }))
            continue;
        const int running = readers.running;
        lock.unlock();
        stillRunning(running);
        lock.lock();
    }
    plugins_.erase(pluginId);
}

std::map<uint64_t, int> RequestRegistry::RunningReaders() {
    std::map<uint64_t, int> running;
    std::lock_guard<std::mutex> lock(readersMutex_);
    for (const auto& [pluginId, readers] : plugins_)
        if (readers.running) running[pluginId] = readers.running;
    return running;
}
