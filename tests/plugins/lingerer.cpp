// A plugin with the ID the core never unmaps (0x470000), whose threads outlive its Unload.
// In Unload it takes the lock of standard output, starts a thread raising log messages and returns
// only once that thread is blocked inside a call into the core: printing the message waits for the
// lock. A second thread lets the lock go once a call is answered with a refusal (the core is being
// destroyed and waits for the calls inside it), or only at exit if no refusal ever comes. The
// first thread goes on raising until exit.
// At exit it appends to "lingerer.log":
//   "blocked=B refusal=R returned=T later_refused=N later_other=M"
//   B: the raising thread was blocked inside the core when Unload returned; R: a call was refused;
//   T: the blocked call returned; N, M: answers of the calls raised after it (1, anything else).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

constexpr uint64_t PluginId = 0x470000;
constexpr int32_t Unanswered = 77;

EventCallbackFn callback = nullptr;
std::atomic<bool> holding{false};
std::atomic<long> raiserTid{0};
std::atomic<bool> inCall{false};
std::atomic<bool> exiting{false};
std::atomic<bool> released{false};
std::atomic<bool> raiserDone{false};
bool blocked = false;
std::atomic<bool> refusal{false};
std::atomic<bool> blockedCallReturned{false};
std::atomic<unsigned long> laterRefused{0};
std::atomic<unsigned long> laterOther{0};

int32_t RaiseLog() {
    static const char text[] = "lingering message";
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = sizeof text;
    event.data = const_cast<char*>(text);
    event.sourceId = PluginId;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    _EventParmsOut out{sizeof out, 1, Unanswered};
    callback(&event, &out);
    return out.result;
}

// A key cancel is answered 0 while a core takes calls.
int32_t Poll() {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.key = 0x4701;
    event.kind = KindCancelKey;
    _EventParmsOut out{sizeof out, 1, Unanswered};
    callback(&event, &out);
    return out.result;
}

void Raiser() {
    raiserTid.store(syscall(SYS_gettid));
    inCall.store(true);
    RaiseLog();  // blocks on the lock of standard output
    inCall.store(false);
    blockedCallReturned.store(true);
    while (!exiting.load()) {
        if (RaiseLog() == 1)
            laterRefused.fetch_add(1);
        else
            laterOther.fetch_add(1);
    }
    raiserDone.store(true);
}

void Holder() {
    flockfile(stdout);
    holding.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline && !exiting.load()) {
        const int32_t result = answered ? 0 : Poll();
        if (result == 1) {
            refusal.store(true);
            break;
        }
        // No core answers any more, and none said it waits: keep the raiser inside until exit.
        if (result == Unanswered) answered = true;
        usleep(1000);
    }
    funlockfile(stdout);
    released.store(true);
}

template <typename Done>
void WaitFor(Done done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) usleep(1000);
}

// Runs at exit: the plugin stays mapped until then.
struct AtExit {
    ~AtExit() {
        if (!callback) return;
        exiting.store(true);
        WaitFor([] { return released.load(); }, std::chrono::seconds(30));
        WaitFor([] { return raiserDone.load(); }, std::chrono::seconds(30));
        AppendLine("lingerer.log", "blocked=%d refusal=%d returned=%d later_refused=%lu later_other=%lu", blocked,
                   refusal.load(), blockedCallReturned.load(), laterRefused.load(), laterOther.load());
    }
} atExit;

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    static_cast<_LoadParmsOut*>(out)->pluginId = PluginId;
    return 0;
}

int32_t Unload(void*, void*) {
    std::thread(Holder).detach();
    WaitFor([] { return holding.load(); }, std::chrono::seconds(30));
    std::thread(Raiser).detach();
    WaitFor([] { return inCall.load() && InFutexWait(raiserTid.load()); }, std::chrono::seconds(30));
    blocked = inCall.load() && InFutexWait(raiserTid.load());
    return 0;
}

}  // extern "C"
