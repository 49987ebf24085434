// Raises what the capture tests record, when the supervisor says so. A forwarded packet of type 1
// whose payload is a decimal number N raises N events of kind 1, class 0x10, with 256-byte
// payloads: byte 0 is 'A' + i % 4, bytes 1..8 the number i. Type 2 raises its payload as a
// configuration update; type 3 raises a keyed request (key 0x77, kind 1, class 0x10) with its
// payload as data, type 4 cancels key 0x77. Once the N events of type 1 are raised, it tells the
// supervisor so with a packet of type 1001.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_host/plugin_abi.h"

namespace {

EventCallbackFn callback = nullptr;
constexpr uint64_t ProducerId = 0x300000;

void Raise(uint64_t sourceId, uint64_t kind, uint64_t classBits, uint64_t key, const void* data, size_t length) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(length);
    event.data = const_cast<void*>(data);
    event.sourceId = sourceId;
    event.key = key;
    event.kind = kind;
    event.classBits = classBits;
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    static_cast<_LoadParmsOut*>(out)->pluginId = ProducerId;
    return 0;
}

int32_t IOCTL(void* in, void*) {
    auto* call = static_cast<_IoctlParmsIn*>(in);
    if (call->code != IoctlIpcPacket || call->length < 16) return 0;
    const auto* packet = static_cast<const uint8_t*>(call->data);
    uint32_t type = 0;
    std::memcpy(&type, packet + 8, sizeof type);
    const std::string text(reinterpret_cast<const char*>(packet + 16), call->length - 16);
    if (type == 1) {
        const uint64_t count = std::stoull(text);
        std::vector<uint8_t> payload(256, 0);
        for (uint64_t i = 0; i < count; ++i) {
            payload[0] = static_cast<uint8_t>('A' + i % 4);
            std::memcpy(&payload[1], &i, sizeof i);
            Raise(ProducerId, KindMask0, 0x10, 0, payload.data(), payload.size());
        }
        const std::string done = "raised " + text;
        auto* packet = static_cast<uint8_t*>(std::malloc(sizeof(IpcPacketHeader) + done.size()));
        if (packet) {
            const IpcPacketHeader header{static_cast<uint32_t>(sizeof header + done.size()),
                                         DVR_PLUGIN_INDEX(ProducerId) << 20, 1001, 0};
            std::memcpy(packet, &header, sizeof header);
            std::memcpy(packet + sizeof header, done.data(), done.size());
            Raise(ProducerId, KindToSupervisor, 0, 0, packet, sizeof header + done.size());
        }
    } else if (type == 2) {
        Raise(ProducerId, KindConfigUpdate, 0, 0, text.c_str(), text.size() + 1);
    } else if (type == 3) {
        Raise(0, KindMask0, 0x10, 0x77, text.data(), text.size());
    } else if (type == 4) {
        Raise(0, KindCancelKey, 0, 0x77, nullptr, 0);
    }
    return 0;
}

}  // extern "C"
