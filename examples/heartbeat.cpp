// Example plugin: raises a "heartbeat N" event once a second from the worker thread the core
// gives it, until the core closes it. Read together with console.cpp, which prints them.
#include <dvrcore/plugin_abi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

// Who the plugin is, and the boundary version it was built for, which the core checks.
DVR_PLUGIN_DECLARE("heartbeat", "1.0", "raises one event a second");

namespace {

constexpr uint64_t HeartbeatId = 0x100000;  // plugin index 0x10
constexpr uint64_t HeartbeatClass = 0x20;   // the class console.cpp listens for

EventCallbackFn raise = nullptr;
std::mutex mutex;
std::condition_variable wake;
bool closed = false;

}  // namespace

extern "C" {

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    raise = static_cast<_LoadParmsIn*>(in)->callback;
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->pluginId = HeartbeatId;
    result->wantsWorkerThread = 1;  // the core calls IOCTL code 1 on a thread of its own
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Close(void*, void*) {
    // The worker call must return once the plugin is closed: the core joins it before Unload.
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    wake.notify_all();
    return 0;
}

DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code != IoctlWorkerThread) return 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (unsigned beat = 1; !wake.wait_for(lock, std::chrono::seconds(1), [] { return closed; }); ++beat) {
        char text[32];
        const int length = std::snprintf(text, sizeof text, "heartbeat %u", beat);
        _EventParmsIn event;
        std::memset(&event, 0, sizeof event);
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = length + 1;  // the core copies the payload; text is ours again at once
        event.data = text;
        event.sourceId = HeartbeatId;
        event.kind = KindMask0;  // selects the receivers' interest mask 0
        event.classBits = HeartbeatClass;
        _EventParmsOut result{sizeof result, 1, 0};
        raise(&event, &result);
    }
    return 0;
}

}  // extern "C"
