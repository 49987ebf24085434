// The plugin test harness while calls reach a plugin from several threads at once, as in the
// core: Write on the main thread, supervisor packets on the I/O thread, keyed requests on request
// reader threads, and the worker and start-up reader running throughout.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dvrcore/plugin_harness.h"
#include "harness/daemon.h"

using namespace dvrcore_harness;

TEST(PluginHarnessConcurrency, CallsOnEveryThreadAtOnceStayCleanAndLoseNothing) {
    constexpr int Rounds = 50;
    Harness bench(TestPluginPath("well_behaved"));
    ASSERT_TRUE(bench.Load().Ok());
    ASSERT_TRUE(bench.Open().Ok());

    // Threads of the test's own are joined before Unload, so none is taken for the plugin's.
    std::thread packets([&] {
        for (int i = 0; i < Rounds; ++i) EXPECT_TRUE(bench.SendPacket(40, "p" + std::to_string(i)).Ok());
    });
    std::thread requests([&] {
        for (int i = 0; i < Rounds; ++i) EXPECT_TRUE(bench.Request(0x100 + i, KindMask0, 0x4, "r"));
    });
    for (int i = 0; i < Rounds; ++i) {
        EXPECT_TRUE(bench.Deliver(Event{KindMask0, 0x1, i % 2 ? "keep" : "w"}).Ok());
    }
    packets.join();
    requests.join();

    // Each Write of "w" echoes one event, each request answers twice.
    ASSERT_TRUE(bench.WaitUntil([&] {
        return bench.Packets().size() == Rounds && bench.Events().size() == Rounds / 2 + 2 * Rounds;
    })) << bench.Packets().size()
        << " packets, " << bench.Events().size() << " events";
    EXPECT_TRUE(bench.Close().Ok());
    EXPECT_TRUE(bench.Unload().Ok());
    EXPECT_TRUE(bench.Clean()) << bench.Report();
}
