/*
 * Hands records of what passes through the core to the watchers whose filters match. Publish runs
 * on the publisher's thread and, under one mutex, either stores the record in a watcher's fixed
 * ring, for Take to fetch later, or writes it with its payload into a capture ring. It does not
 * wait for room: a full ring counts the loss and reports it later. Pointers in a record are good
 * only during Publish, so stored copies have them cleared.
 */
#include "live_view/event_tap.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "live_view/capture_ring.h"
#include "plugin_host/plugin_abi.h"

// Copies the plain fields only; preview and payload pointers are left for the caller to set.
TapRecord TapRecord::OfEvent(TapType type, const _EventParmsIn& event) {
    TapRecord record;
    record.type = type;
    record.sourceId = event.sourceId;
    record.kind = event.kind;
    record.classBits = event.classBits;
    record.level = event.level;
    record.length = event.length;
    return record;
}

// The record borrows the event and its data, so both must outlive the Publish call. A negative
// length gives a byte count of 0 instead of a huge unsigned number.
TapRecord TapRecord::OfWholeEvent(TapType type, const _EventParmsIn& event) {
    TapRecord record = OfEvent(type, event);
    record.SetPreview(event.data, event.length);
    record.whole = &event;
    record.bytes = event.data;
    record.byteCount = event.data && event.length > 0 ? static_cast<uint64_t>(event.length) : 0;
    return record;
}

void TapRecord::SetPreview(const void* data, int64_t size) {
    if (!data || size <= 0) {
        previewLength = 0;
        return;
    }
    // Clipped before the cast: PreviewBytes has to stay within 255 for the length to fit its byte.
    previewLength = static_cast<uint8_t>(std::min<int64_t>(size, PreviewBytes));
    std::memcpy(preview, data, previewLength);
}

// All conditions must hold, and a zero mask sets none. In types, bit n stands for the record type
// of value n. For kind and classBits the record must have every bit of the filter: a filter of 6
// takes 7 but not 5.
bool TapFilter::Matches(const TapRecord& record) const {
    if (types && !(types & (1u << static_cast<unsigned>(record.type)))) return false;
    if (!anySource && record.sourceId != sourceId) return false;
    if ((record.kind & kind) != kind) return false;
    if ((record.classBits & classBits) != classBits) return false;
    if (minLevel != INT64_MIN) {
        // Only the low 32 bits of the level count, read as signed, so 0xFFFFFFFF compares as -1.
        // INT64_MIN in minLevel means no lower bound.
        const int64_t level = static_cast<int32_t>(static_cast<uint32_t>(record.level));
        if (level < minLevel) return false;
    }
    return true;
}

// Returns null when MaxWatchers are already registered. Publish depends on that bound, as its
// arrays have one place per watcher.
std::shared_ptr<EventTap::Watcher> EventTap::Watch(const TapFilter& filter, std::function<void()> wake) {
    auto watcher = std::make_shared<Watcher>();
    watcher->filter = filter;
    watcher->wake = std::move(wake);
    watcher->tap = this;
    std::lock_guard<std::mutex> lock(mutex_);
    if (watchers_.size() >= MaxWatchers) return nullptr;
    watchers_.push_back(watcher);
    watching_.store(true, std::memory_order_relaxed);
    return watcher;
}

std::shared_ptr<EventTap::Watcher> EventTap::WatchCapture(const TapFilter& filter, std::unique_ptr<CaptureRing> ring,
                                                          uint32_t payloadCap) {
    auto watcher = std::make_shared<Watcher>();
    watcher->filter = filter;
    watcher->tap = this;
    // A capture watcher stores nothing in the in-memory ring, so its room is given back.
    watcher->ring.clear();
    watcher->ring.shrink_to_fit();
    watcher->capture = std::move(ring);
    watcher->payloadCap = payloadCap;
    std::lock_guard<std::mutex> lock(mutex_);
    if (watchers_.size() >= MaxWatchers) return nullptr;
    watchers_.push_back(watcher);
    watching_.store(true, std::memory_order_relaxed);
    return watcher;
}

// A Publish on another thread may already have picked this watcher, so its wake function can still
// be called once after this returns.
void EventTap::Unwatch(const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
    watching_.store(!watchers_.empty(), std::memory_order_relaxed);
}

void EventTap::Publish(const TapRecord& record) {
    // One time for all watchers, taken before the lock. Two threads publishing together may
    // therefore store their records in a different order than their times.
    const int64_t wallNs = CaptureTimeNs();
    // Fixed room for the wakers to call: at most one per watcher.
    std::function<void()>* wake[MaxWatchers];
    // Keeps the watchers, and so the wake functions pointed at, alive after the lock is released,
    // even if Unwatch runs meanwhile.
    std::shared_ptr<Watcher> keep[MaxWatchers];
    size_t wakes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& watcher : watchers_) {
            if (!watcher->filter.Matches(record)) continue;
            if (watcher->capture) {
                Capture(*watcher, record, wallNs);
                continue;
            }
            // A full ring keeps its older records and loses the new one, without a wake-up.
            if (watcher->count == RingSize) {
                ++watcher->dropped;
                continue;
            }
            // The free slot follows the last stored record, wrapping at the end: with head 3 and
            // count 2 it is slot 5.
            TapRecord& stored = watcher->ring[(watcher->head + watcher->count) % RingSize];
            stored = record;
            stored.wallNs = wallNs;
            // What these point at is the publisher's, and gone once Publish returns.
            stored.whole = nullptr;
            stored.bytes = nullptr;
            stored.byteCount = 0;
            stored.reached = nullptr;
            ++watcher->count;
            // The waker posts at most once until the I/O thread has run it, so asking on every
            // record costs one exchange and cannot miss a record that came while a feed ran.
            if (watcher->wake) {
                keep[wakes] = watcher;
                wake[wakes++] = &watcher->wake;
            }
        }
    }
    // Called without the lock, so a wake function may itself call Take or Unwatch, which lock the
    // same mutex.
    for (size_t i = 0; i < wakes; ++i) (*wake[i])();
}

