// A reader plugin that answers keyed requests. Copied under several names like probe.so; each copy
// reads "<stem>.conf" (key=value, numbers in C notation) from the working directory at Load:
//   id, mask0..mask8, reader (default 1), answers (keyed answers raised per request, default 1),
//   size (bytes per answer, default 8; byte i of answer n is n), answer_kind (default 0x1),
//   answer_class (default 0x1), answer_key (0: the request's key), delay_ms (before the first
//   answer), hold_ms (stay in Read after the answers), keep_going (go on answering after a refusal),
//   wait_go (before answering, wait until "<stem>.go" exists in the working directory or the
//   plugin is closed), tsd (Read leaves thread-specific data whose destructor, run as the thread
//   exits, waits up to 1 s for Unload to begin).
// and appends to "<stem>.log" (t= is steady-clock nanoseconds, comparable across plugins):
//   "read key=K len=N null=0|1 data=HEX ptr=P tid=T t=NS"   when a request reader starts
//   "answer key=K n=N result=R t=NS"                         after each answer's raise returned
//   "read end key=K t=NS", "close t=NS", "read after close key=K" (a request Read that began after Close did),
//   "unload pending_destructors=N t=NS" (N: thread-specific data destructors not yet finished)
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::string stem;
std::atomic<bool> closed{false};

pthread_key_t dataKey;
bool dataKeyMade = false;
std::atomic<int> pendingDestructors{0};
std::atomic<bool> unloading{false};

// Runs as a reader thread exits: plugin code that must not be unmapped before it has finished.
void DestroyThreadData(void*) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!unloading.load() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    pendingDestructors.fetch_sub(1);
}

void WaitForGo() {
    const std::string go = stem + ".go";
    // Hundreds of readers may wait at once: a finer poll starves the threads they wait for on a
    // small machine.
    while (access(go.c_str(), F_OK) != 0 && !closed.load()) usleep(20000);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    stem = PluginStem("answerer");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = load->callback;
    pluginId = Get("id", 0x200000);
    result->pluginId = pluginId;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = Get("mask" + std::to_string(k));
    result->wantsAsyncReader = static_cast<uint8_t>(Get("reader", 1));
    if (Get("tsd")) dataKeyMade = pthread_key_create(&dataKey, DestroyThreadData) == 0;
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    Record("close t=%lld", Nanos());
    return 0;
}

int32_t Unload(void*, void*) {
    Record("unload pending_destructors=%d t=%lld", pendingDestructors.load(), Nanos());
    unloading.store(true);
    // Whatever the core did, the destructors finish before this object can go.
    while (pendingDestructors.load() > 0) usleep(1000);
    if (dataKeyMade) pthread_key_delete(dataKey);
    CloseLog();
    return 0;
}

int32_t Read(void* in, void*) {
    // Looked at first: a request Read that began after Close did. (The start-up Read may race Close.)
    const bool afterClose = closed.load();
    auto* read = static_cast<_ReadParmsIn*>(in);
    const uint64_t key = read->key;
    Record("read key=0x%lx len=%d null=%d data=%s ptr=%p tid=%lu t=%lld", static_cast<unsigned long>(key),
           read->length, read->data == nullptr, Hex(read->data, read->length, 64).c_str(), read->data,
           static_cast<unsigned long>(pthread_self()), Nanos());
    // The start-up reader (key 0) has nothing to answer.
    if (key == 0) return 0;
    if (afterClose) Record("read after close key=0x%lx", static_cast<unsigned long>(key));
    if (dataKeyMade) {
        pendingDestructors.fetch_add(1);
        pthread_setspecific(dataKey, &dataKey);
    }
    if (Get("wait_go")) WaitForGo();
    if (Get("delay_ms")) usleep(static_cast<useconds_t>(Get("delay_ms") * 1000));

    const uint64_t answers = Get("answers", 1);
    const uint64_t answerKey = Get("answer_key") ? Get("answer_key") : key;
    std::vector<uint8_t> payload(Get("size", 8));
    for (uint64_t n = 1; n <= answers; ++n) {
        std::memset(payload.data(), static_cast<int>(n), payload.size());
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = static_cast<int32_t>(payload.size());
        event.data = payload.empty() ? nullptr : payload.data();
        event.sourceId = pluginId;
        event.key = answerKey;
        event.kind = Get("answer_kind", 0x1);
        event.classBits = Get("answer_class", 0x1);
        _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
        callback(&event, &out);
        Record("answer key=0x%lx n=%lu result=%d t=%lld", static_cast<unsigned long>(answerKey),
               static_cast<unsigned long>(n), out.result, Nanos());
        if (out.result != 0 && !Get("keep_going")) break;
    }
    if (Get("hold_ms")) usleep(static_cast<useconds_t>(Get("hold_ms") * 1000));
    Record("read end key=0x%lx t=%lld", static_cast<unsigned long>(key), Nanos());
    return 0;
}

}  // extern "C"
