// Keyed requests: cancelled keys and one slot per running request reader thread, which
// allows that thread one answer payload in flight at a time. It also counts the request reader
// threads running in each plugin, so that a plugin is not unloaded under them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "plugin_host/plugin_abi.h"

// The value a keyed request's classBits are matched with against interest masks: bits 0 to 22
// kept, bit 23 set when bit 23 or 24 is, bits 25 to 63 moved down one place.
inline uint64_t RequestMatchValue(uint64_t classBits) {
    return DvrRequestMatchValue(classBits);
}

class RequestRegistry {
public:
    // Adds key to the cancelled keys. Thread-safe.
    void CancelKey(uint64_t key);
    // Removes key from the cancelled keys (a new request with the key). Thread-safe.
    void LiftCancel(uint64_t key);
    // Admits a keyed answer raised on the calling thread: refuses when the key is cancelled, the
    // thread is no request reader, or admitting has stopped; otherwise waits until the thread's
    // previous payload has been freed and records copy (when not null) as its pending payload.
    bool AdmitKeyed(uint64_t key, const void* copy);
    // Called by whoever frees a payload whose last hold is gone, before the free: empties the slot
    // waiting on it.
    void ClearPending(const void* address);
    // Slot management for the calling request reader thread. RegisterReader answers false when no
    // slot could be made; the thread then does not call Read, whose answers could not be admitted.
    bool RegisterReader();
    void UnregisterReader();
    // Once nothing can deliver answers any more: every waiting and every later AdmitKeyed refuses.
    void StopAdmitting();

    // One running request reader thread of a plugin; the plugin is not unloaded while it lives.
    class ReaderClaim {
    public:
        ReaderClaim() = default;
        ReaderClaim(ReaderClaim&& other) noexcept : registry_(other.registry_), pluginId_(other.pluginId_) {
            other.registry_ = nullptr;
        }
        ReaderClaim& operator=(ReaderClaim&&) = delete;
        ReaderClaim(const ReaderClaim&) = delete;
        ReaderClaim& operator=(const ReaderClaim&) = delete;
        ~ReaderClaim() {
            if (registry_) registry_->ReleaseReader(pluginId_);
        }
        explicit operator bool() const { return registry_ != nullptr; }

    private:
        friend class RequestRegistry;
        ReaderClaim(RequestRegistry* registry, uint64_t pluginId) : registry_(registry), pluginId_(pluginId) {}
        RequestRegistry* registry_ = nullptr;
        uint64_t pluginId_ = 0;
    };

    // pluginId takes request readers from OpenReaders until RetireReaders; before and after, a
    // claim for it is empty.
    void OpenReaders(uint64_t pluginId);
    ReaderClaim ClaimReader(uint64_t pluginId);
    // Takes no new readers for pluginId, then waits until its running ones have ended, calling
    // stillRunning(count) each time `interval` passes without that.
    void RetireReaders(uint64_t pluginId, std::chrono::milliseconds interval,
                       const std::function<void(int)>& stillRunning);

private:
    struct ReaderSlot {
        std::mutex mutex;
        std::condition_variable emptied;
        const void* pending = nullptr;
    };
    struct PluginReaders {
        bool open = false;
        int running = 0;
    };

    void ReleaseReader(uint64_t pluginId);

    std::mutex mutex_;  // may be followed by one slot's mutex, never the other way round
    std::set<uint64_t> cancelledKeys_;
    std::map<std::thread::id, std::unique_ptr<ReaderSlot>> readerSlots_;
    std::atomic<bool> admitting_{true};

    std::mutex readersMutex_;  // a leaf: nothing else is locked while it is held
    std::condition_variable readerEnded_;
    std::map<uint64_t, PluginReaders> plugins_;
};
