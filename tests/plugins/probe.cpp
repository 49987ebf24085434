// A configurable plugin for tests of the real binary. One build serves as many plugins as a test
// needs: the test copies probe.so under several names, and each copy reads "<stem>.conf" from the
// working directory at Load and appends what it receives to "<stem>.log".
//
// .conf lines are key=value (numbers in C notation, 0x... allowed):
//   id, mask0..mask8, worker, reader, write (acceptsWrite), level_default,
//   load_ret, load_error, load_sleep_ms (Load takes that long), open_ret, close_ret, close_error, unload_ret,
//   unload_error, write_ret, write_error, keep (keep every payload delivered by Write or IOCTL code 2), ioctl_ret,
//   ioctl_error, release_on_close (release kept payloads from Close), produce (events raised by the worker thread),
//   produce_kind, produce_class, produce_size, produce_key, log_on_open (a level-50 log message raised from Open),
//   close_delay_ms (Close takes this long), keep_writes (keep only what Write delivers),
//   query_level (Open records "level N", the answer of a level query),
//   worker_linger_ms, reader_linger_ms (the worker / start-up reader call returns that long after Close),
//   write_block (the first Write waits until "<stem>.go" exists in the working directory),
//   write_sleep_at, write_sleep_ms (the Write of that number, counted from 1, takes that long),
//   release_in_write (Write releases the payload under the probe's own ID before answering),
//   release_as_core_in_write (Write raises a release of the payload under the core's ID),
//   starve_after_load / starve_after_open (Load / Open returns with the address-space limit so
//   low that no new thread can start; the next Open, IOCTL, Write or Close call restores it),
//   unstarve_on_load (Load lifts a limit that another copy lowered),
//   release_twice (releasing kept payloads releases each twice), release_stray (Close also
//   releases addresses the core never delivered), check_kept (Close records "kept intact N
//   changed M": whether kept payloads still hold what was delivered).
// Every copy also appends "<stem> <what>" to the shared "sequence.log" for load, open, close,
//   unload, worker end, reader end, and "unmapped" when its shared object is unloaded (static
//   destructor: at dlclose, or at process exit for an object left mapped).
// .log lines: "load", "open", "close", "unload", "worker start", "worker end", "reader start",
//   "reader end", "write kind=... class=... src=... key=... len=N data=HEX",
//   "ioctl code=N len=N data=HEX", "read len=N key=... data=HEX", "produced N refused M".
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::mutex keptMutex;
std::vector<void*> kept;
std::atomic<bool> closed{false};
std::string stemName;
// What each kept payload held when it was delivered.
std::vector<std::string> keptCopies;

void Sequence(const char* what) {
    if (!stemName.empty()) AppendLine("sequence.log", "%s %s", stemName.c_str(), what);
}

// Destroyed when the shared object is unmapped.
struct UnmapWitness {
    ~UnmapWitness() { Sequence("unmapped"); }
} unmapWitness;

int32_t Raise(_EventParmsIn& event) {
    _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
    callback(&event, &out);
    return out.result;
}

void RaiseRelease(void* payload, uint64_t asId) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.data = payload;
    event.sourceId = asId;
    event.kind = KindRelease;
    Raise(event);
}

void CheckKept() {
    std::lock_guard<std::mutex> lock(keptMutex);
    unsigned intact = 0, changed = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (std::memcmp(kept[i], keptCopies[i].data(), keptCopies[i].size()) == 0)
            ++intact;
        else
            ++changed;
    }
    Record("kept intact %u changed %u", intact, changed);
}

void ReleaseKept() {
    std::vector<void*> payloads;
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        payloads.swap(kept);
        keptCopies.clear();
    }
    for (void* payload : payloads) {
        RaiseRelease(payload, pluginId);
        if (Get("release_twice")) RaiseRelease(payload, pluginId);
    }
}

void Keep(void* data, int64_t length) {
    std::lock_guard<std::mutex> lock(keptMutex);
    kept.push_back(data);
    keptCopies.emplace_back(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0);
}

rlimit savedAddressSpace{};
// IOCTL runs on the I/O thread for forwarded packets and on the main thread for the rest.
std::atomic<bool> starved{false};

// Leaves room for small allocations, none for a new thread's stack.
void Starve() {
    getrlimit(RLIMIT_AS, &savedAddressSpace);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    rlimit tight = savedAddressSpace;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4 << 20);
    starved.store(setrlimit(RLIMIT_AS, &tight) == 0);
}

void Unstarve() {
    if (starved.exchange(false)) setrlimit(RLIMIT_AS, &savedAddressSpace);
}

