// A plugin's forked child (no exec) has only a copy of the core: the event callback refuses there.
#include <gtest/gtest.h>

#include "harness/daemon.h"
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;

TEST(ForkedChild, EveryCallOfTheCallbackInAForkedChildIsRefusedAtOnceAndTouchesNothing) {
    Daemon daemon;
    daemon.AddPlugin("fork_caller");
    daemon.WriteFile("fork_caller.conf", "forks=20\n");
    Daemon::Options options;
    options.supervisor = true;  // so that a packet would have a channel to go to
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0, ForegroundIdentity())));
    ASSERT_TRUE(daemon.WaitStarted());
    ASSERT_TRUE(WaitUntil([&] { return !daemon.ReadFile("fork_caller.log").empty(); }, 120s));
    // Ordinary event, log message and supervisor packet in each child: 1, 1, 1; none hangs or dies.
    EXPECT_EQ(daemon.ReadFile("fork_caller.log"), "forks 20 refused 20 other 0 hung 0 died 0\n");
    // A child's message never reaches the console, nor its packet the supervisor.
    EXPECT_EQ(daemon.Output().find("from a child"), std::string::npos);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketStop, 0)));
    for (const std::string& message : ReadMessages(daemon.SupervisorFd(), SIZE_MAX, 30s))
        EXPECT_NE(message.size(), 32u);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
