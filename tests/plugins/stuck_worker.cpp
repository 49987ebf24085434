// A plugin whose worker call (IOCTL code 1) and start-up Read never return, Close or not.
#include <unistd.h>

#include <cstdint>

#include "plugin_host/plugin_abi.h"

namespace {

[[noreturn]] void Forever() {
    // Not on a condition variable: a static one would keep the process from exiting, as its
    // destruction waits for its waiters.
    for (;;) pause();
}

}  // namespace

extern "C" {

int32_t Load(void*, void* out) {
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = 0x2C0000;
    declared->wantsWorkerThread = 1;
    declared->wantsAsyncReader = 1;
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code == IoctlWorkerThread) Forever();
    return 0;
}

int32_t Read(void*, void*) {
    Forever();
}

int32_t Close(void*, void*) {
    return 0;
}

}  // extern "C"
