// The event the benchmark's producers raise over and over.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin_host/plugin_abi.h"

// Unstamped, from sourceId, with size bytes of payload held in payload (none for 0).
inline _EventParmsIn BulkEvent(std::vector<uint8_t>& payload, uint64_t size, uint64_t sourceId) {
    payload.assign(size ? size : 1, 0x5a);
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(size);
    event.data = size ? payload.data() : nullptr;
    event.sourceId = sourceId;
    event.kind = KindMask0;
    event.classBits = 0x1;
    return event;
}
