// A plugin that keeps the core rewriting its status documents: from Open until Close a thread of
// its own raises configuration updates that set its own level to 10 and 20 in turn, each after the
// status document the previous one caused has come back, so one update is in flight at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"

namespace {

constexpr uint64_t FloodId = 0x7d0000;

EventCallbackFn callback = nullptr;
std::thread flooder;
std::mutex mutex;
std::condition_variable changed;
bool stopping = false;
uint64_t statusSeen = 0;

void Flood() {
    for (int round = 0;; ++round) {
        std::string text = "<Update Delta=\"1\"><Modules><Module><Plugin ID=\"" + std::to_string(FloodId) +
                           "\" LogLevel=\"" + (round % 2 ? "20" : "10") + "\" /></Module></Modules></Update>";
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            seen = statusSeen;
        }
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = static_cast<int32_t>(text.size());
        event.data = &text[0];
        event.sourceId = FloodId;
        event.kind = KindConfigUpdate;
        _EventParmsOut result{};
        result.recordSize = sizeof result;
        result.version = 1;
        callback(&event, &result);
        // The time limit only keeps the flood going should a status document never come.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(1), [seen] { return stopping || statusSeen != seen; });
    }
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    static_cast<_LoadParmsOut*>(out)->pluginId = FloodId;
    return 0;
}

int32_t Open(void*, void*) {
    flooder = std::thread(Flood);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    const auto* ioctl = static_cast<_IoctlParmsIn*>(in);
    const char* text = static_cast<const char*>(ioctl->data);
    // The status document is the update the core raises with Delta 0.
    if (ioctl->code == IoctlUpdateConfig && text &&
        std::string(text, ioctl->length).find("<Corv Delta=\"0\">") != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex);
        ++statusSeen;
        changed.notify_all();
    }
    return 0;
}

int32_t Close(void*, void*) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (flooder.joinable()) flooder.join();
    return 0;
}

int32_t Unload(void*, void*) {
    return 0;
}

}  // extern "C"
