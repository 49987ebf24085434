// Building and exchanging supervisor packets over the test's end of the socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_abi.h"

// A packet with a correct length header.
inline std::string IpcPacket(uint32_t type, uint32_t target, const std::string& payload = "") {
    IpcPacketHeader header{static_cast<uint32_t>(IpcPacketHeaderSize + payload.size()), target, type, 0};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    return bytes + payload;
}

// A header that claims length, whatever follows.
inline std::string IpcHeader(uint32_t length, uint32_t target, uint32_t type) {
    IpcPacketHeader header{length, target, type, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// The identity packet's payload of a development supervisor in the foreground.
inline const std::string& ForegroundIdentity() {
    static const std::string identity(
        "devsup\0"
        "1.0\0"
        "Background:false",
        27);
    return identity;
}

inline uint32_t TargetOfIndex(unsigned index) {
    return static_cast<uint32_t>(index) << 20;
}

// One message on the sequenced-packet socket.
inline bool SendMessage(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The next message on the sequenced-packet socket; empty when none arrives in time or the other
// end has closed.
inline std::string ReceiveMessage(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
    std::string buffer(IpcPacketMaxSize, '\0');
    const ssize_t got = recv(fd, &buffer[0], buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// The line the probe plugin records for a packet forwarded to it.
inline std::string ProbeIoctlLine(const std::string& packet) {
    return "ioctl code=4 len=" + std::to_string(packet.size()) + " data=" + Hex(packet) + "\n";
}

// Polls until done() holds or the timeout passes.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads messages until the core's end closes or count messages have come.
inline std::vector<std::string> ReadMessages(int fd, size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> messages;
    std::vector<char> buffer(1 << 17);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        messages.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    return messages;
}

// The ipc_sender test plugin has written its whole line (the file appears before the line is in).
template <typename Core>
bool SenderDone(const Core& daemon) {
    const std::string log = daemon.ReadFile("ipc_sender.log");
    return !log.empty() && log.back() == '\n';
}
