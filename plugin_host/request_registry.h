// Keyed requests: cancelled keys and one slot per running request reader thread, which
// allows that thread one answer payload in flight at a time. It also starts, counts and joins the
// request reader threads of each plugin, so that a plugin is not unloaded under them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "plugin_host/plugin_abi.h"

// The value a keyed request's classBits are matched with against interest masks: bits 0 to 22
// kept, bit 23 set when bit 23 or 24 is, bits 25 to 63 moved down one place.
inline uint64_t RequestMatchValue(uint64_t classBits) {
    return DvrRequestMatchValue(classBits);
}

class RequestRegistry {
public:
    // Request reader threads one plugin may have, and all plugins together; a thread counts from
    // its start until it has been joined.
    static constexpr int MaxReadersPerPlugin = 64;
    static constexpr int MaxReadersInAll = 256;
    // Cancelled keys remembered besides those of running readers, which are kept while they run;
    // past this the oldest cancel is forgotten.
    static constexpr size_t MaxCancelledKeys = 16384;

    RequestRegistry() = default;
    // Joins reader threads never retired.
    ~RequestRegistry();
    RequestRegistry(const RequestRegistry&) = delete;
    RequestRegistry& operator=(const RequestRegistry&) = delete;

    // Adds key to the cancelled keys, or makes it the most recent. Thread-safe.
    void CancelKey(uint64_t key);
    // Removes key from the cancelled keys (a new request with the key). Thread-safe.
    void LiftCancel(uint64_t key);
    // Admits a keyed answer raised on the calling thread: refuses when the key is cancelled, the
    // thread is no request reader, or admitting has stopped; otherwise waits until the thread's
    // previous payload has been freed and records copy (when not null) as its pending payload.
    bool AdmitKeyed(uint64_t key, const void* copy);
    // Called by whoever frees a payload whose last hold is gone, before the free: empties the slot
    // waiting on it. Costs the same however many readers run.
    void ClearPending(const void* address);
    // Slot management for the calling request reader thread, which serves a request with key.
    // RegisterReader answers false when no slot could be made; the thread then does not call Read,
    // whose answers could not be admitted.
    bool RegisterReader(uint64_t key = 0);
    void UnregisterReader();
    // Once nothing can deliver answers any more: every waiting and every later AdmitKeyed refuses.
    void StopAdmitting();

    enum class ReaderStart {
        Started,
        NotOpen,     // not opened yet, closing or unloaded
        PluginFull,  // MaxReadersPerPlugin reached
        AllFull,     // MaxReadersInAll reached
        NoThread,    // the system refused a thread
    };
    struct StartResult {
        ReaderStart outcome = ReaderStart::NotOpen;
        // First refusal for a full bound since a start last succeeded: worth one message.
        bool newEpisode = false;
        const char* error = nullptr;  // with NoThread
    };
    // pluginId takes request readers from OpenReaders until CloseReaders or RetireReaders.
    void OpenReaders(uint64_t pluginId);
    // Runs body on a new request reader thread of pluginId, counted until it is joined. The thread
    // starts with the caller's signal mask. A refused body is destroyed on the calling thread.
    StartResult StartReader(uint64_t pluginId, std::function<void()> body);
    // Asked by a reader just before it calls the plugin's Read: false once the plugin's close has
    // begun, so that no Read starts after it.
    bool BeginRead(uint64_t pluginId);
    // Takes no new readers for pluginId and lets no started one begin its Read.
    void CloseReaders(uint64_t pluginId);
    // CloseReaders, then waits until every reader thread of pluginId has ended and been joined,
    // thread-exit handlers included, calling stillRunning(count) each time `interval` passes
    // without that.
    void RetireReaders(uint64_t pluginId, std::chrono::milliseconds interval,
                       const std::function<void(int)>& stillRunning);
    // Request reader threads each plugin has, started and not yet joined; thread-safe.
    std::map<uint64_t, int> RunningReaders();

private:
    struct ReaderSlot {
        std::mutex mutex;
        std::condition_variable emptied;
        explicit ReaderSlot(uint64_t servedKey) : key(servedKey) {}
        // Written with both mutex_ and mutex held, so read under either: a rule beyond GUARDED_BY.
        const void* pending = nullptr;
        const uint64_t key;  // fixed before the slot is registered
    };
    struct PluginReaders {
        bool open = false;
        bool fullReported = false;
        // Threads started and not yet joined, those in live and ended included.
        int running = 0;
        std::list<std::thread> live;
        // The last thread whose body returned; the next one to end joins it, or RetireReaders.
        std::thread ended;
    };

    void ReaderEnded(uint64_t pluginId, std::list<std::thread>::iterator self);
    void ForgetOldestCancel() REQUIRES(mutex_);

    std::mutex mutex_;  // may be followed by one slot's mutex, never the other way round
    // Cancelled keys, oldest first, and where each stands in that order.
    std::list<uint64_t> cancelOrder_ GUARDED_BY(mutex_);
    std::unordered_map<uint64_t, std::list<uint64_t>::iterator> cancelledKeys_ GUARDED_BY(mutex_);
    // Keys of the requests running readers serve, with how many serve each.
    std::unordered_map<uint64_t, int> readerKeys_ GUARDED_BY(mutex_);
    std::map<std::thread::id, std::unique_ptr<ReaderSlot>> readerSlots_ GUARDED_BY(mutex_);
    // Pending payload address to the slot it fills.
    std::unordered_map<const void*, ReaderSlot*> pendingSlots_ GUARDED_BY(mutex_);
    std::atomic<bool> admitting_{true};

    std::mutex readersMutex_;  // a leaf: nothing else is locked while it is held
    std::condition_variable readerEnded_;
    std::map<uint64_t, PluginReaders> plugins_ GUARDED_BY(readersMutex_);
    int runningInAll_ GUARDED_BY(readersMutex_) = 0;
    bool allFullReported_ GUARDED_BY(readersMutex_) = false;
};
