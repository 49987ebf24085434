// A plugin with the one ID whose code stays mapped after Unload, so its static destructor runs as
// the process exits, after Start has returned and the core object is gone. There it appends
// "exiting" to "<stem>.log" and waits (at most 30 s) until "<stem>.go" exists in the working
// directory, holding the process at its very end for as long as the test needs.
#include <unistd.h>

#include <chrono>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

struct ExitWait {
    ~ExitWait() {
        const std::string stem = PluginStem("exit_waiter");
        AppendLine(stem + ".log", "exiting");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (access((stem + ".go").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    }
} exitWait;

}  // namespace

extern "C" {

int32_t Load(void*, void* out) {
    static_cast<_LoadParmsOut*>(out)->pluginId = 0x470000;
    return 0;
}

int32_t Open(void*, void*) {
    return 0;
}
int32_t Close(void*, void*) {
    return 0;
}
int32_t Unload(void*, void*) {
    return 0;
}

}  // extern "C"
