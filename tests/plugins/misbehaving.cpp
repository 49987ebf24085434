// A plugin that breaks one rule of the boundary on command: the payload of each event it receives
// through Write names what it does wrong.
//   hang            never returns from Write
//   crash           writes through a null pointer
//   keep            keeps the payload (and never gives it back unless told below)
//   release-twice   releases the payload last kept twice
//   release-as      releases the payload last kept under another plugin's ID
//   keep-release-twice  keeps this payload, and releases it twice before Write returns
//   stray-thread    starts a thread of its own that never ends
//   late-callback   leaves a thread that asks for its log level until the harness refuses it
//   short-event     raises an event whose record is only 100 bytes long and says so
//   small-answer    raises an event with an 8-byte answer record
//   overrun         writes 40 bytes into its 32-byte output record
//   resize          sets its output record's recordSize to 64
//   write-input     writes into its input record
//   log-no-nul      logs a text whose length leaves out the terminating NUL
//   negative        raises an event with data and length -4
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"

namespace {

constexpr uint64_t Id = 0x2B0000;

EventCallbackFn callback = nullptr;
void* kept = nullptr;  // main thread only

int32_t Raise(_EventParmsIn& event) {
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&event, &out);
    return out.result;
}

_EventParmsIn Record(uint64_t kind) {
    _EventParmsIn event{};
    event.recordSize = EventParmsInSize;
    event.version = 1;
    event.sourceId = Id;
    event.kind = kind;
    return event;
}

void Release(void* data, uint64_t id) {
    _EventParmsIn event = Record(KindRelease);
    event.sourceId = id;
    event.data = data;
    Raise(event);
}

// Blocks the calling thread for good.
[[noreturn]] void Forever() {
    // Not on a condition variable: a static one would keep the process from exiting, as its
    // destruction waits for its waiters.
    for (;;) pause();
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = Id;
    declared->interestMasks[0] = ~UINT64_C(0);
    declared->acceptsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
    auto* event = static_cast<_WriteParmsIn*>(in);
    auto* answer = static_cast<_WriteParmsOut*>(out);
    const std::string command(static_cast<const char*>(event->data), event->data ? event->length : 0);
    if (command == "hang") Forever();
    if (command == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (command == "keep") {
        answer->keep = 1;
        kept = event->data;
    }
    if (command == "release-twice") {
        Release(kept, Id);
        Release(kept, Id);
    }
    if (command == "release-as") Release(kept, Id + 0x10000);
    if (command == "keep-release-twice") {
        answer->keep = 1;
        Release(event->data, Id);
        Release(event->data, Id);
    }
    if (command == "stray-thread") std::thread(Forever).detach();
    if (command == "late-callback") {
        std::thread([] {
            _EventParmsIn query = Record(KindLog);
            query.classBits = ClassLevelQuery;
            while (Raise(query) == -1) std::this_thread::yield();
        }).detach();
    }
    if (command == "short-event") {
        auto* event = static_cast<_EventParmsIn*>(std::malloc(100));
        std::memset(event, 0, 100);
        event->recordSize = 100;
        event->version = 1;
        event->sourceId = Id;
        event->kind = KindMask0;
        _EventParmsOut result{EventParmsOutSize, 1, 0};
        callback(event, &result);
        std::free(event);
    }
    if (command == "small-answer") {
        _EventParmsIn raised = Record(KindMask0);
        uint32_t header[2] = {8, 1};
        callback(&raised, reinterpret_cast<_EventParmsOut*>(header));
    }
    if (command == "overrun") std::memset(answer, 0, 40);
    if (command == "resize") answer->recordSize = 64;
    if (command == "write-input") event->key = 7;
    if (command == "log-no-nul") {
        _EventParmsIn message = Record(KindLog);
        message.classBits = ClassLogMessage;
        message.level = 50;
        message.data = const_cast<char*>("no end");
        message.length = 6;
        Raise(message);
    }
    if (command == "negative") {
        _EventParmsIn raised = Record(KindMask0);
        char bytes[4] = {1, 2, 3, 4};
        raised.data = bytes;
        raised.length = -4;
        Raise(raised);
    }
    return 0;
}

}  // extern "C"
