// The supervisor link of the real binary where the core takes and writes several messages at a
// time: whatever lands in one batch, and wherever a batch ends, every packet arrives once, whole
// and in order.
#include <gtest/gtest.h>

#include "harness/ipc_edges_core.h"

namespace {

using namespace std::chrono_literals;

// Room on the test's end for everything a case sends while the core's I/O thread is held.
void WidenSendBuffer(int fd) {
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

struct BatchCase {
    const char* name;
    std::vector<std::string> messages;
    std::string lines;  // what the plugin must have recorded, in order
    bool bad = false;   // one header is bad: "bad ipc packet length" once
};

// Packets of the given sizes, numbered from first, as one stream.
std::string Stream(const std::vector<size_t>& sizes, std::string* lines, uint32_t first = 0) {
    std::string stream;
    for (size_t i = 0; i < sizes.size(); ++i) {
        stream += GotPacket(first + static_cast<uint32_t>(i), sizes[i]);
        *lines += GotLine(first + static_cast<uint32_t>(i), sizes[i]);
    }
    return stream;
}

// Each packet a message of its own.
void AddEach(BatchCase& c, const std::vector<size_t>& sizes, uint32_t first) {
    for (size_t i = 0; i < sizes.size(); ++i)
        c.messages.push_back(Stream({sizes[i]}, &c.lines, first + static_cast<uint32_t>(i)));
}

std::vector<BatchCase> Cases() {
    std::vector<BatchCase> cases;
    {
        // 400 packets of 30 bytes in messages of 45: one split at every boundary, batches included.
        BatchCase c{"a packet split over every message boundary", {}, {}};
        const std::string stream = Stream(std::vector<size_t>(400, 30), &c.lines);
        for (size_t at = 0; at < stream.size(); at += 45) c.messages.push_back(stream.substr(at, 45));
        cases.push_back(c);
    }
    {
        // A message longer than any slot, and than the receive area, between short ones.
        BatchCase c{"a long message amid short ones", {}, {}};
        AddEach(c, std::vector<size_t>(40, 20), 0);
        c.messages.push_back(Stream({40000, 40000, 40000}, &c.lines, 40));
        AddEach(c, std::vector<size_t>(40, 20), 43);
        cases.push_back(c);
    }
    {
        // Sizes that jump, so the next message is often longer than the slot its batch was laid
        // out for; the last packet of each round is split over two messages.
        BatchCase c{"sizes that jump from message to message", {}, {}};
        uint32_t seq = 0;
        for (int round = 0; round < 12; ++round) {
            AddEach(c, {20, 5000, 20, 20, 60000, 300, 20}, seq);
            seq += 7;
            const std::string split = Stream({3000}, &c.lines, seq++);
            c.messages.push_back(split.substr(0, 1000));
            c.messages.push_back(split.substr(1000));
        }
        cases.push_back(c);
    }
    {
        // More queued than the receive area holds, so the first are asked their length one by one
        // and the rest taken at once; one packet split over two messages on the way.
        BatchCase c{"a queue longer than the receive area", {}, {}};
        AddEach(c, std::vector<size_t>(10, 20), 0);
        AddEach(c, std::vector<size_t>(6, 50000), 10);
        const std::string split = Stream({50000}, &c.lines, 16);
        c.messages.push_back(split.substr(0, 30000));
        c.messages.push_back(split.substr(30000));
        AddEach(c, std::vector<size_t>(5, 50000), 17);
        AddEach(c, std::vector<size_t>(10, 20), 22);
        cases.push_back(c);
    }
    {
        // One message longer than the whole receive area, between long ones.
        BatchCase c{"a message longer than the receive area", {}, {}};
        AddEach(c, std::vector<size_t>(3, 50000), 0);
        c.messages.push_back(Stream(std::vector<size_t>(6, 50000), &c.lines, 3));
        AddEach(c, std::vector<size_t>(3, 50000), 9);
        cases.push_back(c);
    }
    {
        // A bad header at the start of a message costs that message alone.
        BatchCase c{"a bad length amid a batch", {}, {}, true};
        AddEach(c, std::vector<size_t>(20, 20), 0);
        c.messages.push_back(IpcPacket(EdgesGot, TargetOfIndex(5), "bad!").replace(0, 4, U32Bytes(15)));
        AddEach(c, std::vector<size_t>(20, 20), 20);
        cases.push_back(c);
    }
    return cases;
}

TEST(SupervisorBatches, WhatArrivesWhileTheCoreIsBusyIsHandledWholeAndInOrder) {
    for (const BatchCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        EdgesCore core;
        ASSERT_TRUE(core.daemon.WaitStarted());
        const size_t from = core.daemon.Output().size();
        // Everything waits in the socket until the I/O thread is let go, so it is taken in batches.
        ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(EdgesBlock, TargetOfIndex(5))));
        ASSERT_TRUE(core.WaitForLog("blocked\n"));
        WidenSendBuffer(core.Fd());
        for (const std::string& message : c.messages) ASSERT_TRUE(SendMessage(core.Fd(), message));
        core.daemon.WriteFile("ipc_edges.go", "");

        const std::string last = c.lines.substr(c.lines.rfind("got "));
        ASSERT_TRUE(core.WaitForLog(last)) << core.Log();
        std::string log = core.Log();
        log.erase(0, log.find("unblocked\n") + 10);
        EXPECT_EQ(log, c.lines);
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(), 0);
        // Counted once the core has ended: its output reader may lag the plugin's log.
        const std::string out = core.daemon.Output().substr(from);
        EXPECT_EQ(CountOf(out, "bad ipc packet length"), c.bad ? 1u : 0u) << out;
    }
}

