// What flows through the core, offered to the monitors watching it. With nobody watching, a
// publisher pays one relaxed load. A watcher that does not keep up loses records, never the
// core's time: each watcher has a ring of fixed size, and a record that does not fit is counted
// as dropped for that watcher alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "dvrcore/capture.h"

struct _EventParmsIn;

enum class TapType : uint8_t { Event, Log, PacketIn, PacketOut, Refusal, Request, Cancel };

class CaptureRing;

struct TapRecord {
    static constexpr size_t PreviewBytes = 96;
    static constexpr size_t MaxDelivered = 16;

    int64_t wallNs = 0;  // realtime clock at the moment it was published
    TapType type = TapType::Event;
    uint64_t sourceId = 0;
    uint64_t kind = 0;
    uint64_t classBits = 0;
    uint64_t level = 0;
    int64_t length = 0;
    uint32_t packetTarget = 0;  // packets: the header's target and type words
    uint32_t packetType = 0;
    int32_t result = 0;       // refusals: the result the raiser was given
    const char* reason = "";  // refusals: a static text
    uint8_t previewLength = 0;
    uint8_t preview[PreviewBytes] = {};
    uint16_t deliveredCount = 0;  // plugins the event reached; the first MaxDelivered are named
    uint16_t delivered[MaxDelivered] = {};
    // For capture watchers, valid only during Publish: the whole event record, the payload's (or
    // packet's) bytes, and the indexes of every plugin the event reaches (deliveredCount).
    const _EventParmsIn* whole = nullptr;
    const void* bytes = nullptr;
    uint64_t byteCount = 0;
    const uint16_t* reached = nullptr;

    void SetPreview(const void* data, int64_t size);
    // A record with the fields every record of an event carries; no preview.
    static TapRecord OfEvent(TapType type, const _EventParmsIn& event);
    // The same with its preview, and for capture watchers the whole record and payload, which
    // must stay valid until Publish returns.
    static TapRecord OfWholeEvent(TapType type, const _EventParmsIn& event);
};

// Which records a watcher wants; zero fields match everything.
struct TapFilter {
    bool anySource = true;
    uint64_t sourceId = 0;
    uint64_t kind = 0;       // all of these kind bits set
    uint64_t classBits = 0;  // all of these class bits set
    int64_t minLevel = INT64_MIN;
    uint32_t types = 0;  // bit per TapType; 0: all
    bool Matches(const TapRecord& record) const;
};

class EventTap {
public:
    static constexpr size_t RingSize = 4096;
    static constexpr size_t MaxWatchers = 8;

    class Watcher {
    public:
        // Moves what has arrived into *out (at most limit records); returns how many were dropped
        // since the last call.
        uint64_t Take(std::vector<TapRecord>* out, size_t limit);

    private:
        friend class EventTap;
        TapFilter filter;
        std::function<void()> wake;  // called, outside the tap's lock, after each record stored
        std::vector<TapRecord> ring = std::vector<TapRecord>(RingSize);
        size_t head = 0, count = 0;
        uint64_t dropped = 0;
        EventTap* tap = nullptr;
        // Capture mode: whole records go to the shared ring instead, and what does not fit is
        // counted by type until a Drop record can say so in its place.
        std::unique_ptr<CaptureRing> capture;
        uint32_t payloadCap = 0;
        uint64_t unplaced[dvrcore_capture::DropKinds] = {};
        bool anyUnplaced = false;
    };

    // Null when MaxWatchers are already watching.
    std::shared_ptr<Watcher> Watch(const TapFilter& filter, std::function<void()> wake);
    void Unwatch(const std::shared_ptr<Watcher>& watcher);
    // A capture: whole records with up to payloadCap bytes of payload go into ring, whose first
    // record the caller has written. Null when MaxWatchers are already watching.
    std::shared_ptr<Watcher> WatchCapture(const TapFilter& filter, std::unique_ptr<CaptureRing> ring,
                                          uint32_t payloadCap);

    bool Watching() const { return watching_.load(std::memory_order_relaxed); }
    // Capture watchers among them.
    size_t Captures() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t captures = 0;
        for (const auto& watcher : watchers_) captures += watcher->capture != nullptr;
        return captures;
    }
    size_t Watchers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return watchers_.size();
    }
    // Any thread; stamps the record with the wall clock.
    void Publish(const TapRecord& record);

private:
    static void Capture(Watcher& watcher, const TapRecord& record, int64_t wallNs);

    std::mutex mutex_;  // leaf lock: wakers run after it is let go
    std::vector<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mutex_);
    std::atomic<bool> watching_{false};
};
