// A reader plugin that answers keyed requests. Copied under several names like probe.so; each copy
// reads "<stem>.conf" (key=value, numbers in C notation) from the working directory at Load:
//   id, mask0..mask8, reader (default 1), answers (keyed answers raised per request, default 1),
//   size (bytes per answer, default 8; byte i of answer n is n), answer_kind (default 0x1),
//   answer_class (default 0x1), answer_key (0: the request's key), delay_ms (before the first
//   answer), hold_ms (stay in Read after the answers), keep_going (go on answering after a refusal).
// and appends to "<stem>.log" (t= is steady-clock nanoseconds, comparable across plugins):
//   "read key=K len=N null=0|1 data=HEX ptr=P tid=T t=NS"   when a request reader starts
//   "answer key=K n=N result=R t=NS"                         after each answer's raise returned
//   "read end key=K t=NS", "unload t=NS"
#include <pthread.h>
#include <unistd.h>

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

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = PluginStem("answerer");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = load->callback;
    pluginId = Get("id", 0x200000);
    result->pluginId = pluginId;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = Get("mask" + std::to_string(k));
    result->wantsAsyncReader = static_cast<uint8_t>(Get("reader", 1));
    return 0;
}

int32_t Unload(void*, void*) {
    Record("unload t=%lld", Nanos());
    CloseLog();
    return 0;
}

int32_t Read(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    const uint64_t key = read->key;
    Record("read key=0x%lx len=%d null=%d data=%s ptr=%p tid=%lu t=%lld", static_cast<unsigned long>(key),
           read->length, read->data == nullptr, Hex(read->data, read->length, 64).c_str(), read->data,
           static_cast<unsigned long>(pthread_self()), Nanos());
    // The start-up reader (key 0) has nothing to answer.
    if (key == 0) return 0;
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
