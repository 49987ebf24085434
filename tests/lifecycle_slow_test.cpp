// A plugin that holds on to its worker call after its close: the stop waits for it, and says so.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"

TEST(PluginLifeSlow, WorkerThatOutstaysItsCloseIsWaitedForAndNamed) {
    Daemon daemon;
    daemon.AddProbe("slow", "id=0x30000\nworker=1\nworker_linger_ms=6500\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output();
    EXPECT_NE(daemon.Output().find("plugin slow.so has not returned from its worker thread call 5 s after its close; "
                                   "still waiting"),
              std::string::npos)
        << daemon.Output();
    EXPECT_EQ(ProbeSequenceLines(daemon),
              (std::vector<std::string>{"slow load", "slow open", "slow close", "slow worker end", "slow unload",
                                        "slow unmapped"}));
}
