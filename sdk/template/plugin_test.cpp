// The template's plugins on the plugin test harness, without the core: each is loaded and opened,
// receives an event of its peer's class and a supervisor packet, and must answer as its comments
// say while keeping every rule of the boundary. Run with `ctest` in the build directory.
#include <dvrcore/plugin_harness.h>

#include <cstdio>
#include <cstring>
#include <string>

using dvrcore_harness::Event;
using dvrcore_harness::Harness;

namespace {

struct Plugin {
    const char* path;
    const char* name;
    uint64_t peerClass;  // the class of the events it listens to
    uint64_t ownClass;   // the class of the events it raises
    unsigned index;      // its plugin index, which supervisor packets address
};

bool Logged(const Harness& bench, const std::string& text) {
    for (const dvrcore_harness::LogLine& line : bench.Logs())
        if (line.text == text) return true;
    return false;
}

// Exercises one plugin; every finding goes into the harness's report.
bool Check(const Plugin& plugin) {
    Harness bench(plugin.path);
    if (!bench.Load().Ok()) bench.Fail("Load failed");
    if (bench.Declared().pluginId != (uint64_t{plugin.index} << 16)) bench.Fail("unexpected plugin ID");
    if (!bench.Open().Ok()) bench.Fail("Open failed");

    // An event of the peer's class reaches Write, which logs it.
    if (!bench.Deliver(Event{KindMask0, plugin.peerClass, "hello", 0x420000}).Ok()) bench.Fail("Write failed");
    if (!Logged(bench, std::string(plugin.name) + " received from 00420000: hello"))
        bench.Fail("the event was not logged");
    // One of any other class does not.
    if (bench.Deliver(Event{KindMask0, 0x1000, "other", 0x420000}).called) bench.Fail("Write of a foreign class");

    // A supervisor packet is answered with the type plus 0x1000 and passed on as an event.
    if (!bench.SendPacket(3, "ping").Ok()) bench.Fail("IOCTL code 4 failed");
    const std::string reply = std::string(plugin.name) + ": ping";
    if (!bench.WaitUntil([&] { return !bench.Packets().empty() && !bench.Events().empty(); })) {
        bench.Fail("no answer to the supervisor packet");
    } else {
        const std::string bytes = bench.Packets().front().bytes;
        IpcPacketHeader header{};
        std::memcpy(&header, bytes.data(), bytes.size() < sizeof header ? bytes.size() : sizeof header);
        if (header.type != 0x1003 || header.length != bytes.size() || bytes.substr(IpcPacketHeaderSize) != reply)
            bench.Fail("unexpected answer to the supervisor packet");
        const dvrcore_harness::RaisedEvent event = bench.Events().front();
        if (event.record.classBits != plugin.ownClass || event.payload != "ping")
            bench.Fail("the packet's payload was not passed on");
    }

    bench.Close();
    bench.Unload();
    if (!Logged(bench, std::string(plugin.name) + " closed")) bench.Fail("Close was not logged");
    std::printf("%s: %s\n%s", plugin.name, bench.Clean() ? "ok" : "FAILED", bench.Report().c_str());
    return bench.Clean();
}

}  // namespace

int main() {
    const Plugin plugins[] = {
        {C_PLUGIN_PATH, "c_plugin", 0x200, 0x100, 0x40},
        {CXX_PLUGIN_PATH, "cxx_plugin", 0x100, 0x200, 0x41},
    };
    bool passed = true;
    for (const Plugin& plugin : plugins) passed = Check(plugin) && passed;
    return passed ? 0 : 1;
}
