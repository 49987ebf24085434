// A plugin that raises the text of "<stem>.update" (working directory) as one configuration
// update from its Open, under the ID read from "<stem>.id" (default 0x7e0000).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

// Load stores the host's callback here and Open raises the update through it, so Load has to run
// first.
EventCallbackFn callback = nullptr;
uint64_t pluginId = 0x7e0000;

// A file that cannot be opened and an empty one both give empty text, which callers treat as
// absent.
std::string ReadWhole(const std::string& name) {
    std::string text;
    FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    const std::string id = ReadWhole(PluginStem("update_sender") + ".id");
    // Base 0 takes the notation from the text: 0x10 reads as 16 and 10 as ten. Text without a
    // number reads as 0, which then replaces the default.
    if (!id.empty()) pluginId = std::strtoull(id.c_str(), nullptr, 0);
    static_cast<_LoadParmsOut*>(out)->pluginId = pluginId;
    return 0;
}

int32_t Open(void*, void*) {
    std::string text = ReadWhole(PluginStem("update_sender") + ".update");
    if (text.empty() || !callback) return 0;
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(text.size());
    // Points into the local string, which outlives the callback; the length leaves out the
    // terminating null.
    event.data = &text[0];
    event.sourceId = pluginId;
    event.kind = KindConfigUpdate;
    _EventParmsOut result{};
    result.recordSize = sizeof result;
    result.version = 1;
    callback(&event, &result);
    return 0;
}

int32_t Close(void*, void*) { return 0; }
int32_t Unload(void*, void*) { return 0; }

}  // extern "C"
