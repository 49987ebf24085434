// The real binary keeps its plugins open for a whole minute after losing its supervisor, so that
// watchdogs fed by the plugins can expire, and a stop signal does not cut that minute short.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/daemon.h"
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;

TEST(LossPause, PluginsCloseOnlyAfterAFullMinuteEvenWhenSignalled) {
    Daemon daemon;
    daemon.AddProbe("p5", "id=0x50000\n");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0, std::string("sup\0" "1\0" "x", 7))));
    ASSERT_TRUE(daemon.WaitStarted());

    const auto lost = std::chrono::steady_clock::now();
    daemon.CloseSupervisor();
    ASSERT_TRUE(daemon.WaitForOutput("sleeping for one minute to allow active watchdogs to expire..."));
    ASSERT_TRUE(daemon.WaitForOutput("stopping core version"));
    std::this_thread::sleep_for(1s);
    daemon.Signal(SIGTERM);
    daemon.Signal(SIGINT);

    ASSERT_TRUE(WaitUntil([&] { return daemon.ProbeLog("p5").find("close\n") != std::string::npos; }, 150s));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_GE(closed - lost, 60s);
    // One pause, not two: a second would end at 120 s at the earliest. The margin is for a
    // loaded machine, where start-up and close can take many seconds.
    EXPECT_LT(closed - lost, 115s);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
