// A plugin that keeps every rule of the boundary while using most of it: a worker thread and a
// start-up reader that both return once the plugin is closed, a held payload given back, keyed
// answers, log messages, supervisor packets answered and configuration updates logged.
//   Write: payload "keep" is kept (and given back by the next Write or by Close); any other payload
//          is answered with an event of kind 0x1, class 0x2 and payload "echo:<payload>", marked
//          throttleable when the payload begins with "t:".
//   IOCTL code 2: logs "config <text>" at level 50. IOCTL code 4: hands the supervisor the packet
//          back with its type plus one. A keyed request: two answers, "<data>#1" and "<data>#2".
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin_host/plugin_abi.h"

namespace {

constexpr uint64_t Id = 0x2A0000;

EventCallbackFn callback = nullptr;
std::mutex mutex;
std::condition_variable closedChanged;
bool closed = false;
void* keptPayload = nullptr;  // main thread only

int32_t Raise(_EventParmsIn& event) {
    event.recordSize = EventParmsInSize;
    event.version = 1;
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&event, &out);
    return out.result;
}

void Log(int32_t level, const std::string& text) {
    _EventParmsIn event{};
    event.length = static_cast<int32_t>(text.size() + 1);
    event.data = const_cast<char*>(text.c_str());
    event.sourceId = Id;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = static_cast<uint32_t>(level);
    Raise(event);
}

int32_t LevelNow() {
    _EventParmsIn event{};
    event.sourceId = Id;
    event.kind = KindLog;
    event.classBits = ClassLevelQuery;
    return Raise(event);
}

void ReleaseKept() {
    if (!keptPayload) return;
    _EventParmsIn event{};
    event.data = keptPayload;
    event.sourceId = Id;
    event.kind = KindRelease;
    Raise(event);
    keptPayload = nullptr;
}

void WaitUntilClosed() {
    std::unique_lock<std::mutex> lock(mutex);
    closedChanged.wait(lock, [] { return closed; });
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    // A file loaded again may not have been unmapped in between.
    closed = false;
    keptPayload = nullptr;
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = Id;
    declared->interestMasks[0] = 0xFF;
    declared->acceptsWrite = 1;
    declared->wantsWorkerThread = 1;
    declared->wantsAsyncReader = 1;
    return 0;
}

int32_t Open(void*, void*) {
    Log(25, "open at level " + std::to_string(LevelNow()));
    return 0;
}

int32_t Write(void* in, void* out) {
    auto* event = static_cast<_WriteParmsIn*>(in);
    const std::string payload(static_cast<const char*>(event->data), event->data ? event->length : 0);
    if (payload == "keep") {
        ReleaseKept();
        keptPayload = event->data;
        static_cast<_WriteParmsOut*>(out)->keep = 1;
        return 0;
    }
    ReleaseKept();
    std::string echo = "echo:" + payload;
    _EventParmsIn answer{};
    answer.length = static_cast<int32_t>(echo.size());
    answer.data = &echo[0];
    answer.sourceId = Id;
    answer.kind = KindMask0;
    answer.classBits = payload.compare(0, 2, "t:") == 0 ? 0x2 | ClassThrottleable : 0x2;
    Raise(answer);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == IoctlWorkerThread) {
        Log(25, "worker running");
        WaitUntilClosed();
        return 0;
    }
    if (request->code == IoctlUpdateConfig) {
        Log(50, "config " + std::string(static_cast<const char*>(request->data), request->length));
        return 0;
    }
    if (request->code == IoctlIpcPacket && request->length >= IpcPacketHeaderSize) {
        auto* packet = static_cast<uint8_t*>(std::malloc(request->length));
        if (!packet) return 1;
        std::memcpy(packet, request->data, request->length);
        reinterpret_cast<IpcPacketHeader*>(packet)->type += 1;
        _EventParmsIn event{};
        event.length = static_cast<int32_t>(request->length);
        event.data = packet;
        event.sourceId = Id;
        event.kind = KindToSupervisor;
        Raise(event);
    }
    return 0;
}

int32_t Read(void* in, void*) {
    auto* request = static_cast<_ReadParmsIn*>(in);
    if (request->key == 0) {
        WaitUntilClosed();
        return 0;
    }
    const std::string data(static_cast<const char*>(request->data), request->data ? request->length : 0);
    for (int n = 1; n <= 2; ++n) {
        std::string text = data + "#" + std::to_string(n);
        _EventParmsIn answer{};
        answer.length = static_cast<int32_t>(text.size());
        answer.data = &text[0];
        answer.sourceId = Id;
        answer.key = request->key;
        answer.kind = KindMask0;
        answer.classBits = 0x4;
        if (Raise(answer) != EventAccepted) break;
    }
    return 0;
}

int32_t Close(void*, void*) {
    ReleaseKept();
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    closedChanged.notify_all();
    return 0;
}

int32_t Unload(void*, void*) {
    return 0;
}

}  // extern "C"
