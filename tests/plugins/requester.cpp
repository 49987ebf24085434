// A plugin that raises keyed requests and records the answers it receives through Write. Copied
// under several names like probe.so; each copy reads "<stem>.conf" (key=value, numbers in C
// notation) at Load:
//   id, mask0..mask8, write (acceptsWrite, default 1), keep (keep every answer), release_ms (give a
//   kept answer back that long after it arrived; the rest go back at Close, or at Unload with
//   hold_past_close), worker_keyed (raise an event with this key from
//   the worker thread), write_keyed (raise an event with this key from inside the first Write),
//   early_request (raise a request with this key, kind 0x2, from the worker thread; Open waits for it),
//   close_request (raise a request with this key, kind 0x2 class 0x1, from Close),
//   threads, storm_requests, storm_keys (see "storm" below)
// and runs "<stem>.script" on its start-up reader thread, which starts once every plugin is open:
//   request KEY KIND CLASS [TEXT]   raise a keyed request (sourceId 0), TEXT as its data
//   rawrequest KEY KIND CLASS LEN   raise a request whose data is a 16-byte buffer and length LEN
//   cancel KEY                      raise a key cancel
//   keyed KEY                       raise an ordinary event with KEY from this thread
//   sleep MS
//   wait_writes N                   until N answers have arrived (at most 10 s)
//   starve / unstarve               lower the address-space limit so no thread can start / restore it
//   storm                           `threads` threads each raise `storm_requests` requests (kind 0x2)
//                                   and cancels over `storm_keys` keys
//   request_until_taken KEY KIND CLASS   raise it again while it is refused (1), for at most 30 s
//   cancels FIRST COUNT             cancel COUNT keys from FIRST on, recording only the end
//   wait_file NAME                  until NAME exists in the working directory (at most 30 s)
// It appends to "<stem>.log" (t= is steady-clock nanoseconds):
//   "request key=K result=R", "rawrequest key=K result=R", "cancel key=K result=R", "keyed on=worker|reader|write result=R",
//   "write key=K src=S len=N head=HEX t=NS", "release key=K src=S t=NS", "script done", "storm done",
//   "cancels done", "close request key=K result=R"
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

std::string stem;
EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::atomic<bool> opened{false};
std::atomic<bool> closed{false};
std::atomic<uint64_t> writes{0};
std::atomic<bool> wroteKeyed{false};
std::atomic<bool> earlyDone{false};

struct Kept {
    void* data;
    uint64_t key;
    uint64_t source;
    std::chrono::steady_clock::time_point due;
};
std::mutex keptMutex;
std::deque<Kept> kept;
std::thread releaser;
rlimit savedLimit{};

int32_t Raise(_EventParmsIn& event) {
    _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
    callback(&event, &out);
    return out.result;
}

_EventParmsIn Event(uint64_t source, uint64_t key, uint64_t kind, uint64_t classBits) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = source;
    event.key = key;
    event.kind = kind;
    event.classBits = classBits;
    return event;
}

int32_t Request(uint64_t key, uint64_t kind, uint64_t classBits, const std::string& text) {
    _EventParmsIn event = Event(0, key, kind, classBits);
    std::vector<char> data(text.begin(), text.end());
    event.length = static_cast<int32_t>(data.size());
    event.data = data.empty() ? nullptr : data.data();
    return Raise(event);
}

int32_t Cancel(uint64_t key) {
    _EventParmsIn event = Event(0, key, KindCancelKey, 0);
    return Raise(event);
}

// An ordinary event carrying a key: only request reader threads may raise one.
int32_t RaiseKeyed(uint64_t key) {
    static char text[] = "keyed";
    _EventParmsIn event = Event(pluginId, key, 0x1, 0x1);
    event.length = sizeof text;
    event.data = text;
    return Raise(event);
}

