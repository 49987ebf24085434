// The supervisor link of the real binary at its edges: messages longer than the receive area,
// packets the supervisor sent before it closed with data unread, and sends that fail while the
// connection stays usable.
#include <gtest/gtest.h>
#include <poll.h>

#include <random>

#include "harness/ipc_edges_core.h"

namespace {

using namespace std::chrono_literals;

// Room on the test's end for messages far longer than one packet.
void WidenSendBuffer(int fd) {
    const int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

struct LongMessageCase {
    const char* name;
    std::vector<std::string> messages;
    std::string lines;  // what the plugin must have recorded, in order
};

// Packets of the given sizes, numbered from 0, as one stream.
std::string Stream(const std::vector<size_t>& sizes, std::string* lines) {
    std::string stream;
    for (size_t i = 0; i < sizes.size(); ++i) {
        stream += GotPacket(static_cast<uint32_t>(i), sizes[i]);
        *lines += GotLine(static_cast<uint32_t>(i), sizes[i]);
    }
    return stream;
}

// The stream cut into messages of the given lengths (the last takes the rest).
std::vector<std::string> Cut(const std::string& stream, const std::vector<size_t>& lengths) {
    std::vector<std::string> messages;
    size_t at = 0;
    for (size_t length : lengths) {
        messages.push_back(stream.substr(at, length));
        at += length;
    }
    if (at < stream.size()) messages.push_back(stream.substr(at));
    return messages;
}

LongMessageCase Case(const char* name, const std::vector<size_t>& sizes, const std::vector<size_t>& cuts) {
    LongMessageCase c{name, {}, {}};
    c.messages = Cut(Stream(sizes, &c.lines), cuts);
    return c;
}

LongMessageCase RandomSplits(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<size_t> sizes(2000);
    for (size_t& size : sizes) size = 20 + random() % (random() % 16 == 0 ? 65516 : 3000);
    LongMessageCase c{"random packets over random message lengths", {}, {}};
    const std::string stream = Stream(sizes, &c.lines);
    for (size_t at = 0; at < stream.size();) {
        const size_t length = 1 + random() % 150000;
        c.messages.push_back(stream.substr(at, length));
        at += length;
    }
    return c;
}

TEST(LongMessages, NoPacketIsLostToTheSizeOfTheReceiveArea) {
    std::vector<size_t> sizesAfterSplit = {10240, 51200};
    sizesAfterSplit.resize(2 + 15, 2048);
    const std::vector<LongMessageCase> cases = {
        Case("one message of 100 packets of 2 KiB", std::vector<size_t>(100, 2048), {}),
        Case("two full-size packets in one message", {65536, 65536}, {}),
        // The first message leaves 40 KiB of a packet held; the second is longer than the rest.
        Case("second part of a split packet does not fit the free area", sizesAfterSplit,
             {10240 + 40960, 10240 + 15 * 2048 - 1}),
        RandomSplits(11),
    };
    for (const LongMessageCase& c : cases) {
        EdgesCore core;
        ASSERT_TRUE(core.daemon.WaitStarted()) << c.name;
        WidenSendBuffer(core.Fd());
        for (const std::string& message : c.messages) ASSERT_TRUE(SendMessage(core.Fd(), message)) << c.name;
        ASSERT_TRUE(SendMessage(core.Fd(), GotPacket(0xffffffffu)));
        ASSERT_TRUE(core.WaitForLog(GotLine(0xffffffffu))) << c.name;
        EXPECT_EQ(core.Log(), c.lines + GotLine(0xffffffffu)) << c.name;
        EXPECT_EQ(core.daemon.Output().find("bad ipc packet length"), std::string::npos) << c.name;
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(), 0) << c.name;
    }
}

TEST(Reset, PacketsSentBeforeTheSupervisorClosedWithDataUnreadAreAllHandled) {
    // The core's hello stays unread, so the close resets the connection.
    EdgesCore core("hello=1\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    pollfd ready{core.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);

    // The I/O thread is held while everything is sent and the supervisor closes.
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(EdgesBlock, TargetOfIndex(5))));
    ASSERT_TRUE(core.WaitForLog("blocked\n"));
    WidenSendBuffer(core.Fd());
    std::string expected = "blocked\n";
    uint32_t seq = 0;
    for (int message = 0; message < 30; ++message) {
        std::string bytes;
        for (int packet = 0; packet < 100; ++packet, ++seq) {
            bytes += GotPacket(seq);
            expected += GotLine(seq);
        }
        ASSERT_TRUE(SendMessage(core.Fd(), bytes));
    }
    core.daemon.CloseSupervisor();
    core.daemon.WriteFile("ipc_edges.go", "");

    ASSERT_TRUE(core.daemon.WaitForOutput("corvantd ipc pipe disconnected", 30s));
    const std::string log = core.Log();
    EXPECT_EQ(log.substr(0, log.find("unblocked\n")) + log.substr(log.find("unblocked\n") + 10), expected);
}

TEST(SendErrors, APacketTheSocketCannotTakeIsDroppedAloneAndSendingGoesOn) {
    // A send buffer too small for a 64 KiB message: such a send fails, the connection stays usable.
    EdgesCore core("sndbuf=4096\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    const size_t from = core.daemon.Output().size();
    ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(1, {100, 65536, 100, 70000, 100})));
    ASSERT_TRUE(core.WaitForLog(RaisedLine(5, 5, 0, 0)));

    const std::vector<std::string> messages = ReadMessages(core.Fd(), 3, 30s);
    ASSERT_EQ(messages.size(), 3u);
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].size(), 100u);
        uint32_t seq;
        std::memcpy(&seq, messages[i].data(), sizeof seq);
        EXPECT_EQ(seq, 2 * i);
    }
    EXPECT_TRUE(core.daemon.WaitForOutput("ipc packet of 70000 bytes dropped: Message too long", 30s, from));
    const std::string out = core.daemon.Output().substr(from);
    EXPECT_EQ(CountOf(out, "ipc packet of 65536 bytes dropped: Message too long"), 1u) << out;
    EXPECT_EQ(CountOf(out, "dropped"), 2u) << out;

    // Still sending afterwards.
    ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(1, {64})));
    EXPECT_EQ(ReadMessages(core.Fd(), 1, 30s).size(), 1u);
    SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
    EXPECT_EQ(core.daemon.WaitExit(), 0);
    // Everything was written or dropped: a share of the send bound kept by a dropped packet would
    // hold the stop's drain for its limit.
    EXPECT_EQ(core.daemon.Output().find("supervisor did not read"), std::string::npos) << core.daemon.Output();
}

}  // namespace
