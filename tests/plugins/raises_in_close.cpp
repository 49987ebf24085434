// Raises, from its Write and again from its Close, the events whose answers depend on the stop: a
// keyed request (source 0, key 5) and a log message at level 40, then an event of kind 1 whose
// payload "<call> log result=N" tells what the log message was answered; from its Write also an
// event whose answer record (8 bytes) cannot hold the result. A Write of "long-log" instead logs
// 700 bytes without a NUL at level 40; one of "query" asks for its level and raises an event of
// kind 1 with "level=N". It declares the default log level 30.
#include <cstdint>
#include <string>

#include "plugin_host/plugin_abi.h"

namespace {

constexpr uint64_t Id = 0x5C0000;

EventCallbackFn callback = nullptr;

_EventParmsIn Record(uint64_t kind, uint64_t sourceId) {
    _EventParmsIn event{};
    event.recordSize = EventParmsInSize;
    event.version = 1;
    event.sourceId = sourceId;
    event.kind = kind;
    return event;
}

int32_t Raise(_EventParmsIn event) {
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&event, &out);
    return out.result;
}

// An event of kind 1 whose payload is told, for the test to read.
void Tell(const std::string& told) {
    _EventParmsIn report = Record(KindMask0, Id);
    report.data = const_cast<char*>(told.data());
    report.length = static_cast<int32_t>(told.size());
    Raise(report);
}

void RaiseRequestAndLog(const char* text) {
    _EventParmsIn request = Record(KindMask0, 0);
    request.key = 5;
    Raise(request);
    _EventParmsIn message = Record(KindLog, Id);
    message.classBits = ClassLogMessage;
    message.level = 40;
    message.data = const_cast<char*>(text);
    message.length = 6;
    Tell(std::string(text) + " log result=" + std::to_string(Raise(message)));
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = Id;
    declared->interestMasks[0] = ~UINT64_C(0);
    declared->acceptsWrite = 1;
    declared->logLevelDefault = 30;
    return 0;
}

int32_t Write(void* in, void*) {
    const auto* delivered = static_cast<const _WriteParmsIn*>(in);
    const std::string command =
        delivered->data ? std::string(static_cast<const char*>(delivered->data), delivered->length) : "";
    if (command == "query") {
        _EventParmsIn query = Record(KindLog, Id);
        query.classBits = ClassLevelQuery;
        Tell("level=" + std::to_string(Raise(query)));
        return 0;
    }
    if (command == "long-log") {
        static const std::string text(700, 'x');
        _EventParmsIn message = Record(KindLog, Id);
        message.classBits = ClassLogMessage;
        message.level = 40;
        message.data = const_cast<char*>(text.data());
        message.length = static_cast<int32_t>(text.size());
        Raise(message);
        return 0;
    }
    RaiseRequestAndLog("write");
    _EventParmsIn unanswerable = Record(KindMask0, Id);
    uint32_t answer[2] = {8, 1};
    callback(&unanswerable, reinterpret_cast<_EventParmsOut*>(answer));
    return 0;
}

int32_t Close(void*, void*) {
    RaiseRequestAndLog("close");
    return 0;
}
}  // extern "C"
