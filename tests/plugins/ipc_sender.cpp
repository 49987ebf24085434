// A plugin that raises packets for the supervisor from two threads of its own at once.
// "<stem>.conf" lines key=value: id, count (packets per thread), size (bytes per packet, at least 5).
// Each packet is malloc'd; byte 0 names the thread ('A' or 'B'), bytes 1..4 its sequence number
// (little-endian), the rest is filler. When both threads are done "<stem>.log" gets one line:
// "sent A=<accepted> B=<accepted> refused=<n>".
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0;
std::string stem;

// Raises count packets tagged with tag; returns how many were accepted.
uint64_t RaisePackets(char tag, uint64_t count, uint64_t size, std::atomic<uint64_t>& refused) {
    uint64_t accepted = 0;
    for (uint32_t seq = 0; seq < count; ++seq) {
        auto* packet = static_cast<uint8_t*>(std::malloc(size));
        if (!packet) continue;
        std::memset(packet, 0x5a, size);
        packet[0] = static_cast<uint8_t>(tag);
        std::memcpy(packet + 1, &seq, sizeof seq);
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = static_cast<int32_t>(size);
        event.data = packet;
        event.sourceId = pluginId;
        event.kind = KindToSupervisor;
        _EventParmsOut out{sizeof out, 1, -99};
        callback(&event, &out);  // the buffer is the core's now, whatever the result
        if (out.result == EventAccepted)
            ++accepted;
        else
            refused.fetch_add(1);
    }
    return accepted;
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    stem = PluginStem("ipc_sender");
    ReadConfig(stem);
    callback = load->callback;
    pluginId = Get("id", 0x70000);
    result->pluginId = pluginId;
    result->wantsWorkerThread = 1;
    return 0;
}

int32_t Open(void*, void*) { return 0; }
int32_t Close(void*, void*) { return 0; }
int32_t Unload(void*, void*) { return 0; }
int32_t Read(void*, void*) { return 0; }
int32_t Write(void*, void*) { return 0; }

int32_t IOCTL(void* in, void*) {
    auto* ioctl = static_cast<_IoctlParmsIn*>(in);
    if (ioctl->code != IoctlWorkerThread) return 0;
    const uint64_t count = Get("count", 100);
    const uint64_t size = Get("size", 64) < 5 ? 5 : Get("size", 64);
    std::atomic<uint64_t> refused{0};
    uint64_t sentA = 0, sentB = 0;
    std::thread a([&] { sentA = RaisePackets('A', count, size, refused); });
    std::thread b([&] { sentB = RaisePackets('B', count, size, refused); });
    a.join();
    b.join();
    AppendLine(stem + ".log", "sent A=%lu B=%lu refused=%lu", static_cast<unsigned long>(sentA),
               static_cast<unsigned long>(sentB), static_cast<unsigned long>(refused.load()));
    return 0;
}

}  // extern "C"
