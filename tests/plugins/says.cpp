// A plugin that logs, byte for byte, what a test wrote for it, under whatever hostile name it is
// copied as. "<stem>.say" holds messages separated by NUL bytes, each logged at level 50 during
// Load (before the core knows the plugin's name) and again at Open. "<stem>.conf": id (default
// 0x350000); threads and count: at Open, each of `threads` threads then logs every message
// `count` times, all threads starting together; "<stem>.log" gets "said" once every thread is
// through. Close joins the threads.
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::string stem;
std::vector<std::string> messages;
std::vector<std::thread> threads;

void Say(const std::string& text) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(text.size() + 1);
    event.data = const_cast<char*>(text.c_str());
    event.sourceId = pluginId;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("says");
    ReadConfig(stem);
    std::ifstream file(stem + ".say", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        messages.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    pluginId = Get("id", 0x350000);
    static_cast<_LoadParmsOut*>(out)->pluginId = pluginId;
    for (const std::string& message : messages) Say(message);
    return 0;
}

int32_t Open(void*, void*) {
    for (const std::string& message : messages) Say(message);
    const unsigned count = static_cast<unsigned>(Get("count", 0));
    const unsigned many = static_cast<unsigned>(Get("threads", 0));
    struct Start {
        std::mutex mutex;
        std::condition_variable go;
        unsigned ready = 0, done = 0;
    };
    static Start start;
    for (unsigned t = 0; t < many; ++t) {
        threads.emplace_back([count, many] {
            {
                std::unique_lock<std::mutex> lock(start.mutex);
                if (++start.ready == many) start.go.notify_all();
                start.go.wait(lock, [many] { return start.ready == many; });
            }
            for (unsigned i = 0; i < count; ++i)
                for (const std::string& message : messages) Say(message);
            std::lock_guard<std::mutex> lock(start.mutex);
            if (++start.done == many) AppendLine(stem + ".log", "said");
        });
    }
    return 0;
}

int32_t Close(void*, void*) {
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    return 0;
}

int32_t Unload(void*, void*) {
    return 0;
}

}  // extern "C"
