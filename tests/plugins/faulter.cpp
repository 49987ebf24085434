// A plugin that faults, aborts or hangs where <stem>.conf says (tests/plugins/faulter_modes.h);
// "id=" sets its ID (0x510000 by default). It raises three events of kind 1, class 1, 4 bytes,
// from Open and records "write N" in <stem>.log for each it receives. The lines that fault carry
// a "fault:" comment, by which the tests find them in this file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/faulter_modes.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t id = 0x510000;
uint64_t mode = FaulterQuiet;
std::string stem;
int writes = 0;  // main thread only
volatile int stopper = 0;

// Read at each fault, so the compiler cannot see the null it holds.
volatile int* volatile nowhere = nullptr;

void NullWrite() {
    *nowhere = 1;  // fault: null
}

int32_t Raise(_EventParmsIn& event) {
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&event, &out);
    return out.result;
}

_EventParmsIn Event(uint64_t source, uint64_t kind, const char* text, int64_t length) {
    _EventParmsIn event{};
    event.recordSize = EventParmsInSize;
    event.version = 1;
    event.sourceId = source;
    event.kind = kind;
    event.classBits = 1;
    event.data = const_cast<char*>(text);
    event.length = length;
    return event;
}

void WaitForRelease() {
    struct stat status {};
    while (stat((stem + ".release").c_str(), &status) != 0) usleep(10 * 1000);
}

__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);  // fault: recurse
    if (stopper) return pad[0];
    return Recurse(depth + 1) + pad[0];
}

// Keeps the allocator, the core's intake and its log path busy from a few threads while another
// faults, so that the fault often lands while one of them holds a lock the handler must not need.
void BusyThenFault() {
    for (int t = 0; t < 3; ++t) {
        std::thread([t] {
            for (unsigned i = 0;; ++i) {
                if (t == 0) {
                    void* p = std::malloc(16 + i % 4096);
                    std::free(p);
                } else if (t == 1) {
                    _EventParmsIn event = Event(id, 1, "busy", 4);
                    Raise(event);
                } else {
                    DvrLog(callback, id, 0, "busy %u", i);
                }
            }
        }).detach();
    }
    std::thread([] {
        usleep(static_cast<useconds_t>(1000 + std::rand() % 20000));
        NullWrite();
    }).detach();
}

}  // namespace

extern "C" {

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    stem = PluginStem("faulter");
    ReadConfig(stem);
    mode = Get("mode", FaulterQuiet);
    id = Get("id", 0x510000);
    std::srand(static_cast<unsigned>(getpid()));
    auto* declared = static_cast<_LoadParmsOut*>(out);
    declared->pluginId = id;
    declared->interestMasks[0] = ~UINT64_C(0);
    declared->acceptsWrite = 1;
    declared->wantsWorkerThread = mode == FaulterWorkerNull;
    declared->wantsAsyncReader = mode == FaulterReaderNull || mode == FaulterReaderHang;
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Open(void*, void*) {
    if (mode == FaulterOpenNull) {
        *nowhere = 2;  // fault: open-null
    }
    if (mode == FaulterCoreFault) {
        _EventParmsOut answer{EventParmsOutSize, 1, 0};
        callback(reinterpret_cast<_EventParmsIn*>(0x10), &answer);  // fault: core
    }
    if (mode == FaulterOwnThread) {
        std::thread([] {
            *nowhere = 3;  // fault: own-thread
        }).detach();
    }
    if (mode == FaulterBusyFault) BusyThenFault();
    if (mode == FaulterForkedChild) {
        const pid_t child = fork();
        if (child == 0) *nowhere = 8;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status))
            AppendLine(stem + ".log", "child %d", WTERMSIG(status));
    }
    for (int i = 0; i < 3; ++i) {
        _EventParmsIn event = Event(id, 1, "abcd", 4);
        Raise(event);
    }
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Write(void* in, void*) {
    const auto* event = static_cast<_WriteParmsIn*>(in);
    if (event->sourceId != id || event->kind != 1) return 0;
    ++writes;
    AppendLine(stem + ".log", "write %d", writes);
    if (writes == 3 && mode == FaulterWriteNull) {
        *nowhere = 4;  // fault: write-null
    }
    if (writes == 3 && mode == FaulterRecurse) return Recurse(0);
    if (writes == 3 && mode == FaulterWriteHang) WaitForRelease();
#if defined(__x86_64__)
    // Whoever unwinds this stack reads unmapped memory.
    if (writes == 3 && mode == FaulterBrokenStack) asm volatile("movq $0x10, %%rsp\n\tud2" ::: "memory");  // fault: broken-stack
#endif
    return 0;
}

DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void*) {
    const auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == IoctlWorkerThread && mode == FaulterWorkerNull) {
        *nowhere = 5;  // fault: worker-null
    }
    if (request->code == IoctlIpcPacket && mode == FaulterIpcNull) {
        *nowhere = 7;  // fault: ipc-null
    }
    if (request->code == IoctlUpdateConfig && mode == FaulterIoctlDivide) {
        volatile int zero = 0;
        volatile int quotient = 7 / zero;  // fault: divide
        return quotient;
    }
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Read(void* in, void*) {
    const auto* request = static_cast<_ReadParmsIn*>(in);
    if (request->key == 0) {
        // The start-up reader asks for the keyed request whose reader faults.
        _EventParmsIn keyed = Event(0, 1, "rq", 2);
        keyed.key = 0x5eed;
        Raise(keyed);
        return 0;
    }
    if (mode == FaulterReaderHang) {
        WaitForRelease();
        return 0;
    }
    *nowhere = 6;  // fault: reader-null
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Close(void*, void*) {
    if (mode == FaulterCloseAbort) std::abort();  // fault: close-abort
    if (mode == FaulterCloseHang) WaitForRelease();
    return 0;
}

}  // extern "C"
