// The plugin authors' header: checked at compile time in C (tests/plugins/c_plugin.c) and C++.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/daemon.h"
#include "plugin_host/plugin_abi.h"

TEST(PluginAbi, PluginWrittenInCLoadsAndRaisesEvents) {
    Daemon daemon;
    daemon.AddPlugin("c_plugin");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    EXPECT_NE(daemon.Output().find("c_plug\033[0m hello from a C plugin\n"), std::string::npos) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("Failed"), std::string::npos) << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}
