// The dispatch loop: delivers queued events to the plugins on the main thread.
#include <cstdlib>
#include <cstring>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

constexpr uint64_t MaskSelectors[9] = {KindMask0, KindMask1, KindMask2, KindMask3, KindMask4,
                                       KindMask5, KindMask6, KindMask7, KindMask8};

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

}  // namespace

void dvrcore::DispatchEvents() {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (eventQueue.empty()) {
            if (stopRequested.load()) return;
            queueCondition.wait(lock);
            continue;
        }
        const _EventParmsIn event = eventQueue.front();
        eventQueue.pop_front();
        lock.unlock();

        const uint64_t match = DispatchMatchValue(event.classBits);
        payloadRegistry.AddHold(event.data, CoreId);

        const bool configUpdate = (event.kind & KindConfigUpdate) != 0;
        if (configUpdate && event.data && event.length != 0) {
            std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
            boost::asio::post(ioService, [this, text = std::move(text)] { ApplyConfigurationUpdate(text); });
        }

        for (PLUGININFO& plugin : plugins) {
            const uint64_t id = plugin.loadOut.pluginId;
            if (configUpdate && id != event.sourceId) {
                if (!plugin.IOCTL) continue;
                _IoctlParmsIn in{};
                in.recordSize = sizeof in;
                in.version = 1;
                in.code = IoctlUpdateConfig;
                in.blockSize = 24;
                in.blockVersion = 1;
                in.length = static_cast<uint32_t>(event.length);
                in.data = event.data;
                _IoctlParmsOut out{};
                out.recordSize = sizeof out;
                out.version = 1;
                out.code = IoctlUpdateConfig;
                out.blockSize = 8;
                out.blockVersion = 1;
                payloadRegistry.AddHold(event.data, id);
                const int32_t status = plugin.IOCTL(&in, &out);
                if (status != 0 || out.error != 0)
                    CoreLog(LogDebug, "plugin %s update config returned %d error %d", plugin.filename.c_str(), status,
                            static_cast<int>(out.error));
                if (out.keep == 0) payloadRegistry.ReleaseHold(event.data, id);
            } else if (plugin.loadOut.acceptsWrite && plugin.Write && Matches(plugin, event.kind, match)) {
                _WriteParmsIn in{};
                in.recordSize = sizeof in;
                in.version = 1;
                in.length = event.length;
                in.data = event.data;
                in.sourceId = event.sourceId;
                in.key = event.key;
                in.kind = event.kind;
                in.classBits = event.classBits;
                std::memcpy(in.rest, reinterpret_cast<const uint8_t*>(&event) + 56, sizeof in.rest);
                _WriteParmsOut out{};
                out.recordSize = sizeof out;
                out.version = 1;
                payloadRegistry.AddHold(event.data, id);
                const int32_t status = plugin.Write(&in, &out);
                if (status != 0 || out.error != 0)
                    CoreLog(LogDebug, "plugin %s write returned %d error %d", plugin.filename.c_str(), status,
                            static_cast<int>(out.error));
                if (out.keep == 0) payloadRegistry.ReleaseHold(event.data, id);
            }
        }

        if (payloadRegistry.ReleaseHold(event.data, CoreId)) {
            requestRegistry.ClearPending(event.data);
            std::free(event.data);
        }
        lock.lock();
    }
}
