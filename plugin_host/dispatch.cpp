// The dispatch loop: delivers queued events to the plugins on the main thread.
#include <cstdlib>
#include <cstring>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

constexpr uint64_t MaskSelectors[9] = {KindMask0, KindMask1, KindMask2, KindMask3, KindMask4,
                                       KindMask5, KindMask6, KindMask7, KindMask8};
constexpr uint64_t AnyMaskSelector =
    KindMask0 | KindMask1 | KindMask2 | KindMask3 | KindMask4 | KindMask5 | KindMask6 | KindMask7 | KindMask8;

// Bits 0..23 kept, bit 24 clear, bits 24..62 moved up one place.
inline uint64_t DispatchMatchValue(uint64_t classBits) {
    return (classBits & 0xffffffULL) | ((classBits << 1) & 0xfffffffffe000000ULL);
}

inline bool Matches(const PLUGININFO& plugin, uint64_t kind, uint64_t match) {
    for (int k = 0; k < 9; ++k) {
        if ((kind & MaskSelectors[k]) && (match & plugin.loadOut.interestMasks[k]) == match) return true;
    }
    return false;
}

_WriteParmsIn WriteRecord(const _EventParmsIn& event) {
    _WriteParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.recordSize = sizeof in;
    in.version = 1;
    in.length = event.length;
    in.data = event.data;
    in.sourceId = event.sourceId;
    in.key = event.key;
    in.kind = event.kind;
    in.classBits = event.classBits;
    std::memcpy(in.rest, reinterpret_cast<const uint8_t*>(&event) + 56, sizeof in.rest);
    return in;
}

_IoctlParmsIn UpdateConfigRecord(const _EventParmsIn& event) {
    _IoctlParmsIn in;
    std::memset(&in, 0, sizeof in);
    in.recordSize = sizeof in;
    in.version = 1;
    in.code = IoctlUpdateConfig;
    in.blockSize = 24;
    in.blockVersion = 1;
    in.length = static_cast<uint32_t>(event.length);
    in.data = event.data;
    return in;
}

// One event through every plugin. Records are built once per event and copied for each call, so
// a plugin that writes into its input record cannot change what the next plugin receives.
void DispatchEvent(dvrcore& core, const _EventParmsIn& event) {
    PayloadRegistry& holds = core.payloadRegistry;
    const uint64_t match = DispatchMatchValue(event.classBits);
    holds.BeginDispatch(event.data);

    const bool configUpdate = (event.kind & KindConfigUpdate) != 0;
    if (configUpdate && event.data && event.length > 0) {
        std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
        boost::asio::post(core.ioService,
                          [&core, text = std::move(text)] { core.ApplyConfigurationUpdate(text); });
    }

    const bool selectsAny = (event.kind & AnyMaskSelector) != 0;
    const _WriteParmsIn writeIn = WriteRecord(event);
    for (PLUGININFO& plugin : core.plugins) {
        const uint64_t id = plugin.loadOut.pluginId;
        if (configUpdate && id != event.sourceId) {
            if (!plugin.IOCTL) continue;
            _IoctlParmsIn in = UpdateConfigRecord(event);
            _IoctlParmsOut out;
            std::memset(&out, 0, sizeof out);
            out.recordSize = sizeof out;
            out.version = 1;
            out.code = IoctlUpdateConfig;
            out.blockSize = 8;
            out.blockVersion = 1;
            holds.BeginDelivery(id);
            const int32_t status = plugin.IOCTL(&in, &out);
            holds.EndDelivery(out.keep != 0);
            if (status != 0 || out.error != 0)
                CoreLog(LogDebug, "plugin %s update config returned %d error %d", plugin.filename.c_str(), status,
                        static_cast<int>(out.error));
        } else if (selectsAny && plugin.loadOut.acceptsWrite && plugin.Write && Matches(plugin, event.kind, match)) {
            _WriteParmsIn in = writeIn;
            _WriteParmsOut out;
            std::memset(&out, 0, sizeof out);
            out.recordSize = sizeof out;
            out.version = 1;
            holds.BeginDelivery(id);
            const int32_t status = plugin.Write(&in, &out);
            holds.EndDelivery(out.keep != 0);
            if (status != 0 || out.error != 0)
                CoreLog(LogDebug, "plugin %s write returned %d error %d", plugin.filename.c_str(), status,
                        static_cast<int>(out.error));
        }
    }

    if (holds.EndDispatch()) {
        // Only a keyed answer can be some reader's pending payload. Cleared before the free: once
        // freed, the address may already name a newer payload.
        if (event.key != 0) core.requestRegistry.ClearPending(event.data);
        std::free(event.data);
    }
}

}  // namespace

void dvrcore::DispatchEvents() {
    // Everything queued is taken at once; events queued meanwhile, also from inside a Write, wait
    // for the next round, so the order of delivery is the order of queueing.
    std::deque<_EventParmsIn> batch;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (eventQueue.empty()) {
            if (stopRequested.load()) return;
            queueCondition.wait(lock);
            continue;
        }
        batch.swap(eventQueue);
        lock.unlock();
        for (const _EventParmsIn& event : batch) DispatchEvent(*this, event);
        batch.clear();
        lock.lock();
    }
}
