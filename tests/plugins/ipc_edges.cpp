// A plugin the supervisor drives through forwarded packets, for the channel's edges: what it
// receives, what it raises for the supervisor, and how long it holds the I/O thread.
// "<stem>.conf" lines key=value: id (default 0x50000, index 5); hello (Open raises one 5-byte
// packet "hello"); close_packets, close_size (Close raises that many packets, default 64 bytes);
// sndbuf (Load sets the send buffer of the core's end of the supervisor socket to this);
// late_packets (Close starts a thread that raises packets of late_size bytes, default 64, without
// pause until Unload, which waits up to 30 s for one of them to be refused, ends the thread and
// records "late accepted <a> refused <r> full <f>").
// Forwarded packets by type (payload after the 16 header bytes):
//   3    records "got len=<packet length> seq=<first payload u32>"
//   100  u32 repeat, then u32 sizes: raises a packet of each size, the list repeat times; records
//        "raised <n> accepted <a> refused <r> full <f>" (results 0, 1, -1)
//   101  raises the payload text as a configuration update; records "update <result>"
//   102  records "blocked", holds the I/O thread until Close begins or "<stem>.go" exists,
//        records "unblocked"
// Raised packets: bytes 0..3 a running sequence number (little-endian), byte 4 'R' ('C' from
// Close, 'L' from the late thread), the rest 'r'. "<stem>.log" also gets "close accepted <a>".
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
std::string stem;
std::atomic<uint32_t> sequence{0};

std::mutex closingMutex;
std::condition_variable closingChanged;
bool closing = false;

int32_t Raise(uint64_t kind, void* data, uint32_t length) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(length);
    event.data = data;
    event.sourceId = pluginId;
    event.kind = kind;
    _EventParmsOut out{sizeof out, 1, -99};
    callback(&event, &out);
    return out.result;
}

int32_t RaisePacket(uint32_t size, char tag) {
    auto* packet = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memset(packet, 'r', size);
    const uint32_t seq = sequence++;
    std::memcpy(packet, &seq, size < 4 ? size : 4);
    if (size > 4) packet[4] = static_cast<uint8_t>(tag);
    return Raise(KindToSupervisor, packet, size);  // the buffer is the core's now
}

uint32_t U32At(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The descriptor the core was given on its command line.
int SupervisorDescriptor() {
    FILE* file = std::fopen("/proc/self/cmdline", "rb");
    if (!file) return -1;
    char buffer[4096];
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = '\0';
    const size_t first = std::strlen(buffer);
    return first + 1 < got ? std::atoi(buffer + first + 1) : -1;
}

bool GoFileExists() {
    return access((stem + ".go").c_str(), F_OK) == 0;
}

// The late thread's counts of results 0, 1 and -1.
std::atomic<bool> lateStop{false};
std::atomic<unsigned> lateAccepted{0}, lateRefused{0}, lateFull{0};
std::thread lateSender;

void SendLate() {
    while (!lateStop.load()) {
        const int32_t result = RaisePacket(static_cast<uint32_t>(Get("late_size", 64)), 'L');
        if (result == EventAccepted) ++lateAccepted;
        if (result == EventRefused) ++lateRefused;
        if (result == EventNoMemory) ++lateFull;
    }
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("ipc_edges");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    pluginId = Get("id", 0x50000);
    static_cast<_LoadParmsOut*>(out)->pluginId = pluginId;
    if (Get("sndbuf")) {
        const int size = static_cast<int>(Get("sndbuf"));
        if (setsockopt(SupervisorDescriptor(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) Record("sndbuf failed");
    }
    return 0;
}

int32_t Open(void*, void*) {
    if (Get("hello")) {
        char* hello = static_cast<char*>(std::malloc(5));
        std::memcpy(hello, "hello", 5);
        Raise(KindToSupervisor, hello, 5);
    }
    return 0;
}

int32_t Close(void*, void*) {
    {
        std::lock_guard<std::mutex> lock(closingMutex);
        closing = true;
    }
    closingChanged.notify_all();
    unsigned accepted = 0;
    for (uint64_t i = 0; i < Get("close_packets"); ++i)
        accepted += RaisePacket(static_cast<uint32_t>(Get("close_size", 64)), 'C') == EventAccepted;
    Record("close accepted %u", accepted);
    if (Get("late_packets")) lateSender = std::thread(SendLate);
    return 0;
}

int32_t Unload(void*, void*) {
    if (lateSender.joinable()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lateRefused.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lateStop.store(true);
        lateSender.join();
        Record("late accepted %u refused %u full %u", lateAccepted.load(), lateRefused.load(), lateFull.load());
    }
    CloseLog();
    return 0;
}
int32_t Read(void*, void*) {
    return 0;
}
int32_t Write(void*, void*) {
    return 0;
}

int32_t IOCTL(void* in, void*) {
    auto* ioctl = static_cast<_IoctlParmsIn*>(in);
    if (ioctl->code != IoctlIpcPacket || ioctl->length < IpcPacketHeaderSize) return 0;
    const auto* packet = static_cast<const uint8_t*>(ioctl->data);
    const uint32_t length = ioctl->length;
    const uint32_t type = U32At(packet + 8);
    const uint8_t* payload = packet + IpcPacketHeaderSize;
    const uint32_t payloadLength = length - IpcPacketHeaderSize;
    if (type == 3) {
        Record("got len=%u seq=%u", length, payloadLength >= 4 ? U32At(payload) : 0u);
    } else if (type == 100 && payloadLength >= 4) {
        const uint32_t repeat = U32At(payload);
        unsigned raised = 0, accepted = 0, refused = 0, full = 0;
        for (uint32_t r = 0; r < repeat; ++r) {
            for (uint32_t at = 4; at + 4 <= payloadLength; at += 4) {
                const int32_t result = RaisePacket(U32At(payload + at), 'R');
                ++raised;
                accepted += result == EventAccepted;
                refused += result == EventRefused;
                full += result == EventNoMemory;
            }
        }
        Record("raised %u accepted %u refused %u full %u", raised, accepted, refused, full);
    } else if (type == 101) {
        std::string text(reinterpret_cast<const char*>(payload), payloadLength);
        Record("update %d", Raise(KindConfigUpdate, &text[0], payloadLength));
    } else if (type == 102) {
        Record("blocked");
        std::unique_lock<std::mutex> lock(closingMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!closing && !GoFileExists() && std::chrono::steady_clock::now() < deadline)
            closingChanged.wait_for(lock, std::chrono::milliseconds(5));
        Record("unblocked");
    }
    return 0;
}

}  // extern "C"
