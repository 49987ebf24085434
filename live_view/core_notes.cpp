// What the core tells the live view as events, refusals and packets pass, and the figures the
// health monitor publishes for it; and the live view's start.
#include <cstring>
#include <mutex>

#include "core/dvrcore.h"
#include "live_view/live_view.h"
#include "logging/log.h"

// The view stays in liveView even when Open fails; the result only tells whether it opened.
bool dvrcore::OpenControlSocket() {
    liveView = std::make_unique<LiveView>(*this);
    return liveView->Open();
}

// A refusal is counted whether or not a tap watches. The record points at the caller's event,
// which has to stay valid until Publish returns.
void dvrcore::NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason) {
    if (!LiveViewBuilt) return;
    statistics.Refused(DVR_PLUGIN_INDEX(event.sourceId));
    if (!eventTap.Watching()) return;
    TapRecord record = TapRecord::OfEvent(TapType::Refusal, event);
    record.whole = &event;
    record.result = result;
    record.reason = reason;
    eventTap.Publish(record);
}

void dvrcore::NoteEvent(TapType type, const _EventParmsIn& event) {
    eventTap.Publish(TapRecord::OfWholeEvent(type, event));
}

// Two fields are copied from offsets 4 and 8 if the packet has at least 12 bytes, and the preview
// starts after byte 16. A 20-byte packet thus gives both fields and 4 bytes of preview; a 16-byte
// one gives no preview.
void dvrcore::NotePacket(TapType type, uint64_t sourceId, const void* packet, uint64_t length) {
    if (!LiveViewBuilt || !eventTap.Watching()) return;
    TapRecord record;
    record.type = type;
    record.sourceId = sourceId;
    record.length = static_cast<int64_t>(length);
    if (packet && length >= 12) {
        std::memcpy(&record.packetTarget, static_cast<const uint8_t*>(packet) + 4, sizeof record.packetTarget);
        std::memcpy(&record.packetType, static_cast<const uint8_t*>(packet) + 8, sizeof record.packetType);
    }
    if (packet && length > 16)
        record.SetPreview(static_cast<const uint8_t*>(packet) + 16, static_cast<int64_t>(length - 16));
    record.bytes = packet;
    record.byteCount = packet ? length : 0;
    eventTap.Publish(record);
}

// Without a filename the name is looked up by index and copied, so that logging happens after the
// lock is released. An unknown index logs an empty name. The time is cut to whole milliseconds:
// 1999999 ns shows as 1.
void dvrcore::ReportSlowDelivery(unsigned index, const char* what, int64_t tookNs, const std::string* filename) {
    std::string found;
    if (!filename) {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (plugin.Index() == index) found = plugin.filename;
        }
        filename = &found;
    }
    CoreLog(LogWarning, "plugin %s %s took %lld ms", filename->c_str(), what, static_cast<long long>(tookNs / 1000000));
}
