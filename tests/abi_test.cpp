// The plugin authors' header: checked at compile time in C (tests/plugins/c_plugin.c) and C++.
#include <dlfcn.h>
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

TEST(PluginAbi, EventTravelsFromOnePluginToAnother) {
    Daemon daemon;
    daemon.AddProbe("producer",
                    "id=0x20000\nworker=1\nproduce=3\nproduce_kind=0x2\nproduce_class=0x5\nproduce_size=4\n");
    daemon.AddProbe("consumer", "id=0x30000\nwrite=1\nmask1=0xff\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    // Events raised after the stop request are refused, so stop only once all three arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountOf(daemon.ProbeLog("consumer"), "write ") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::string log = daemon.ProbeLog("consumer");
    EXPECT_EQ(CountOf(log, "write kind=0x2 class=0x5 src=0x20000 key=0x0 len=4"), 3u) << log;
    EXPECT_NE(log.find("data=00010203"), std::string::npos) << log;
    EXPECT_NE(daemon.ProbeLog("producer").find("produced 3 refused 0"), std::string::npos);
}

// A plugin built with hidden visibility exports only what DVR_PLUGIN_EXPORT marks: the core loads
// it, and the header's logging helper honours its threshold and cuts long messages.
TEST(PluginAbi, HiddenVisibilityPluginExportsEntryPointsAndLogsThroughTheHelper) {
    void* handle = dlopen(TestPluginPath("hidden_export").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "Load"), nullptr);
    EXPECT_NE(dlsym(handle, "Open"), nullptr);
    EXPECT_EQ(dlsym(handle, "HiddenHelper"), nullptr) << "built without hidden visibility: the test proves nothing";
    dlclose(handle);

    Daemon daemon;
    daemon.AddPlugin("hidden_export");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::string output = daemon.Output();
    EXPECT_EQ(output.find("missing symbol"), std::string::npos) << output;
    EXPECT_NE(output.find("hidden\033[0m threshold 50\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("below the threshold"), std::string::npos) << output;
    EXPECT_NE(output.find("hidden\033[0m long:" + std::string(506, 'x') + "\n"), std::string::npos) << output;
}
