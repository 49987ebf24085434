// The start-up identity wait against a wall clock that is not to be trusted: it takes its ten
// seconds from the steady clock.
#include <gtest/gtest.h>

#include <string>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/supervisor_packets.h"

namespace {

TEST(IdentityWait, EndsAfterTenSecondsWhenTheWallClockIsAnHourOff) {
    Daemon daemon;
    Daemon::Options options;
    options.supervisor = true;  // one that never sends its identity
    // The core's wall clock reads an hour ahead: a wait taken from it would last an hour and ten seconds.
    options.launcher = {TestHelperPath("exec_with"), "--preload",
                        std::string(DVR_TEST_PRELOAD_DIR) + "/wall_clock_ahead.so", "--"};
    const auto launched = std::chrono::steady_clock::now();
    daemon.Start(options);
    ASSERT_TRUE(daemon.WaitStarted(std::chrono::seconds(40))) << daemon.Output() << daemon.Errors();
    EXPECT_GE(std::chrono::steady_clock::now() - launched, std::chrono::seconds(10));
    EXPECT_NE(ReadText("/proc/" + std::to_string(daemon.Pid()) + "/maps").find("wall_clock_ahead.so"),
              std::string::npos);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
