// The plugin the dispatch benchmark loads, copied under several names; each copy reads
// "<stem>.conf" (key=value) from the working directory at Load:
//   id; role: 1 producer, 2 consumer, 0 nothing;
//   producer: count (events in all), size (payload bytes), threads, spacing_us (0: as fast as
//     possible, raising again what the queue's bound refuses; otherwise one event per interval
//     from one thread, stamped for latency), rate (events per second from one thread, raised in
//     a burst each millisecond; 0: no pacing);
//     starts raising when "go" exists, writes "<stem>.start" (CLOCK_MONOTONIC ns) first and
//     creates "drain" once all are raised;
//   consumer: expect (events to count), block (the first Write waits for "drain"), latency
//     (record raise-to-delivery times of stamped events into "<stem>.latency" at Close);
//     writes "<stem>.end" (ns) when the expected count is reached;
//   placement, so that the daemon's threads sit where a reference's do: pin0, pin1, ... (raiser
//     thread t runs on processor pin<t> - 1), pin (the thread that calls Write, the core's
//     dispatch loop, moves to processor pin - 1 at its first call); 0 or absent: left free.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bulk_event.h"
#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn raise = nullptr;
uint64_t pluginId = 0;
std::string stem;
std::atomic<bool> closed{false};
uint64_t received = 0;
std::vector<int64_t> latencies;
// Read once at Load, so that Write costs what a real consumer's bookkeeping would.
uint64_t expect = 0;
bool block = false, latency = false;

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Written aside and renamed, so that a reader who sees the file also sees its number.
void WriteNumber(const std::string& name, int64_t value) {
    const std::string aside = name + ".part";
    FILE* file = std::fopen(aside.c_str(), "w");
    if (!file) return;
    std::fprintf(file, "%lld\n", static_cast<long long>(value));
    std::fclose(file);
    std::rename(aside.c_str(), name.c_str());
}

bool Exists(const char* name) { return access(name, F_OK) == 0; }

// The calling thread onto processor plus1 - 1; 0 leaves it where it is.
void PinTo(uint64_t plus1) {
    if (plus1 == 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(plus1 - 1), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

void RaiseMany(uint64_t count, uint64_t size, uint64_t pin) {
    PinTo(pin);
    std::vector<uint8_t> payload;
    _EventParmsIn event = BulkEvent(payload, size, pluginId);
    for (uint64_t i = 0; i < count; ++i) {
        _EventParmsOut out{sizeof out, 1, 0};
        raise(&event, &out);
        // The queue is at its bound: wait for dispatch to take some, as a producer must.
        while (out.result == EventNoMemory && !closed.load()) {
            usleep(20);
            out.result = 0;
            raise(&event, &out);
        }
    }
}

void Produce() {
    while (!Exists("go") && !closed.load()) usleep(200);
    if (closed.load()) return;
    const uint64_t count = Get("count"), size = Get("size"), spacing = Get("spacing_us");
    WriteNumber(stem + ".start", NowNs());
    if (const uint64_t rate = Get("rate")) {
        std::vector<uint8_t> payload;
        _EventParmsIn event = BulkEvent(payload, size, pluginId);
        timespec tick{};
        clock_gettime(CLOCK_MONOTONIC, &tick);
        const int64_t began = static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
        uint64_t raised = 0;
        for (uint64_t ms = 1; raised < count && !closed.load(); ++ms) {
            // Due by the end of this millisecond: the pace holds however late a wake-up was.
            const uint64_t due = std::min<uint64_t>(count, rate * ms / 1000);
            for (; raised < due; ++raised) {
                _EventParmsOut out{sizeof out, 1, 0};
                raise(&event, &out);
            }
            const int64_t next = began + static_cast<int64_t>(ms) * 1000000;
            tick.tv_sec = next / 1000000000;
            tick.tv_nsec = next % 1000000000;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
        }
    } else if (spacing) {
        std::vector<uint8_t> payload(size < 8 ? 8 : size, 0);
        for (uint64_t i = 0; i < count && !closed.load(); ++i) {
            usleep(static_cast<useconds_t>(spacing));
            const int64_t stamp = NowNs();
            std::memcpy(payload.data(), &stamp, sizeof stamp);
            _EventParmsIn event;
            std::memset(&event, 0, sizeof event);
            event.recordSize = sizeof event;
            event.version = 1;
            event.length = static_cast<int32_t>(payload.size());
            event.data = payload.data();
            event.sourceId = pluginId;
            event.kind = KindMask0;
            event.classBits = 0x2;  // stamped
            _EventParmsOut out{sizeof out, 1, 0};
            raise(&event, &out);
        }
    } else {
        const uint64_t threads = Get("threads") ? Get("threads") : 1;
        std::vector<std::thread> raisers;
        for (uint64_t t = 0; t < threads; ++t)
            raisers.emplace_back(RaiseMany, count / threads + (t < count % threads ? 1 : 0), size,
                                 Get("pin" + std::to_string(t)));
        for (auto& raiser : raisers) raiser.join();
    }
    WriteNumber("drain", 0);
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("peer");
    ReadConfig(stem);
    raise = static_cast<_LoadParmsIn*>(in)->callback;
    auto* result = static_cast<_LoadParmsOut*>(out);
    pluginId = Get("id");
    result->pluginId = pluginId;
    result->wantsWorkerThread = Get("role") == 1;
    result->acceptsWrite = Get("role") == 2;
    result->interestMasks[0] = Get("role") == 2 ? 0x3 : 0;
    expect = Get("expect");
    block = Get("block") != 0;
    latency = Get("latency") != 0;
    if (latency) latencies.reserve(expect);
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    if (latency) {
        if (FILE* file = std::fopen((stem + ".latency").c_str(), "w")) {
            for (int64_t ns : latencies) std::fprintf(file, "%lld\n", static_cast<long long>(ns));
            std::fclose(file);
        }
    }
    return 0;
}

int32_t Write(void* in, void*) {
    const auto* event = static_cast<_WriteParmsIn*>(in);
    if (event->sourceId == CoreId) return 0;
    if (received == 0) {
        PinTo(Get("pin"));
        if (block)
            while (!Exists("drain")) usleep(200);
    }
    if (latency && event->classBits == 0x2 && event->data) {
        int64_t stamp;
        std::memcpy(&stamp, event->data, sizeof stamp);
        latencies.push_back(NowNs() - stamp);
    }
    // A consumer looks at what it is given; the in-process references' receivers do the same.
    if (event->data && event->length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(event->data);
        const uint8_t touched = static_cast<uint8_t>(bytes[0] + bytes[event->length - 1]);
        asm volatile("" : : "r"(touched));
    }
    if (++received == expect) WriteNumber(stem + ".end", NowNs());
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code == IoctlWorkerThread) {
        Produce();
        while (!closed.load()) usleep(1000);
    }
    return 0;
}

}  // extern "C"
