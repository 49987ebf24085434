// The example plugins that scripts/run.sh loads: the heartbeat reaches the console plugin, and
// both let the core stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>

#include "harness/daemon.h"

TEST(Examples, HeartbeatEventsArePrintedByTheConsolePluginAndTheCoreStopsCleanly) {
    Daemon daemon;
    for (const char* example : {"heartbeat.so", "console.so"}) {
        boost::filesystem::create_directories(daemon.PluginDir());
        boost::filesystem::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/" + example,
                                     daemon.PluginDir() + "/" + example);
    }
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput("console: log from 80000000: successfully started core version"))
        << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput("console: event from 00100000, class 0x20: heartbeat 2", std::chrono::seconds(5)))
        << daemon.Output();
    // A worker call that ignored Close would hold the stop up for ever.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
}
