// A plugin that speaks when the supervisor tells it to, so tests decide when each message is
// raised. A forwarded packet of type T with payload P: T < 1000 logs P at level T; T == 1000
// sends P back to the supervisor as a packet of type 1001; T == 1002 raises P as an event of
// kind 1 (class 0); T == 1003 raises a record too short to read; T == 1004 raises P (a decimal
// number) events of kind 1 with an 8-byte payload, then records "raised N". Configuration updates are recorded in
// "<stem>.log" as "update <text>". .conf keys: id (default 0x210000), mask0 (its interest in kind-1 events), write
// (acceptsWrite); Write records "write len=N" lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;

void Raise(uint64_t kind, int32_t level, uint64_t classBits, void* data, int32_t length) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = length;
    event.data = data;
    event.sourceId = pluginId;
    event.kind = kind;
    event.classBits = classBits;
    event.level = static_cast<uint32_t>(level);
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    const std::string stem = PluginStem("talker");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    auto* result = static_cast<_LoadParmsOut*>(out);
    pluginId = Get("id", 0x210000);
    result->pluginId = pluginId;
    result->interestMasks[0] = Get("mask0", 0);
    result->acceptsWrite = static_cast<uint8_t>(Get("write", 0));
    return 0;
}

int32_t Open(void*, void*) {
    return 0;
}
int32_t Close(void*, void*) {
    return 0;
}
int32_t Unload(void*, void*) {
    CloseLog();
    return 0;
}

int32_t Write(void* in, void*) {
    Record("write len=%d", static_cast<_WriteParmsIn*>(in)->length);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    auto* call = static_cast<_IoctlParmsIn*>(in);
    if (call->code == IoctlUpdateConfig) {
        Record("update %.*s", static_cast<int>(call->length), static_cast<const char*>(call->data));
        return 0;
    }
    if (call->code != IoctlIpcPacket || call->length < 16) return 0;
    const auto* packet = static_cast<const uint8_t*>(call->data);
    uint32_t type = 0;
    std::memcpy(&type, packet + 8, sizeof type);
    std::string text(reinterpret_cast<const char*>(packet + 16), call->length - 16);
    if (type < 1000) {
        Raise(KindLog, static_cast<int32_t>(type), ClassLogMessage, text.data(), static_cast<int32_t>(text.size() + 1));
    } else if (type == 1000) {
        const uint32_t length = call->length;
        auto* reply = static_cast<uint8_t*>(std::malloc(length));
        if (!reply) return 0;
        std::memcpy(reply, packet, length);
        const uint32_t replyType = 1001;
        std::memcpy(reply + 8, &replyType, sizeof replyType);
        Raise(KindToSupervisor, 0, 0, reply, static_cast<int32_t>(length));
    } else if (type == 1002) {
        Raise(1, 0, 0, text.data(), static_cast<int32_t>(text.size()));
    } else if (type == 1003) {
        _EventParmsIn event{};
        event.recordSize = 8;
        event.version = 1;
        _EventParmsOut out{sizeof out, 1, 0};
        callback(&event, &out);
    } else if (type == 1004) {
        const long count = std::strtol(text.c_str(), nullptr, 10);
        for (long i = 0; i < count; ++i) {
            uint64_t sequence = static_cast<uint64_t>(i);
            Raise(1, 0, 0, &sequence, sizeof sequence);
        }
        Record("raised %ld", count);
    }
    return 0;
}

}  // extern "C"
