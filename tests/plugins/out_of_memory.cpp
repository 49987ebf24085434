// A plugin that makes one allocation inside the core fail, through the failing allocator the test
// preloads (tests/preload/failing_allocator.h), and then goes on as a plugin would. Reads
// "<stem>.conf" at Load:
//   mode=hold         an event it keeps: the core's record of the hold fails, right after Write
//   mode=config_copy  a configuration update of 6000 bytes: the core's copy of its text fails
//   mode=status       a configuration update that changes its level: the status rewrite fails
//                     where it copies this plugin's file name
//   mode=packet       once a supervisor packet has reached it (its IOCTL runs on the I/O thread),
//                     100 packets for the supervisor: the I/O thread's next growth of the send
//                     queue fails
//   mode=post         one packet for the supervisor per IOCTL it receives; the third raise fails
//                     the allocation of the I/O thread's task that would take it, and a fourth
//                     follows right behind
// In the configuration modes a second update (level 25) follows the failing one (level 50).
// Appends to "<stem>.log":
//   "no failing allocator"   the library was not preloaded
//   "write n=N"              its own event N delivered (hold mode)
//   "kept intact=0|1"        at Close, whether the kept payload still holds what was delivered
//   "failed=N"               at Close, allocations failed so far
//   "armed"                  the failing allocation is armed (configuration and packet modes)
//   "packets raised=N accepted=A"
//   "post results=R,R"    post mode: the answers to the third and fourth raise
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"
#include "tests/preload/failing_allocator.h"

namespace {

constexpr uint64_t PluginId = 0x480000;
constexpr uint64_t EventKind = 0x2;
constexpr uint64_t EventClass = 0x4;
constexpr int32_t PayloadSize = 64;

EventCallbackFn callback = nullptr;
FailingAllocator allocator;
std::string mode;
std::thread worker;
std::atomic<bool> started{false};  // the core's first status document arrived
std::atomic<bool> firstDelivered{false};
void* kept = nullptr;
uint8_t expected[PayloadSize];

int32_t Raise(uint64_t kind, uint64_t classBits, const void* data, int32_t length) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = length;
    event.data = const_cast<void*>(data);
    event.sourceId = PluginId;
    event.kind = kind;
    event.classBits = classBits;
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
    return out.result;
}

void RaiseNumbered(uint8_t n) {
    uint8_t payload[PayloadSize];
    for (int i = 0; i < PayloadSize; ++i) payload[i] = static_cast<uint8_t>(n + i);
    Raise(EventKind, EventClass, payload, PayloadSize);
}