TEST(SupervisorBatches, AResetAmidABatchLosesNoPacketSentBeforeIt) {
    struct ResetCase {
        const char* name;
        uint32_t packets;
        size_t base;  // packet seq is base + (seq % 5) * step bytes
        size_t step;
    };
    for (const ResetCase& c : {ResetCase{"short packets, taken in batches", 600, 20, 10},
                               ResetCase{"long packets, more than the receive area holds", 24, 10000, 10000}}) {
        SCOPED_TRACE(c.name);
        // The core's hello stays unread, so the close resets the connection.
        EdgesCore core("hello=1\n");
        ASSERT_TRUE(core.daemon.WaitStarted());
        ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(EdgesBlock, TargetOfIndex(5))));
        ASSERT_TRUE(core.WaitForLog("blocked\n"));
        WidenSendBuffer(core.Fd());
        std::string expected;
        for (uint32_t seq = 0; seq < c.packets; ++seq) {
            // Now and then a packet split over two messages.
            const size_t size = c.base + (seq % 5) * c.step;
            std::string packet = GotPacket(seq, size);
            expected += GotLine(seq, size);
            if (seq % 7 == 0) {
                ASSERT_TRUE(SendMessage(core.Fd(), packet.substr(0, 10)));
                packet.erase(0, 10);
            }
            ASSERT_TRUE(SendMessage(core.Fd(), packet));
        }
        core.daemon.CloseSupervisor();
        core.daemon.WriteFile("ipc_edges.go", "");

        ASSERT_TRUE(core.daemon.WaitForOutput("corvantd ipc pipe disconnected", 30s));
        std::string log = core.Log();
        log.erase(0, log.find("unblocked\n") + 10);
        EXPECT_EQ(log, expected);
    }
}