void Release(const Kept& payload) {
    Record("release key=0x%lx src=0x%lx t=%lld", static_cast<unsigned long>(payload.key),
           static_cast<unsigned long>(payload.source), Nanos());
    _EventParmsIn event = Event(pluginId, 0, KindRelease, 0);
    event.data = payload.data;
    Raise(event);
}

void ReleaseDue(bool all) {
    for (;;) {
        Kept next{};
        {
            std::lock_guard<std::mutex> lock(keptMutex);
            if (kept.empty() || (!all && kept.front().due > std::chrono::steady_clock::now())) return;
            next = kept.front();
            kept.pop_front();
        }
        Release(next);
    }
}

void Storm() {
    const uint64_t threads = Get("threads", 4);
    const uint64_t requests = Get("storm_requests", 100);
    const uint64_t keys = Get("storm_keys", 8);
    std::vector<std::thread> raisers;
    std::atomic<uint64_t> failed{0}, refused{0};
    for (uint64_t t = 0; t < threads; ++t) {
        raisers.emplace_back([t, requests, keys, &failed, &refused] {
            for (uint64_t i = 0; i < requests; ++i) {
                const uint64_t key = 1 + (t * 7 + i) % keys;
                // Every fifth step cancels instead, so answers race cancels and lifts.
                const int32_t result = (i % 5 == 4) ? Cancel(key) : Request(key, 0x2, 0x1, "storm");
                // A request past the readers' bound is refused (1); anything else is a failure.
                if (result == 1)
                    refused.fetch_add(1);
                else if (result != 0)
                    failed.fetch_add(1);
            }
        });
    }
    for (auto& raiser : raisers) raiser.join();
    Record("storm done failed=%lu refused=%lu", static_cast<unsigned long>(failed.load()),
           static_cast<unsigned long>(refused.load()));
}

void StarveThreads() {
    getrlimit(RLIMIT_AS, &savedLimit);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    rlimit tight = savedLimit;
    // Room for small allocations, none for a new thread's stack.
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    setrlimit(RLIMIT_AS, &tight);
}

