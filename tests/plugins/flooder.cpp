// Raisers that outpace a slow sink, for the event queue's bound. "<stem>.conf" lines key=value:
// id; role (1 raiser, 2 sink).
// Raiser: its worker thread waits for "<stem>.wave<N>" (N = 1, 2, ...) to appear, then raises,
// from `threads` threads at once (default 8), `count` events each (default 1000) of `size` bytes
// (default 4096, at least 8: wave and thread, then sequence number), kind 0x1, class 0, and records
// "wave <N> accepted <a> nomem <m> refused <r> other <o>" (results 0, -1, 1, anything else).
// Sink: receives the raiser's events through Write, in each Write waits while "<stem>.hold"
// exists and then sleeps `write_us` microseconds (default 100); checks that each raiser thread's
// events come in order without repeats; its Close records "received <n> out_of_order <k>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::string stem;
std::atomic<bool> closing{false};

bool Exists(const std::string& name) {
    return access(name.c_str(), F_OK) == 0;
}

void RaiseWave(unsigned wave) {
    const unsigned threads = static_cast<unsigned>(Get("threads", 8));
    const uint64_t count = Get("count", 1000);
    const size_t size = Get("size", 4096) < 8 ? 8 : static_cast<size_t>(Get("size", 4096));
    std::atomic<uint64_t> accepted{0}, nomem{0}, refused{0}, other{0};
    std::vector<std::thread> raisers;
    for (unsigned t = 0; t < threads; ++t) {
        raisers.emplace_back([&, t] {
            std::vector<uint8_t> payload(size, 0x66);
            for (uint32_t seq = 0; seq < count; ++seq) {
                const uint32_t tag[2] = {wave << 8 | t, seq};
                std::memcpy(payload.data(), tag, sizeof tag);
                _EventParmsIn event{};
                event.recordSize = sizeof event;
                event.version = 1;
                event.length = static_cast<int32_t>(size);
                event.data = payload.data();
                event.sourceId = pluginId;
                event.kind = KindMask0;
                _EventParmsOut out{sizeof out, 1, -99};
                callback(&event, &out);
                (out.result == EventAccepted   ? accepted
                 : out.result == EventNoMemory ? nomem
                 : out.result == EventRefused  ? refused
                                               : other)
                    .fetch_add(1);
            }
        });
    }
    for (std::thread& raiser : raisers) raiser.join();
    AppendLine(stem + ".log", "wave %u accepted %lu nomem %lu refused %lu other %lu", wave,
               static_cast<unsigned long>(accepted.load()), static_cast<unsigned long>(nomem.load()),
               static_cast<unsigned long>(refused.load()), static_cast<unsigned long>(other.load()));
}

// The sink's view: the next sequence number expected of each raiser thread.
std::vector<uint32_t> nextOfThread;
uint64_t received = 0, outOfOrder = 0;

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("flooder");
    ReadConfig(stem);
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    pluginId = Get("id", 0x90000);
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->pluginId = pluginId;
    if (Get("role") == 1) {
        result->wantsWorkerThread = 1;
    } else {
        result->acceptsWrite = 1;
        result->interestMasks[0] = ~UINT64_C(0);
    }
    return 0;
}

int32_t Close(void*, void*) {
    closing.store(true);
    if (Get("role") == 2)
        AppendLine(stem + ".log", "received %lu out_of_order %lu", static_cast<unsigned long>(received),
                   static_cast<unsigned long>(outOfOrder));
    return 0;
}

int32_t Unload(void*, void*) {
    return 0;
}

int32_t Write(void* in, void*) {
    const auto* write = static_cast<const _WriteParmsIn*>(in);
    if (write->kind != KindMask0 || write->sourceId == pluginId || write->length < 8 || !write->data) return 0;
    while (Exists(stem + ".hold")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint32_t tag[2];
    std::memcpy(tag, write->data, sizeof tag);
    if (tag[0] >= nextOfThread.size()) nextOfThread.resize(tag[0] + 1, 0);
    if (tag[1] < nextOfThread[tag[0]]) ++outOfOrder;
    nextOfThread[tag[0]] = tag[1] + 1;
    ++received;
    std::this_thread::sleep_for(std::chrono::microseconds(Get("write_us", 100)));
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code != IoctlWorkerThread) return 0;
    for (unsigned wave = 1; !closing.load();) {
        if (Exists(stem + ".wave" + std::to_string(wave))) {
            RaiseWave(wave++);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

}  // extern "C"
