// A plugin that records the identity of every thread the core runs it on: at Load and Open on
// the main thread, on its worker thread, on its start-up reader thread and on a thread of its own
// started from Load. Each line of "capprobe.log" in the working directory reads
//   "<where> tid=N eff=HEX prm=HEX"
// with the thread's CapEff and CapPrm as /proc/thread-self/status gives them. Open also creates
// "made.file" (asking for mode 0666) and "made.dir" (0777). The threads wait until Close.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

std::atomic<bool> closed{false};
std::thread ownThread;

std::string StatusField(const char* field) {
    FILE* file = std::fopen("/proc/thread-self/status", "r");
    if (!file) return "?";
    char line[256];
    std::string value = "?";
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = line + length + 1;
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\n") + 1);
            break;
        }
    }
    std::fclose(file);
    return value;
}

void RecordThread(const char* where) {
    const std::string effective = StatusField("CapEff");
    const std::string permitted = StatusField("CapPrm");
    Record("%s tid=%ld eff=%s prm=%s", where, static_cast<long>(syscall(SYS_gettid)), effective.c_str(),
           permitted.c_str());
}

void WaitForClose() {
    while (!closed.load()) usleep(1000);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    (void)in;
    auto* result = static_cast<_LoadParmsOut*>(out);
    OpenLog("capprobe.log");
    result->pluginId = 0x3C0000;
    result->wantsWorkerThread = 1;
    result->wantsAsyncReader = 1;
    RecordThread("load");
    ownThread = std::thread([] {
        RecordThread("own");
        WaitForClose();
    });
    return 0;
}

int32_t Open(void*, void*) {
    RecordThread("open");
    const int fd = open("made.file", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    mkdir("made.dir", 0777);
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    if (ownThread.joinable()) ownThread.join();
    return 0;
}

int32_t Unload(void*, void*) {
    CloseLog();
    return 0;
}

int32_t Write(void*, void*) { return 0; }

int32_t Read(void* in, void*) {
    if (static_cast<_ReadParmsIn*>(in)->key != 0) return 0;
    RecordThread("reader");
    WaitForClose();
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code != IoctlWorkerThread) return 0;
    RecordThread("worker");
    WaitForClose();
    return 0;
}

}  // extern "C"