TEST(SupervisorBatches, AnEmptyMessageAmidABatchEndsTheChannelAfterEveryPacketBeforeIt) {
    // An empty message reads as the supervisor's close, wherever it lands in a batch; nothing
    // after it is handed on, nothing before it twice.
    struct EmptyCase {
        const char* name;
        size_t before;
        size_t longest;  // the size of the last packet before it (a batch peeks past one too long)
        size_t after;
        size_t each = 0;  // the size of the others before it; 0: 20 bytes and up
    };
    for (const EmptyCase& c :
         {EmptyCase{"last in the socket", 20, 39, 0}, EmptyCase{"amid packets", 20, 39, 20}, EmptyCase{"first", 0, 0, 20},
          EmptyCase{"last, behind a message too long for its slot", 20, 3000, 0},
          EmptyCase{"amid packets, behind a message too long for its slot", 20, 3000, 20},
          EmptyCase{"amid long packets the receive area takes at once", 3, 40000, 3, 40000},
          EmptyCase{"amid long packets, more than the receive area holds", 8, 40000, 3, 40000}}) {
        SCOPED_TRACE(c.name);
        EdgesCore core;
        ASSERT_TRUE(core.daemon.WaitStarted());
        ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(EdgesBlock, TargetOfIndex(5))));
        ASSERT_TRUE(core.WaitForLog("blocked\n"));
        WidenSendBuffer(core.Fd());
        std::string expected;
        for (uint32_t seq = 0; seq < c.before; ++seq) {
            const size_t size = seq + 1 == c.before ? c.longest : c.each ? c.each : 20 + seq;
            ASSERT_TRUE(SendMessage(core.Fd(), GotPacket(seq, size)));
            expected += GotLine(seq, size);
        }
        ASSERT_EQ(send(core.Fd(), "", 0, MSG_NOSIGNAL), 0);
        for (uint32_t seq = 0; seq < c.after; ++seq) ASSERT_TRUE(SendMessage(core.Fd(), GotPacket(1000 + seq)));
        core.daemon.WriteFile("ipc_edges.go", "");

        ASSERT_TRUE(core.daemon.WaitForOutput("corvantd ipc pipe disconnected", 30s)) << core.Log();
        std::string log = core.Log();
        log.erase(0, log.find("unblocked\n") + 10);
        EXPECT_EQ(log, expected);
    }
}

TEST(SupervisorBatches, ASupervisorThatStopsReadingThenResumesGetsEveryPacketOnceInOrder) {
    EdgesCore core;
    ASSERT_TRUE(core.daemon.WaitStarted());
    // A 70000-byte packet leaves as two messages, which a batch may part.
    const std::vector<uint32_t> sizes = {64, 1000, 70000, 20, 65536};
    const uint32_t repeat = 200;
    ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(repeat, sizes)));
    // Nothing is read until every packet is queued: the socket fills long before.
    const unsigned raised = repeat * static_cast<unsigned>(sizes.size());
    ASSERT_TRUE(core.WaitForLog(RaisedLine(raised, raised, 0, 0), 60s)) << core.Log();

    std::vector<std::string> expected;  // the messages, in order
    std::vector<uint32_t> seqs;         // the packet each message belongs to
    for (uint32_t seq = 0; seq < raised; ++seq) {
        const uint32_t size = sizes[seq % sizes.size()];
        for (uint32_t at = 0; at < size; at += IpcPacketMaxSize) {
            expected.push_back(std::string());
            expected.back().resize(std::min<uint32_t>(size - at, IpcPacketMaxSize));
            seqs.push_back(seq);
        }
    }
    // Read in bursts with the core refilling in between; stop short of a whole burst now and then.
    std::vector<std::string> messages;
    while (messages.size() < expected.size()) {
        const size_t burst = std::min<size_t>(expected.size() - messages.size(), 37 + messages.size() % 61);
        const std::vector<std::string> got = ReadMessages(core.Fd(), burst, 30s);
        ASSERT_EQ(got.size(), burst);
        messages.insert(messages.end(), got.begin(), got.end());
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].size(), expected[i].size()) << "message " << i;
        const bool first = i == 0 || seqs[i - 1] != seqs[i];
        if (first) {
            ASSERT_EQ(SeqOf(messages[i]), seqs[i]) << "message " << i;
            ASSERT_EQ(messages[i][4], 'R');
        } else {
            ASSERT_EQ(messages[i], std::string(messages[i].size(), 'r')) << "message " << i;
        }
    }
    // Nothing more than that was sent.
    EXPECT_EQ(ReceiveMessage(core.Fd(), 200ms), "");
    SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
    EXPECT_EQ(core.daemon.WaitExit(), 0);
}

}  // namespace
