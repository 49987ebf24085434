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
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_host/plugin_abi.h"

namespace {

std::map<std::string, uint64_t> config;
EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::mutex logMutex;
FILE* logFile = nullptr;

uint64_t Get(const std::string& key, uint64_t fallback = 0) {
    auto found = config.find(key);
    return found == config.end() ? fallback : found->second;
}

long long Nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Stem() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Get), &info) || !info.dli_fname) return "answerer";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path = path.substr(slash + 1);
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

void ReadConfig(const std::string& stem) {
    FILE* file = std::fopen((stem + ".conf").c_str(), "r");
    if (!file) return;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        char* equals = std::strchr(line, '=');
        if (!equals) continue;
        *equals = '\0';
        config[line] = std::strtoull(equals + 1, nullptr, 0);
    }
    std::fclose(file);
}

std::string Hex(const void* data, int64_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (!data || length <= 0) return text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int64_t i = 0; i < length && i < 64; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!logFile) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
    std::fputc('\n', logFile);
    std::fflush(logFile);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = Stem();
    ReadConfig(stem);
    logFile = std::fopen((stem + ".log").c_str(), "a");
    callback = load->callback;
    pluginId = Get("id", 0x200000);
    result->pluginId = pluginId;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = Get("mask" + std::to_string(k));
    result->wantsAsyncReader = static_cast<uint8_t>(Get("reader", 1));
    return 0;
}

int32_t Unload(void*, void*) {
    Record("unload t=%lld", Nanos());
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
    return 0;
}

int32_t Read(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    const uint64_t key = read->key;
    Record("read key=0x%lx len=%d null=%d data=%s ptr=%p tid=%lu t=%lld", static_cast<unsigned long>(key),
           read->length, read->data == nullptr, Hex(read->data, read->length).c_str(), read->data,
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
