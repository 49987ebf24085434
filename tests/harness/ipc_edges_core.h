// A core with the ipc_edges test plugin at index 5 (tests/plugins/ipc_edges.cpp), linked to the
// test's end of the supervisor socket and started; the requests that drive the plugin.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/supervisor_packets.h"

constexpr uint32_t EdgesGot = 3;
constexpr uint32_t EdgesRaise = 100;
constexpr uint32_t EdgesUpdate = 101;
constexpr uint32_t EdgesBlock = 102;

inline std::string U32Bytes(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// A packet the plugin records as "got len=<size> seq=<seq>"; size at least 20.
inline std::string GotPacket(uint32_t seq, size_t size = 20) {
    return IpcPacket(EdgesGot, TargetOfIndex(5), U32Bytes(seq) + std::string(size - 20, 'g'));
}

inline std::string GotLine(uint32_t seq, size_t size = 20) {
    return "got len=" + std::to_string(size) + " seq=" + std::to_string(seq) + "\n";
}

// Asks the plugin to raise a packet of each size, the list repeat times.
inline std::string RaiseRequest(uint32_t repeat, const std::vector<uint32_t>& sizes) {
    std::string payload = U32Bytes(repeat);
    for (uint32_t size : sizes) payload += U32Bytes(size);
    return IpcPacket(EdgesRaise, TargetOfIndex(5), payload);
}

// The running sequence number a packet the plugin raised starts with.
inline uint32_t SeqOf(const std::string& message) {
    uint32_t seq = 0;
    std::memcpy(&seq, message.data(), std::min(message.size(), sizeof seq));
    return seq;
}

inline std::string RaisedLine(unsigned raised, unsigned accepted, unsigned refused, unsigned full) {
    return "raised " + std::to_string(raised) + " accepted " + std::to_string(accepted) + " refused " +
           std::to_string(refused) + " full " + std::to_string(full) + "\n";
}

struct EdgesCore {
    Daemon daemon;

    explicit EdgesCore(const std::string& conf = "") {
        daemon.AddPlugin("ipc_edges");
        daemon.WriteFile("ipc_edges.conf", conf);
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        SendMessage(Fd(), IpcPacket(IpcPacketIdentity, 0,
                                    std::string("devsup\0"
                                                "1.0",
                                                10)));
    }
    int Fd() const { return daemon.SupervisorFd(); }
    std::string Log() const { return daemon.ProbeLog("ipc_edges"); }
    bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return WaitUntil([&] { return Log().find(needle) != std::string::npos; }, timeout);
    }
};
