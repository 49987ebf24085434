// A plugin that raises events across the stop and counts what was accepted against what arrived.
// Reads "<stem>.conf" at Load:
//   storm=N   N threads started in Open raise ordinary events until one is refused
//   keyed=1   answers a keyed request of its own twice; it keeps the first answer until its Close,
//             so the second waits inside the core, past the stop check, until then
// Appends to "<stem>.log":
//   "storm running"                     once events have been delivered
//   "second answer waiting"             the second answer's raise is blocked inside the core
//   "second result=R"                   when that raise has returned
//   "write data=TEXT"                   each keyed answer delivered
//   "storm accepted=A delivered=D"      at Unload
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

constexpr uint64_t PluginId = 0x60000;
constexpr uint64_t StormKind = 0x2;
constexpr uint64_t StormClass = 0x4;
constexpr uint64_t AnswerKind = 0x1;
constexpr uint64_t AnswerClass = 0x1;
constexpr uint64_t RequestKey = 0x77;
// How far raisers may run ahead of delivery, so the queue stays small until the stop.
constexpr uint64_t MaxAhead = 256;

EventCallbackFn callback = nullptr;
std::atomic<uint64_t> accepted{0};
std::atomic<uint64_t> delivered{0};
std::atomic<bool> stopRaising{false};
std::vector<std::thread> raisers;
std::atomic<bool> stormReported{false};

std::atomic<long> answeringThread{0};
std::atomic<bool> secondRaising{false};
void* keptAnswer = nullptr;

int32_t Raise(uint64_t source, uint64_t key, uint64_t kind, uint64_t classBits, const char* text) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = text ? static_cast<int32_t>(std::strlen(text) + 1) : 0;
    event.data = const_cast<char*>(text);
    event.sourceId = source;
    event.key = key;
    event.kind = kind;
    event.classBits = classBits;
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
    return out.result;
}

void RaiseUntilRefused() {
    while (!stopRaising.load()) {
        if (accepted.load() - delivered.load() > MaxAhead) {
            std::this_thread::yield();
            continue;
        }
        // Counted before the raise, so delivery can never be seen ahead of acceptance.
        accepted.fetch_add(1);
        if (Raise(PluginId, 0, StormKind, StormClass, nullptr) != 0) {
            accepted.fetch_sub(1);
            return;
        }
    }
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = PluginStem("late_events");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = load->callback;
    result->pluginId = PluginId;
    result->interestMasks[0] = AnswerClass;
    result->interestMasks[1] = StormClass;
    result->acceptsWrite = 1;
    result->wantsAsyncReader = static_cast<uint8_t>(Get("keyed"));
    return 0;
}

int32_t Open(void*, void*) {
    for (uint64_t i = 0; i < Get("storm"); ++i) raisers.emplace_back(RaiseUntilRefused);
    return 0;
}

int32_t Read(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    if (read->key == 0) {
        // The start-up reader asks, then watches the answering thread.
        Raise(0, RequestKey, AnswerKind, AnswerClass, nullptr);
        // Gives up after 30 s, so a core that never blocks the answer cannot hang the stop.
        for (int waited = 0; waited < 30000; ++waited) {
            if (secondRaising.load() && InFutexWait(answeringThread.load())) {
                Record("second answer waiting");
                break;
            }
            usleep(1000);
        }
        return 0;
    }
    answeringThread.store(syscall(SYS_gettid));
    Raise(PluginId, RequestKey, AnswerKind, AnswerClass, "first");
    secondRaising.store(true);
    Record("second result=%d", Raise(PluginId, RequestKey, AnswerKind, AnswerClass, "second"));
    return 0;
}

int32_t Write(void* in, void* out) {
    auto* write = static_cast<_WriteParmsIn*>(in);
    if (write->kind == StormKind) {
        if (delivered.fetch_add(1) == MaxAhead && !stormReported.exchange(true)) Record("storm running");
        return 0;
    }
    const char* text = static_cast<const char*>(write->data);
    Record("write data=%s", text ? text : "");
    if (text && std::strcmp(text, "first") == 0) {
        keptAnswer = write->data;
        static_cast<_WriteParmsOut*>(out)->keep = 1;
    }
    return 0;
}

int32_t Close(void*, void*) {
    if (keptAnswer) {
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.data = keptAnswer;
        event.sourceId = PluginId;
        event.kind = KindRelease;
        _EventParmsOut out{sizeof out, 1, 0};
        callback(&event, &out);
        keptAnswer = nullptr;
    }
    return 0;
}

int32_t Unload(void*, void*) {
    stopRaising.store(true);
    for (std::thread& raiser : raisers) raiser.join();
    raisers.clear();
    if (Get("storm"))
        Record("storm accepted=%lu delivered=%lu", static_cast<unsigned long>(accepted.load()),
               static_cast<unsigned long>(delivered.load()));
    CloseLog();
    return 0;
}

}  // extern "C"
