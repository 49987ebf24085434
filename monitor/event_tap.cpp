/*
 * Offers each published record to the registered watchers and stores a copy in the ring of those
 * whose filter accepts it. One mutex guards the watcher list and the rings, so a publisher and a
 * reader draining its ring exclude each other. Wake callbacks run after that mutex is released,
 * which lets a callback take it again without deadlock.
 */
#include "monitor/event_tap.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "plugin_host/plugin_abi.h"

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

void TapRecord::SetPreview(const void* data, int64_t size) {
    if (!data || size <= 0) {
        previewLength = 0;
        return;
    }
    previewLength = static_cast<uint8_t>(std::min<int64_t>(size, PreviewBytes));
    std::memcpy(preview, data, previewLength);
}

bool TapFilter::Matches(const TapRecord& record) const {
    if (types && !(types & (1u << static_cast<unsigned>(record.type)))) return false;
    if (!anySource && record.sourceId != sourceId) return false;
    if ((record.kind & kind) != kind) return false;
    if ((record.classBits & classBits) != classBits) return false;
    if (minLevel != INT64_MIN) {
        // The low 32 bits are read as signed, so a level of 0xFFFFFFFF counts as -1 and fails a
        // minimum of 0.
        const int64_t level = static_cast<int32_t>(static_cast<uint32_t>(record.level));
        if (level < minLevel) return false;
    }
    return true;
}

std::shared_ptr<EventTap::Watcher> EventTap::Watch(const TapFilter& filter, std::function<void()> wake) {
    auto watcher = std::make_shared<Watcher>();
    watcher->filter = filter;
    watcher->wake = std::move(wake);
    watcher->tap = this;
    std::lock_guard<std::mutex> lock(mutex_);
    // This cap also bounds the fixed arrays in Publish, which have one slot per watcher.
    if (watchers_.size() >= MaxWatchers) return nullptr;
    watchers_.push_back(watcher);
    watching_.store(true, std::memory_order_relaxed);
    return watcher;
}

// A publisher that has already picked this watcher may still call its wake after this returns.
void EventTap::Unwatch(const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
    watching_.store(!watchers_.empty(), std::memory_order_relaxed);
}

void EventTap::Publish(TapRecord record) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    record.wallNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // Fixed room for the wakers to call: at most one per watcher.
    std::function<void()>* wake[MaxWatchers];
    // These references keep each watcher, and so the callback pointed to, alive if it is unwatched
    // between the unlock and the call.
    std::shared_ptr<Watcher> keep[MaxWatchers];
    size_t wakes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& watcher : watchers_) {
            if (!watcher->filter.Matches(record)) continue;
            if (watcher->count == RingSize) {
                ++watcher->dropped;
                continue;
            }
            // The write position wraps: head 4090 with 10 records stored puts the next one in slot
            // 4.
            watcher->ring[(watcher->head + watcher->count) % RingSize] = record;
            ++watcher->count;
            // The waker posts at most once until the I/O thread has run it, so asking on every
            // record costs one exchange and cannot miss a record that came while a feed ran.
            if (watcher->wake) {
                keep[wakes] = watcher;
                wake[wakes++] = &watcher->wake;
            }
        }
    }
    for (size_t i = 0; i < wakes; ++i) (*wake[i])();
}

uint64_t EventTap::Watcher::Take(std::vector<TapRecord>* out, size_t limit) {
    std::lock_guard<std::mutex> lock(tap->mutex_);
    // Records beyond the limit stay in the ring for the next call, while the dropped count is
    // handed over whole and reset.
    const size_t taking = std::min(count, limit);
    for (size_t i = 0; i < taking; ++i) out->push_back(ring[(head + i) % RingSize]);
    head = (head + taking) % RingSize;
    count -= taking;
    const uint64_t lost = dropped;
    dropped = 0;
    return lost;
}
