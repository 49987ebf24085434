// A plugin whose worker thread forks children without exec, each of which calls the event callback
// the way careless plugin code would, while a second thread of the plugin keeps raising events and
// logging in the parent. Each child calls with an ordinary event with a payload, a log message and
// a KindToSupervisor packet in a static buffer (so a child that frees it dies), and reports the
// three results through a pipe. "<stem>.conf": id, forks (default 20). When done, "<stem>.log" gets
// "forks <n> refused <r> other <o> hung <h> died <d>": children whose three calls all answered 1,
// that answered anything else, that did not end within 10 s (then killed), that ended by a signal
// or a failing status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::string stem;
std::atomic<bool> stopRaising{false};
uint8_t staticPacket[32];

int32_t Raise(uint64_t kind, uint64_t classBits, void* data, int32_t length, uint64_t level = 0) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = length;
    event.data = data;
    event.sourceId = pluginId;
    event.kind = kind;
    event.classBits = classBits;
    event.level = level;
    _EventParmsOut out{sizeof out, 1, -99};
    callback(&event, &out);
    return out.result;
}

// In the child: only the callback and async-signal-safe calls.
void CallFromChild(int reportFd) {
    char payload[64];
    std::memset(payload, 'f', sizeof payload);
    int32_t results[3];
    results[0] = Raise(KindMask0, 0, payload, sizeof payload);
    results[1] = Raise(KindLog, ClassLogMessage, const_cast<char*>("from a child"), 13, LogLevelWarning);
    IpcPacketHeader header{sizeof staticPacket, 0, 3, 0};
    std::memcpy(staticPacket, &header, sizeof header);
    results[2] = Raise(KindToSupervisor, 0, staticPacket, sizeof staticPacket);
    const ssize_t written = write(reportFd, results, sizeof results);
    _exit(written == static_cast<ssize_t>(sizeof results) ? 0 : 3);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("fork_caller");
    ReadConfig(stem);
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    pluginId = Get("id", 0xb0000);
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->pluginId = pluginId;
    result->wantsWorkerThread = 1;
    return 0;
}

int32_t Close(void*, void*) {
    return 0;
}
int32_t Unload(void*, void*) {
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code != IoctlWorkerThread) return 0;
    // Keeps the core's queue, allocator and log busy in the parent while children are forked.
    std::thread raiser([] {
        char payload[256];
        std::memset(payload, 'p', sizeof payload);
        for (unsigned i = 0; !stopRaising.load(); ++i) {
            Raise(KindMask1, 0, payload, sizeof payload);
            if (i % 64 == 0) DvrLog(callback, pluginId, LogLevelInfo, "parent raising %u", i);
        }
    });
    const unsigned forks = static_cast<unsigned>(Get("forks", 20));
    unsigned refused = 0, other = 0, hung = 0, died = 0;
    for (unsigned f = 0; f < forks; ++f) {
        int report[2];
        if (pipe(report) != 0) break;
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            CallFromChild(report[1]);
        }
        close(report[1]);
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (child > 0 && !(ended = waitpid(child, &status, WNOHANG) == child) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (child > 0 && !ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++died;
        } else {
            int32_t results[3] = {0, 0, 0};
            const bool read = ::read(report[0], results, sizeof results) == static_cast<ssize_t>(sizeof results);
            if (read && results[0] == EventRefused && results[1] == EventRefused && results[2] == EventRefused)
                ++refused;
            else
                ++other;
        }
        close(report[0]);
    }
    stopRaising.store(true);
    raiser.join();
    AppendLine(stem + ".log", "forks %u refused %u other %u hung %u died %u", forks, refused, other, hung, died);
    return 0;
}

}  // extern "C"
