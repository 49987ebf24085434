// A plugin for live_view_bench, copied under two names; each copy reads "<stem>.conf" (key=value)
// from the working directory at Load:
//   id; role: 1 producer, 2 consumer;
//   producer: rate (events per second, raised in bursts every millisecond from a thread of its
//     own between Open and Close), size (payload bytes);
//   both: count in "<stem>.count", a file the bench maps, the events accepted (producer) or
//     written to it (consumer), so that the bench reads them at any moment without asking the
//     core anything.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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
std::thread producer;
std::atomic<uint64_t>* counted = nullptr;

std::atomic<uint64_t>* MapCounter(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return nullptr;
    void* area = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return area == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(area);
}

void Produce(uint64_t rate, uint64_t size) {
    std::vector<uint8_t> payload;
    _EventParmsIn event = BulkEvent(payload, size, pluginId);
    const uint64_t perTick = rate / 1000 ? rate / 1000 : 1;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!closed.load()) {
        for (uint64_t i = 0; i < perTick; ++i) {
            _EventParmsOut out{sizeof out, 1, 0};
            raise(&event, &out);
            if (out.result == 0) counted->fetch_add(1, std::memory_order_relaxed);
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        // Behind by more than a tick (a loaded machine): the lost ticks are not made up.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("paced");
    ReadConfig(stem);
    raise = static_cast<_LoadParmsIn*>(in)->callback;
    counted = MapCounter(stem + ".count");
    if (!counted) return 1;
    auto* result = static_cast<_LoadParmsOut*>(out);
    pluginId = Get("id");
    result->pluginId = pluginId;
    result->acceptsWrite = Get("role") == 2;
    result->interestMasks[0] = Get("role") == 2 ? 0x1 : 0;
    return 0;
}

int32_t Open(void*, void*) {
    if (Get("role") == 1) producer = std::thread(Produce, Get("rate", 100000), Get("size", 64));
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    if (producer.joinable()) producer.join();
    return 0;
}

int32_t Unload(void*, void*) { return 0; }

int32_t Write(void* in, void*) {
    const auto* event = static_cast<_WriteParmsIn*>(in);
    if (event->sourceId != CoreId) counted->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // extern "C"