// A level change for this plugin, padded with spaces to at least `size` bytes.
std::string LevelUpdate(int level, size_t size) {
    std::string text = "<Corv Delta=\"1\"><Modules><Module><Plugin ID=\"" + std::to_string(PluginId) +
                       "\" LogLevel=\"" + std::to_string(level) + "\"/></Module></Modules></Corv>";
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

void Fail(size_t size, uint64_t thread = 0) {
    DvrcoreFailSpec spec{thread, size, 0, 1};
    allocator.fail(&spec);
}

std::atomic<uint64_t> ioThread{0};

// Packets of 20 bytes, type 0x7a, carrying their number.
uint32_t* NumberedPacket(uint32_t n) {
    auto* packet = static_cast<uint32_t*>(std::malloc(20));
    packet[0] = 20;
    packet[1] = 0;
    packet[2] = 0x7a;
    packet[3] = 0;
    packet[4] = n;
    return packet;
}

void RunPacketMode() {
    while (ioThread.load() == 0) usleep(1000);
    // A block of the send queue: as many whole entries of 24 bytes (buffer, length, budget) as fit
    // in 512 bytes.
    Fail(512 / 24 * 24, ioThread.load());
    Record("armed");
    constexpr uint32_t Count = 100;
    uint32_t accepted = 0;
    for (uint32_t n = 0; n < Count; ++n)
        if (Raise(KindToSupervisor, 0, NumberedPacket(n), 20) == 0) ++accepted;
    Record("packets raised=%u accepted=%u", Count, accepted);
}

std::atomic<uint32_t> ioctls{0};

// Two packets first, each once an IOCTL asks, so that the hand-over's lists have their room and
// the only allocation left on this thread in the third raise is the post of the task.
void RunPostMode() {
    for (uint32_t n = 0; n < 2; ++n) {
        while (ioctls.load() <= n) usleep(1000);
        Raise(KindToSupervisor, 0, NumberedPacket(n), 20);
    }
    while (ioctls.load() <= 2) usleep(1000);
    Fail(0, static_cast<uint64_t>(pthread_self()));
    Record("armed");
    const int32_t third = Raise(KindToSupervisor, 0, NumberedPacket(2), 20);
    const int32_t fourth = Raise(KindToSupervisor, 0, NumberedPacket(3), 20);
    Record("post results=%d,%d", third, fourth);
}

void RunConfigurationMode() {
    while (!started.load()) usleep(1000);
    const std::string first = LevelUpdate(50, 6000);
    const std::string second = LevelUpdate(25, 0);
    if (mode == "config_copy") {
        Fail(first.size() + 1);  // the copy of the text holds it with its terminator
    } else {
        const std::string self = PluginStem("out_of_memory") + ".so";
        Fail(self.size() + 1);
    }
    Record("armed");
    Raise(KindConfigUpdate, 0, first.data(), static_cast<int32_t>(first.size()));
    Raise(KindConfigUpdate, 0, second.data(), static_cast<int32_t>(second.size()));
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    auto* load = static_cast<_LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = PluginStem("out_of_memory");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    // The conf file holds numbers only; the mode is its own file's first word.
    if (FILE* file = std::fopen((stem + ".mode").c_str(), "r")) {
        char word[32] = "";
        if (std::fscanf(file, "%31s", word) == 1) mode = word;
        std::fclose(file);
    }
    callback = load->callback;
    allocator = FailingAllocator::Find();
    if (!allocator) Record("no failing allocator");
    result->pluginId = PluginId;
    result->interestMasks[1] = EventClass;
    result->acceptsWrite = 1;
    return 0;
}

int32_t Open(void*, void*) {
    if (!allocator) return 0;
    if (mode == "hold") {
        RaiseNumbered(1);
        worker = std::thread([] {
            while (!firstDelivered.load()) usleep(1000);
            RaiseNumbered(2);
        });
    } else if (mode == "packet") {
        worker = std::thread(RunPacketMode);
    } else if (mode == "post") {
        worker = std::thread(RunPostMode);
    } else {
        worker = std::thread(RunConfigurationMode);
    }
    return 0;
}

int32_t Write(void* in, void* out) {
    auto* write = static_cast<_WriteParmsIn*>(in);
    const auto* data = static_cast<const uint8_t*>(write->data);
    if (!data || write->length != PayloadSize) return 0;
    Record("write n=%d", data[0]);
    if (data[0] == 1 && mode == "hold") {
        std::memcpy(expected, data, PayloadSize);
        kept = write->data;
        static_cast<_WriteParmsOut*>(out)->keep = 1;
        // The next allocation on this thread is the core's record of the hold just asked for.
        Fail(0, static_cast<uint64_t>(pthread_self()));
        firstDelivered.store(true);
    }
    return 0;
}

int32_t IOCTL(void* in, void*) {
    const uint32_t code = static_cast<_IoctlParmsIn*>(in)->code;
    if (code == IoctlUpdateConfig) started.store(true);
    if (code == IoctlIpcPacket) {
        ioThread.store(static_cast<uint64_t>(pthread_self()));
        ioctls.fetch_add(1);
    }
    return 0;
}

int32_t Close(void*, void*) {
    if (worker.joinable()) worker.join();
    if (kept) {
        Record("kept intact=%d", std::memcmp(kept, expected, PayloadSize) == 0);
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.data = kept;
        event.sourceId = PluginId;
        event.kind = KindRelease;
        _EventParmsOut result{sizeof result, 1, 0};
        callback(&event, &result);
        kept = nullptr;
    }
    if (allocator) Record("failed=%u", allocator.failed());
    return 0;
}

int32_t Unload(void*, void*) {
    CloseLog();
    return 0;
}

}  // extern "C"
