// A plugin that fails in the field: it takes every kind-1 event through Write and dies of SIGSEGV
// on the 5,000th whose payload starts with 'C'. Configuration updates and supervisor packets it
// takes and answers nothing; a keyed request's Read answers the key with "answer".
#include <signal.h>

#include <cstdint>
#include <cstring>

#include "plugin_host/plugin_abi.h"

namespace {

EventCallbackFn callback = nullptr;
constexpr uint64_t FixtureId = 0x310000;
constexpr int CrashAt = 5000;
int seen = 0;

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = FixtureId;
    declared->interestMasks[0] = ~uint64_t{0};
    declared->acceptsWrite = 1;
    declared->wantsAsyncReader = 1;
    return 0;
}

int32_t Write(void* in, void*) {
    const auto* event = static_cast<_WriteParmsIn*>(in);
    if (event->length > 0 && static_cast<const char*>(event->data)[0] == 'C' && ++seen == CrashAt) {
        // Whatever handler the process has (a sanitizer's, say), it dies of the signal, as a
        // plain process does.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    return 0;
}

int32_t IOCTL(void*, void*) {
    return 0;
}

int32_t Read(void* in, void*) {
    const auto* call = static_cast<_ReadParmsIn*>(in);
    if (call->key == 0) return 0;  // the start-up reader has nothing to do
    static const char answer[] = "answer";
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = sizeof answer;
    event.data = const_cast<char*>(answer);
    event.sourceId = FixtureId;
    event.key = call->key;
    event.kind = KindMask0;
    event.classBits = 0x20;
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
    return 0;
}

}  // extern "C"
