// Keyed requests: cancelled keys and one slot per running request reader thread, which
// allows that thread one answer payload in flight at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class RequestRegistry {
public:
    // Adds key to the cancelled keys. Thread-safe.
    void CancelKey(uint64_t key);
    // Removes key from the cancelled keys (a new request with the key). Thread-safe.
    void LiftCancel(uint64_t key);
    // Admits a keyed answer raised on the calling thread: refuses when the key is cancelled or
    // the thread is no request reader; otherwise waits until the thread's previous payload has
    // been freed and records copy (when not null) as its pending payload.
    bool AdmitKeyed(uint64_t key, const void* copy);
    // Called by whoever frees a payload whose last hold is gone: empties the slot waiting on it.
    void ClearPending(const void* address);
    // Slot management for the calling request reader thread.
    void RegisterReader();
    void UnregisterReader();

private:
    struct ReaderSlot {
        std::mutex mutex;
        std::condition_variable emptied;
        const void* pending = nullptr;
    };

    std::mutex mutex_;  // may be followed by one slot's mutex, never the other way round
    std::set<uint64_t> cancelledKeys_;
    std::map<std::thread::id, std::unique_ptr<ReaderSlot>> readerSlots_;
};