// Appends up to limit of the oldest records to *out and returns how many were lost since the last
// call. That count is reset here, so a caller that ignores it loses it. The tap must still exist,
// since its mutex guards the ring.
uint64_t EventTap::Watcher::Take(std::vector<TapRecord>* out, size_t limit) {
    std::lock_guard<std::mutex> lock(tap->mutex_);
    const size_t taking = std::min(count, limit);
    for (size_t i = 0; i < taking; ++i) out->push_back(ring[(head + i) % RingSize]);
    head = (head + taking) % RingSize;
    count -= taking;
    const uint64_t lost = dropped;
    dropped = 0;
    return lost;
}

namespace {

dvrcore_capture::RecordType CaptureTypeOf(TapType type) {
    using dvrcore_capture::RecordType;
    switch (type) {
        case TapType::Event:
            return RecordType::Event;
        case TapType::Log:
            return RecordType::Log;
        case TapType::PacketIn:
            return RecordType::PacketIn;
        case TapType::PacketOut:
            return RecordType::PacketOut;
        case TapType::Refusal:
            return RecordType::Refusal;
        case TapType::Request:
            return RecordType::Request;
        case TapType::Cancel:
            return RecordType::Cancel;
    }
    return RecordType::Event;
}

}  // namespace

// Under the tap's lock. Never waits: a record the ring has no room for is counted, and the count
// goes into the ring, as a Drop record, before the next record that fits.
void EventTap::Capture(Watcher& watcher, const TapRecord& record, int64_t wallNs) {
    using namespace dvrcore_capture;
    CaptureRing& ring = *watcher.capture;
    const RecordType type = CaptureTypeOf(record.type);
    const bool packet = type == RecordType::PacketIn || type == RecordType::PacketOut;
    const uint64_t available = record.bytes ? record.byteCount : 0;
    // The payload is cut to payloadCap: an event of 300 bytes with a cap of 100 stores 100 and is
    // marked as cut. An event whose bytes are not at hand stores none and is marked too, because
    // its length is compared, not its byte count.
    const uint32_t captured = static_cast<uint32_t>(std::min<uint64_t>(available, watcher.payloadCap));
    const bool cut = packet ? captured < record.byteCount
                            : type != RecordType::Refusal && record.length > 0 && captured < static_cast<uint64_t>(record.length);
    const size_t reasonLength = type == RecordType::Refusal ? std::min<size_t>(std::strlen(record.reason), 200) : 0;
    const uint16_t reachedCount = record.reached ? record.deliveredCount : 0;
    const size_t size =
        packet ? PacketRecordSize(captured) : EventRecordSize(captured, reachedCount, reasonLength);
    const size_t dropSize = sizeof(RecordHeader) + sizeof(DropBody);
    // When losses are waiting to be reported, room is needed for the Drop record and this one
    // together, so a Drop record is always followed by the record that fitted.
    const size_t needed = size + (watcher.anyUnplaced ? dropSize : 0);
    if (ring.Room(needed) < needed) {
        const uint64_t lost = ++watcher.unplaced[static_cast<size_t>(type)];
        // The count is also kept in the ring's header, where losses show that no Drop record
        // covers yet.
        ring.Header().unplaced[static_cast<size_t>(type)].store(lost, std::memory_order_relaxed);
        watcher.anyUnplaced = true;
        return;
    }
    const auto put = [&ring](const void* data, size_t bytes) { ring.Put(data, bytes); };
    if (watcher.anyUnplaced) {
        DropBody drops{};
        std::copy(std::begin(watcher.unplaced), std::end(watcher.unplaced), drops.dropped);
        // If three events found no room and then a packet fits, this record carries 3 in the slot
        // for events and the packet follows it.
        const RecordHeader header{static_cast<uint32_t>(dropSize), static_cast<uint16_t>(RecordType::Drop), 0,
                                  wallNs};
        ring.Begin();
        put(&header, sizeof header);
        put(&drops, sizeof drops);
        ring.Commit();
        for (size_t i = 0; i < DropKinds; ++i) {
            // These losses are now in the Drop record; keeping the counts would report them again
            // in the next one.
            watcher.unplaced[i] = 0;
            ring.Header().unplaced[i].store(0, std::memory_order_relaxed);
        }
        watcher.anyUnplaced = false;
    }
    ring.Begin();
    if (packet) {
        EmitPacketRecord(put, type, cut ? RecordCut : 0, wallNs, record.sourceId, record.bytes,
                         static_cast<uint32_t>(record.byteCount), captured);
    } else {
        // Stands in for the event when the record carries only copied fields, so both cases are
        // written by the same call.
        _EventParmsIn fields{};
        if (!record.whole) {
            fields.sourceId = record.sourceId;
            fields.kind = record.kind;
            fields.classBits = record.classBits;
            fields.level = record.level;
            fields.length = static_cast<int32_t>(record.length);
        }
        const _EventParmsIn& event = record.whole ? *record.whole : fields;
        EmitEventRecord(put, type, cut ? RecordCut : 0, wallNs, event, record.bytes, captured, record.reached,
                        reachedCount, record.reason, static_cast<uint16_t>(reasonLength), record.result);
    }
    ring.Commit();
}