void Linger(const char* key) {
    if (Get(key)) std::this_thread::sleep_for(std::chrono::milliseconds(Get(key)));
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = PluginStem("probe");
    ReadConfig(stem);
    if (Get("unstarve_on_load")) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_AS, &limit);
    }
    OpenLog(stem + ".log");
    callback = load->callback;
    pluginId = Get("id", 0x10000);
    result->pluginId = pluginId;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = Get("mask" + std::to_string(k));
    result->wantsWorkerThread = static_cast<uint8_t>(Get("worker"));
    result->wantsAsyncReader = static_cast<uint8_t>(Get("reader"));
    result->acceptsWrite = static_cast<uint8_t>(Get("write"));
    result->error = static_cast<uint32_t>(Get("load_error"));
    result->logLevelDefault = static_cast<int32_t>(Get("level_default"));
    Record("load");
    stemName = stem;
    Sequence("load");
    // sleep_for resumes after signals, so a stop signal cannot cut loading short.
    if (Get("load_sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(Get("load_sleep_ms")));
    if (Get("starve_after_load")) Starve();
    return static_cast<int32_t>(Get("load_ret"));
}

int32_t Open(void*, void*) {
    Unstarve();
    Record("open");
    Sequence("open");
    if (Get("query_level")) {
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.sourceId = pluginId;
        event.kind = KindLog;
        event.classBits = ClassLevelQuery;
        Record("level %d", Raise(event));
    }
    if (Get("log_on_open")) {
        static const char text[] = "probe opened";
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = sizeof text;
        event.data = const_cast<char*>(text);
        event.sourceId = pluginId;
        event.kind = KindLog;
        event.classBits = ClassLogMessage;
        event.level = 50;
        Raise(event);
    }
    if (Get("starve_after_open")) Starve();
    return static_cast<int32_t>(Get("open_ret"));
}

int32_t Close(void*, void* out) {
    Unstarve();
    Record("close");
    // sleep_for resumes after signals: a later stop signal cannot cut the close short.
    if (Get("close_delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(Get("close_delay_ms")));
    Sequence("close");
    if (Get("check_kept")) CheckKept();
    closed.store(true);
    if (Get("release_on_close")) ReleaseKept();
    if (Get("release_stray")) {
        static char notFromTheCore[16];
        RaiseRelease(notFromTheCore, pluginId);
        RaiseRelease(notFromTheCore + 8, pluginId);
    }
    static_cast<_CloseParmsOut*>(out)->error = static_cast<uint32_t>(Get("close_error"));
    return static_cast<int32_t>(Get("close_ret"));
}

int32_t Unload(void*, void* out) {
    Record("unload");
    Sequence("unload");
    static_cast<_UnloadParmsOut*>(out)->error = static_cast<uint32_t>(Get("unload_error"));
    const int32_t status = static_cast<int32_t>(Get("unload_ret"));
    CloseLog();
    return status;
}

int32_t Write(void* in, void* out) {
    Unstarve();
    auto* write = static_cast<_WriteParmsIn*>(in);
    auto* result = static_cast<_WriteParmsOut*>(out);
    Record("write kind=0x%lx class=0x%lx src=0x%lx key=0x%lx len=%d data=%s", static_cast<unsigned long>(write->kind),
           static_cast<unsigned long>(write->classBits), static_cast<unsigned long>(write->sourceId),
           static_cast<unsigned long>(write->key), write->length, Hex(write->data, write->length).c_str());
    static std::atomic<long> writes{0};
    if (Get("write_sleep_at") && ++writes == static_cast<long>(Get("write_sleep_at")))
        std::this_thread::sleep_for(std::chrono::milliseconds(Get("write_sleep_ms")));
    static std::atomic<bool> blocked{false};
    if (Get("write_block") && !blocked.exchange(true)) {
        const std::string go = stemName + ".go";
        while (access(go.c_str(), F_OK) != 0) usleep(1000);
    }
    if (Get("release_as_core_in_write") && write->data) RaiseRelease(write->data, CoreId);
    if ((Get("keep") || Get("keep_writes")) && write->data) {
        Keep(write->data, write->length);
        result->keep = 1;
    }
    if (Get("release_in_write") && write->data) {
        RaiseRelease(write->data, pluginId);
        std::lock_guard<std::mutex> lock(keptMutex);
        if (!kept.empty() && kept.back() == write->data) {
            kept.pop_back();
            keptCopies.pop_back();
        }
    }
    result->error = static_cast<uint32_t>(Get("write_error"));
    return static_cast<int32_t>(Get("write_ret"));
}

int32_t Read(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    Record("read len=%d key=0x%lx data=%s", read->length, static_cast<unsigned long>(read->key),
           Hex(read->data, read->length).c_str());
    if (read->key == 0) {
        Record("reader start");
        while (!closed.load()) usleep(1000);
        Linger("reader_linger_ms");
        Record("reader end");
        Sequence("reader end");
    }
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    auto* ioctl = static_cast<_IoctlParmsIn*>(in);
    auto* result = static_cast<_IoctlParmsOut*>(out);
    if (ioctl->code == IoctlWorkerThread) {
        Record("worker start");
        const uint64_t count = Get("produce");
        const uint64_t size = Get("produce_size");
        std::vector<uint8_t> payload(size);
        uint64_t refused = 0;
        for (uint64_t i = 0; i < count; ++i) {
            for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(i + b);
            _EventParmsIn event{};
            event.recordSize = sizeof event;
            event.version = 1;
            event.length = static_cast<int32_t>(size);
            event.data = size ? payload.data() : nullptr;
            event.sourceId = pluginId;
            event.key = Get("produce_key");
            event.kind = Get("produce_kind", 0x1);
            event.classBits = Get("produce_class");
            if (Raise(event) != 0) ++refused;
        }
        if (count)
            Record("produced %lu refused %lu", static_cast<unsigned long>(count), static_cast<unsigned long>(refused));
        while (!closed.load()) usleep(1000);
        Linger("worker_linger_ms");
        Record("worker end");
        Sequence("worker end");
        return 0;
    }
    Unstarve();
    Record("ioctl code=%u len=%u data=%s", ioctl->code, ioctl->length, Hex(ioctl->data, ioctl->length).c_str());
    if (ioctl->code == IoctlUpdateConfig && Get("keep") && ioctl->data) {
        Keep(ioctl->data, ioctl->length);
        result->keep = 1;
    }
    result->error = static_cast<uint32_t>(Get("ioctl_error"));
    return static_cast<int32_t>(Get("ioctl_ret"));
}

}  // extern "C"
