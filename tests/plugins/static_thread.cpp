// A C++ plugin whose thread is a static object started in Load and joined in Unload: unmapping
// it while the thread is joinable runs its destructor, which ends the process. Each copy reads its
// ID from "<stem>.conf" (id=..., default 0x340000) and appends "load" and "unload" to "<stem>.log".
#include <atomic>
#include <chrono>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

std::thread worker;
std::atomic<bool> stopping{false};

}  // namespace

extern "C" {

int32_t Load(void*, void* out) {
    const std::string stem = PluginStem("static_thread");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    static_cast<_LoadParmsOut*>(out)->pluginId = Get("id", 0x340000);
    if (!worker.joinable())
        worker = std::thread([] {
            while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    Record("load");
    return 0;
}

int32_t Unload(void*, void*) {
    stopping.store(true);
    if (worker.joinable()) worker.join();
    Record("unload");
    CloseLog();
    return 0;
}

}  // extern "C"
