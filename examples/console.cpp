// Example plugin: prints every event it receives and every log message of level 25 and up
// (those of level 0 only reach plugins when a threshold is configured) on standard output.
#include <dvrcore/plugin_abi.h>

#include <cstdio>
#include <string>

// Who the plugin is, and the boundary version it was built for, which the core checks.
DVR_PLUGIN_DECLARE("console", "1.0", "prints every event it receives on the console");

namespace {

constexpr uint64_t ConsoleId = 0x110000;  // plugin index 0x11

std::string Text(const void* data, int64_t length) {
    if (!data || length <= 0) return std::string();
    std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
    const size_t end = text.find('\0');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

extern "C" {

DVR_PLUGIN_EXPORT int32_t Load(void*, void* out) {
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->pluginId = ConsoleId;
    result->acceptsWrite = 1;
    // Mask 0: ordinary events of any class. Mask 6: log events, whatever their class.
    result->interestMasks[0] = ~UINT64_C(0);
    result->interestMasks[6] = ~UINT64_C(0);
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Write(void* in, void*) {
    const auto* event = static_cast<_WriteParmsIn*>(in);
    if (event->sourceId == ConsoleId) return 0;
    if (event->kind & KindLog) {
        std::printf("console: log from %08lx: %s\n", static_cast<unsigned long>(event->sourceId),
                    Text(event->data, event->length).c_str());
    } else {
        std::printf("console: event from %08lx, class 0x%lx: %s\n", static_cast<unsigned long>(event->sourceId),
                    static_cast<unsigned long>(event->classBits), Text(event->data, event->length).c_str());
    }
    std::fflush(stdout);
    return 0;
}

// Configuration updates (the core's status document among them) arrive here as IOCTL code 2.
DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void*) {
    const auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == IoctlUpdateConfig) {
        std::printf("console: configuration update, %u bytes\n", request->length);
        std::fflush(stdout);
    }
    return 0;
}

}  // extern "C"
