// A plugin that raises events from Open with answer records of every declared size, the short ones
// ending right before an inaccessible page, so a core that writes past the declared end crashes.
// It receives its own ordinary events (kind 0x2, class 0x4) through Write.
// Appends to "<stem>.log":
//   "<case> intact=0|1"   after each raise with a short answer record (its bytes unchanged)
//   "<case> result=R"     after each raise with a whole one
//   "write data=TEXT"              for each delivery
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
constexpr uint64_t PluginId = 0x50000;

struct Case {
    const char* name;
    uint32_t answerSize;  // the answer's recordSize; below 12 the record has only that many bytes
    uint64_t sourceId;
    uint64_t kind;
    uint64_t classBits;
    const char* text;  // the event's data, or null
    bool handOver;     // data is a malloc'd buffer that passes to the core
};

const Case Cases[] = {
    {"short ordinary", 8, PluginId, 0x2, 0x4, "short", false},
    {"short level query", 8, PluginId, KindLog, ClassLevelQuery, nullptr, false},
    {"short log message", 8, PluginId, KindLog, ClassLogMessage, "short log line", false},
    {"short supervisor packet", 8, PluginId, KindToSupervisor, 0, "0123456789abcdef", true},
    {"short key cancel", 8, 0, KindCancelKey, 0, nullptr, false},
    {"short keyed request", 4, 0, 0x2, 0x4, "request", false},
    {"full", 12, PluginId, 0x2, 0x4, "full", false},
    {"unset", 0, PluginId, 0x2, 0x4, "unset", false},
};

void RaiseCase(const Case& c) {
    const long page = sysconf(_SC_PAGESIZE);
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;
    char* bytes = static_cast<char*>(area);
    mprotect(bytes + page, page, PROT_NONE);
    const size_t room =
        c.answerSize != 0 && c.answerSize < sizeof(_EventParmsOut) ? c.answerSize : sizeof(_EventParmsOut);
    auto* out = reinterpret_cast<_EventParmsOut*>(bytes + page - room);
    std::memset(out, 0xAB, room);
    out->recordSize = c.answerSize;
    if (room >= 8) out->version = 1;
    char before[sizeof(_EventParmsOut)];
    std::memcpy(before, out, room);

    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    if (c.text) {
        event.length = static_cast<int32_t>(std::strlen(c.text) + 1);
        event.data = const_cast<char*>(c.text);
        if (c.handOver) {
            event.data = std::malloc(static_cast<size_t>(event.length));
            std::memcpy(event.data, c.text, static_cast<size_t>(event.length));
        }
    }
    event.sourceId = c.sourceId;
    event.key = c.sourceId == 0 ? 0x51 : 0;
    event.kind = c.kind;
    event.classBits = c.classBits;
    event.level = 50;
    callback(&event, out);

    if (room < sizeof(_EventParmsOut))
        Record("%s intact=%d", c.name, std::memcmp(before, out, room) == 0);
    else
        Record("%s result=%d", c.name, out->result);
    munmap(area, 2 * page);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    OpenLog(PluginStem("short_answer") + ".log");
    callback = load->callback;
    result->pluginId = PluginId;
    result->interestMasks[1] = 0x4;
    result->acceptsWrite = 1;
    return 0;
}

int32_t Open(void*, void*) {
    for (const Case& c : Cases) RaiseCase(c);
    return 0;
}

int32_t Write(void* in, void*) {
    auto* write = static_cast<_WriteParmsIn*>(in);
    const char* text = static_cast<const char*>(write->data);
    Record("write data=%.*s", text ? write->length - 1 : 0, text ? text : "");
    return 0;
}

int32_t Unload(void*, void*) {
    CloseLog();
    return 0;
}

}  // extern "C"
