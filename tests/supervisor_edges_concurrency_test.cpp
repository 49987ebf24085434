// The supervisor link of the real binary where threads hand work to the I/O thread: what is
// handed over while the core stops is still done, and what waits to be sent is bounded.
#include <gtest/gtest.h>

#include "harness/ipc_edges_core.h"

namespace {

using namespace std::chrono_literals;

struct CloseCase {
    unsigned count;
    unsigned size;
};

TEST(StopDrain, PacketsRaisedInCloseReachASupervisorThatReads) {
    for (const CloseCase c : {CloseCase{20, 64}, CloseCase{200, 65536}}) {
        EdgesCore core("close_packets=" + std::to_string(c.count) + "\nclose_size=" + std::to_string(c.size) + "\n");
        ASSERT_TRUE(core.daemon.WaitStarted());
        ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
        // Read until the core's end closes.
        const std::vector<std::string> messages = ReadMessages(core.Fd(), SIZE_MAX, 60s);
        ASSERT_EQ(messages.size(), c.count) << c.size;
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(messages[i].size(), c.size);
            EXPECT_EQ(SeqOf(messages[i]), i);
            EXPECT_EQ(messages[i][4], 'C');
        }
        EXPECT_EQ(core.daemon.WaitExit(), 0);
        EXPECT_NE(core.Log().find("close accepted " + std::to_string(c.count)), std::string::npos);
    }
}

TEST(StopDrain, ASupervisorThatDoesNotReadHoldsTheStopOnlyForTheDrainLimit) {
    EdgesCore core("close_packets=200\nclose_size=65536\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(core.daemon.WaitExit(60s), 0);
    EXPECT_TRUE(core.daemon.WaitForOutput("supervisor did not read ", 30s)) << core.daemon.Output();
    EXPECT_NE(core.Log().find("close accepted 200"), std::string::npos);
}

TEST(StopDrain, ConfigurationUpdatePostedJustBeforeTheStopIsAppliedAndSaved) {
    EdgesCore core;
    ASSERT_TRUE(core.daemon.WaitStarted());
    // The update is raised, the stop requested, and the I/O thread held until the plugin closes:
    // the core's share of the update is still waiting for the I/O thread when the stop goes on
    // (unless the stop has reached the close before the I/O thread reaches the hold).
    const std::string update =
        "<U Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" LogLevel=\"37\"/></Module></Modules></U>";
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(EdgesUpdate, TargetOfIndex(5), update) + IpcPacket(IpcPacketStop, 0) +
                                           IpcPacket(EdgesBlock, TargetOfIndex(5))));
    EXPECT_EQ(core.daemon.WaitExit(60s), 0);
    EXPECT_EQ(core.Log().find("update 0\n"), 0u) << core.Log();
    const std::string saved = core.daemon.ReadFile("core.xml");
    EXPECT_NE(saved.find("Filename=\"ipc_edges.so\" Opened=\"1\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("LogLevel=\"37\""), std::string::npos) << saved;
}

TEST(SendBound, ASupervisorThatStopsReadingGetsPacketsRefusedOnceThePacketOrByteBoundIsReached) {
    struct BoundCase {
        const char* name;
        uint32_t repeat;
        uint32_t size;
        unsigned accepted;  // the I/O thread raises them all before it sends any
    };
    for (const BoundCase c : {BoundCase{"bytes", 600, 65536, 512}, BoundCase{"packets", 33000, 16, 32768}}) {
        EdgesCore core;
        ASSERT_TRUE(core.daemon.WaitStarted());
        const size_t from = core.daemon.Output().size();
        ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(c.repeat, {c.size})));
        ASSERT_TRUE(core.WaitForLog(RaisedLine(c.repeat, c.accepted, 0, c.repeat - c.accepted)))
            << c.name << core.Log();
        EXPECT_TRUE(core.daemon.WaitForOutput("ipc send queue full", 30s, from)) << c.name;

        // Once the supervisor reads again, packets are taken again; the episode's end is told once.
        EXPECT_EQ(ReadMessages(core.Fd(), c.accepted, 60s).size(), c.accepted) << c.name;
        ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(3, {c.size})));
        ASSERT_TRUE(core.WaitForLog(RaisedLine(3, 3, 0, 0))) << c.name << core.Log();
        const std::string refused = std::to_string(c.repeat - c.accepted);
        EXPECT_TRUE(
            core.daemon.WaitForOutput("ipc send queue accepts packets again, " + refused + " were refused", 30s, from))
            << c.name;
        EXPECT_EQ(CountOf(core.daemon.Output().substr(from), "ipc send queue full"), 1u) << c.name;
        EXPECT_EQ(ReadMessages(core.Fd(), 3, 30s).size(), 3u) << c.name;

        // A second flood is a second episode.
        ASSERT_TRUE(SendMessage(core.Fd(), RaiseRequest(c.repeat, {c.size})));
        const std::string flood = "raised " + std::to_string(c.repeat) + " ";
        ASSERT_TRUE(WaitUntil([&] { return CountOf(core.Log(), flood) == 2; }, 30s)) << c.name;
        EXPECT_TRUE(
            WaitUntil([&] { return CountOf(core.daemon.Output().substr(from), "ipc send queue full") == 2; }, 30s))
            << c.name;
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(60s), 0) << c.name;
    }
}

TEST(SendBound, PacketsFromTwoThreadsStayWithinTheBound) {
    Daemon daemon;
    daemon.AddPlugin("ipc_sender");
    daemon.WriteFile("ipc_sender.conf", "count=600\nsize=65536\n");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0, "devsup")));
    ASSERT_TRUE(daemon.WaitStarted());
    ASSERT_TRUE(WaitUntil([&] { return SenderDone(daemon); }, 60s));
    // What the kernel took off the queue before the bound was met may come on top of its 512.
    unsigned long sentA = 0, sentB = 0, refused = 0;
    ASSERT_EQ(std::sscanf(daemon.ReadFile("ipc_sender.log").c_str(), "sent A=%lu B=%lu refused=%lu", &sentA, &sentB,
                          &refused),
              3);
    EXPECT_EQ(sentA + sentB + refused, 1200u);
    EXPECT_GE(sentA + sentB, 512u);
    EXPECT_LT(sentA + sentB, 600u);
    SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketStop, 0));
    // Console lines come in order: once the stop is told, the refusals' line is in too.
    EXPECT_TRUE(daemon.WaitForOutput("stopping core version", 30s));
    EXPECT_EQ(CountOf(daemon.Output(), "ipc send queue full"), 1u);
    EXPECT_EQ(daemon.WaitExit(60s), 0);
}

}  // namespace