void RunScript() {
    FILE* file = std::fopen((stem + ".script").c_str(), "r");
    if (!file) return;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "request") {
            std::string key, kind, classBits, text;
            words >> key >> kind >> classBits >> text;
            const uint64_t k = std::strtoull(key.c_str(), nullptr, 0);
            const int32_t result = Request(k, std::strtoull(kind.c_str(), nullptr, 0),
                                           std::strtoull(classBits.c_str(), nullptr, 0), text);
            Record("request key=0x%lx result=%d", static_cast<unsigned long>(k), result);
        } else if (command == "rawrequest") {
            std::string key, kind, classBits, length;
            words >> key >> kind >> classBits >> length;
            static char buffer[16] = "raw";
            _EventParmsIn event = Event(0, std::strtoull(key.c_str(), nullptr, 0),
                                        std::strtoull(kind.c_str(), nullptr, 0),
                                        std::strtoull(classBits.c_str(), nullptr, 0));
            event.data = buffer;
            event.length = static_cast<int32_t>(std::strtol(length.c_str(), nullptr, 0));
            Record("rawrequest key=0x%lx result=%d", static_cast<unsigned long>(event.key), Raise(event));
        } else if (command == "cancel") {
            std::string key;
            words >> key;
            const uint64_t k = std::strtoull(key.c_str(), nullptr, 0);
            Record("cancel key=0x%lx result=%d", static_cast<unsigned long>(k), Cancel(k));
        } else if (command == "keyed") {
            std::string key;
            words >> key;
            Record("keyed on=reader result=%d", RaiseKeyed(std::strtoull(key.c_str(), nullptr, 0)));
        } else if (command == "sleep") {
            long ms = 0;
            words >> ms;
            usleep(static_cast<useconds_t>(ms * 1000));
        } else if (command == "wait_writes") {
            uint64_t n = 0;
            words >> n;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (writes.load() < n && std::chrono::steady_clock::now() < deadline) usleep(1000);
        } else if (command == "starve") {
            StarveThreads();
        } else if (command == "unstarve") {
            setrlimit(RLIMIT_AS, &savedLimit);
        } else if (command == "storm") {
            Storm();
        } else if (command == "request_until_taken") {
            std::string key, kind, classBits;
            words >> key >> kind >> classBits;
            const uint64_t k = std::strtoull(key.c_str(), nullptr, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int32_t result = 0;
            while ((result = Request(k, std::strtoull(kind.c_str(), nullptr, 0),
                                     std::strtoull(classBits.c_str(), nullptr, 0), "")) == 1 &&
                   std::chrono::steady_clock::now() < deadline)
                usleep(1000);
            Record("request key=0x%lx result=%d", static_cast<unsigned long>(k), result);
        } else if (command == "cancels") {
            std::string from, many;
            words >> from >> many;
            const uint64_t first = std::strtoull(from.c_str(), nullptr, 0);
            const uint64_t count = std::strtoull(many.c_str(), nullptr, 0);
            for (uint64_t k = first; k < first + count; ++k) Cancel(k);
            Record("cancels done");
        } else if (command == "wait_file") {
            std::string name;
            words >> name;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (access(name.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
        }
    }
    std::fclose(file);
    Record("script done");
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    stem = PluginStem("requester");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = load->callback;
    pluginId = Get("id", 0x100000);
    result->pluginId = pluginId;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = Get("mask" + std::to_string(k));
    result->wantsWorkerThread = 1;
    result->wantsAsyncReader = 1;
    result->acceptsWrite = static_cast<uint8_t>(Get("write", 1));
    return 0;
}

int32_t Open(void*, void*) {
    // The early request must be raised while this plugin, and every one opened after it, is unopened.
    for (int i = 0; i < 5000 && Get("early_request") && !earlyDone.load(); ++i) usleep(1000);
    opened.store(true);
    releaser = std::thread([] {
        while (!closed.load()) {
            ReleaseDue(false);
            usleep(1000);
        }
    });
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    if (Get("close_request"))
        Record("close request key=0x%lx result=%d", static_cast<unsigned long>(Get("close_request")),
               Request(Get("close_request"), 0x2, 0x1, "late"));
    if (releaser.joinable()) releaser.join();
    if (!Get("hold_past_close")) ReleaseDue(true);
    return 0;
}

int32_t Unload(void*, void*) {
    ReleaseDue(true);
    CloseLog();
    return 0;
}

int32_t Write(void* in, void* out) {
    auto* write = static_cast<_WriteParmsIn*>(in);
    auto* result = static_cast<_WriteParmsOut*>(out);
    const std::string head = Hex(write->data, write->length, 8);
    Record("write key=0x%lx src=0x%lx len=%d head=%s t=%lld", static_cast<unsigned long>(write->key),
           static_cast<unsigned long>(write->sourceId), write->length, head.c_str(), Nanos());
    if (Get("write_keyed") && !wroteKeyed.exchange(true))
        Record("keyed on=write result=%d", RaiseKeyed(Get("write_keyed")));
    if (Get("keep") && write->data) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back({write->data, write->key, write->sourceId,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(Get("release_ms"))});
        result->keep = 1;
    }
    writes.fetch_add(1);
    return 0;
}

int32_t Read(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    if (read->key != 0) return 0;
    RunScript();
    while (!closed.load()) usleep(1000);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    auto* ioctl = static_cast<_IoctlParmsIn*>(in);
    if (ioctl->code != IoctlWorkerThread) return 0;
    if (Get("early_request")) {
        const int32_t result = Request(Get("early_request"), 0x2, 0x1, "early");
        Record("early request key=0x%lx result=%d opened=%d", static_cast<unsigned long>(Get("early_request")),
               result, opened.load() ? 1 : 0);
        earlyDone.store(true);
    }
    if (Get("worker_keyed")) Record("keyed on=worker result=%d", RaiseKeyed(Get("worker_keyed")));
    while (!closed.load()) usleep(1000);
    return 0;
}

}  // extern "C"
