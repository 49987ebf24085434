// A plugin whose Close does an ordinary blocking read on a FIFO the test controls, so the test
// can deliver stop signals while the core's main thread is inside that read. Open opens
// "<stem>.fifo" from the working directory; "<stem>.log" gets "close reading" before the read and
// then "close read N" (the bytes read) or "close read failed: <error text>".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

int fifo = -1;

}  // namespace

extern "C" {

int32_t Load(void*, void* out) {
    const std::string stem = PluginStem("close_reader");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    // Opened without waiting for a writer, then made blocking for the read in Close.
    fifo = open((stem + ".fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo >= 0) fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
    static_cast<_LoadParmsOut*>(out)->pluginId = Get("id", 0x310000);
    return 0;
}

int32_t Open(void*, void*) {
    return 0;
}

int32_t Close(void*, void*) {
    Record("close reading");
    char buffer[64];
    const ssize_t got = read(fifo, buffer, sizeof buffer);
    if (got < 0) {
        Record("close read failed: %s", std::strerror(errno));
    } else {
        Record("close read %zd", got);
    }
    return 0;
}

int32_t Unload(void*, void*) {
    if (fifo >= 0) close(fifo);
    CloseLog();
    return 0;
}

}  // extern "C"
