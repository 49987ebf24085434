// Edges of a plugin's life that must not bring the core down: plugins refused after their Load,
// code that still runs while the core unloads it, and keyed requests near and during the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <functional>

#include "harness/daemon.h"

namespace fs = boost::filesystem;

namespace {

using namespace std::chrono_literals;

struct RefusedCase {
    const char* what;
    std::function<void(Daemon&)> place;
    // Log files and the number of "unload" lines each must hold at the end.
    std::vector<std::pair<std::string, size_t>> unloads;
};

// A plugin refused after its Load (a duplicate ID, an index past the level tables) may have started
// threads there; the core must not unmap their code under them.
TEST(RefusedPlugins, ThreadsStartedInLoadNeverRunInUnmappedCode) {
    const std::vector<RefusedCase> cases = {
        {"C plugin, duplicate ID: its Unload ends its thread before its handle closes",
         [](Daemon& d) {
             d.AddPlugin("load_thread", "a.so");
             d.AddPlugin("load_thread", "b.so");
         },
         {{"a.log", 1}, {"b.log", 1}}},
        {"C plugin, index above 255",
         [](Daemon& d) {
             d.AddPlugin("load_thread", "a.so");
             d.AddPlugin("load_thread", "big.so");
             d.WriteFile("big.id", "0x1000000\n");
         },
         {{"a.log", 1}, {"big.log", 1}}},
        {"C plugin without Unload: its code stays mapped while its thread runs",
         [](Daemon& d) {
             d.AddPlugin("load_thread", "a.so");
             d.AddPlugin("load_thread_kept", "b.so");
         },
         {{"a.log", 1}, {"b.log", 0}}},
        {"C++ plugin whose static thread must be joined before its destructors run",
         [](Daemon& d) {
             d.AddPlugin("static_thread", "a.so");
             d.AddPlugin("static_thread", "b.so");
         },
         {{"a.log", 1}, {"b.log", 1}}},
        {"second path to a loaded file: the loaded plugin keeps its state and gets one Unload",
         [](Daemon& d) {
             d.AddPlugin("load_thread", "a.so");
             fs::create_symlink(d.PluginDir() + "/a.so", d.PluginDir() + "/b.so");
         },
         {{"a.log", 1}}},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon daemon;
        c.place(daemon);
        daemon.Start();
        if (!daemon.WaitStarted()) {
            ADD_FAILURE() << "did not start, exit " << daemon.WaitExit() << "\n" << daemon.Output() << daemon.Errors();
            continue;
        }
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output() << daemon.Errors();
        for (const auto& [log, count] : c.unloads)
            EXPECT_EQ(CountOf(daemon.ReadFile(log), "unload"), count) << log << ":\n" << daemon.ReadFile(log);
    }
}

}  // namespace
