// Edges of a plugin's life that must not bring the core down: plugins refused after their Load,
// code that still runs while the core unloads it, and keyed requests near and during the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <sstream>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "plugin_host/request_registry.h"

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

// A requester (tests/plugins/requester.cpp) and reader plugins (tests/plugins/answerer.cpp).
void AddRequester(Daemon& daemon, const std::string& conf, const std::string& script) {
    daemon.AddPlugin("requester", "requester.so");
    daemon.WriteFile("requester.conf", "id=0x100000\nmask0=0x1\n" + conf);
    daemon.WriteFile("requester.script", script);
}

void AddAnswerer(Daemon& daemon, const std::string& name, const std::string& conf) {
    daemon.AddPlugin("answerer", name + ".so");
    daemon.WriteFile(name + ".conf", conf);
}

void Stop(Daemon& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(60s), 0) << daemon.Output() << daemon.Errors();
}

// Request readers end as threads, thread-exit handlers and all, before their plugin is unmapped.
TEST(RequestReaders, ThreadExitHandlersOfReadersFinishBeforeTheirPluginIsUnloaded) {
    Daemon daemon;
    AddRequester(daemon, "", "request 0x30 0x2 0x1\nrequest 0x31 0x2 0x1\n");
    AddAnswerer(daemon, "reader", "id=0x210000\nmask1=0x1\nanswers=0\ntsd=1\n");
    daemon.Start();
    ASSERT_TRUE(WaitForProbeLog(daemon, "reader", "read end key=0x31")) << daemon.Output();
    ASSERT_TRUE(WaitForProbeLog(daemon, "reader", "read end key=0x30")) << daemon.Output();
    Stop(daemon);
    EXPECT_NE(daemon.ReadFile("reader.log").find("unload pending_destructors=0 "), std::string::npos)
        << daemon.ReadFile("reader.log");
}

// A request raised once the stop has begun (here from a plugin's Close, after the reader plugin's
// own Close) starts no reader: the reader would read what its Close freed.
TEST(RequestReaders, NoReadBeginsAfterThePluginsCloseHas) {
    Daemon daemon;
    AddRequester(daemon, "mask5=0\nclose_request=0x40\n", "");
    // Closed first: the larger interest mask 5.
    AddAnswerer(daemon, "reader", "id=0x210000\nmask1=0x1\nmask5=0x10\nanswers=0\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    Stop(daemon);
    EXPECT_NE(daemon.ReadFile("requester.log").find("close request key=0x40 result=1"), std::string::npos)
        << daemon.ReadFile("requester.log");
    const std::string reads = daemon.ReadFile("reader.log");
    EXPECT_NE(reads.find("close t="), std::string::npos) << reads;
    EXPECT_EQ(reads.find("read after close"), std::string::npos) << reads;
    EXPECT_EQ(reads.find("read key=0x40"), std::string::npos) << reads;
}

std::string Requests(uint64_t first, int count) {
    std::ostringstream script;
    for (int i = 0; i < count; ++i) script << "request 0x" << std::hex << first + i << " 0x2 0x1\n";
    return script.str();
}

size_t Results(const std::string& log, int result) {
    return CountOf(log, " result=" + std::to_string(result) + "\n");
}

struct BoundCase {
    const char* what;
    int readers;   // reader plugins, each matching every request
    int requests;  // raised while no reader can end
    size_t refusedRequests;
    std::string message;
};

// Readers that cannot end (each waits for its go file) fill the bound; requests past it are refused
// with 1 and one message says so, however many are refused; once readers end, requests are taken again.
TEST(RequestReaders, ReadersPastTheirBoundAreRefusedWithOneMessagePerEpisode) {
    constexpr int PerPlugin = RequestRegistry::MaxReadersPerPlugin;
    constexpr int InAll = RequestRegistry::MaxReadersInAll;
    const std::vector<BoundCase> cases = {
        {"one plugin", 1, PerPlugin + 6, 6,
         "request readers of plugin reader0 at their bound of " + std::to_string(PerPlugin) +
             ": requests refused until one ends"},
        // Every request asks each plugin; the last one finds room in one plugin only.
        {"all plugins", 5, InAll / 5 + 1, 1,
         "request readers at their bound of " + std::to_string(InAll) + " in all: requests refused until one ends"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon daemon;
        AddRequester(daemon, "",
                     Requests(0x1000, c.requests) + "request 0x5000 0x2 0x1\n" + "wait_file requester.go\n" +
                         "request_until_taken 0x6000 0x2 0x2\n");
        for (int r = 0; r < c.readers; ++r) {
            // Only reader0 takes the last request (class 0x2): an ended reader counts until the next
            // one joins it, so a request to all of them could be taken by some and refused by others
            // while those threads end, and every partial success would begin an episode of its own.
            std::ostringstream conf;
            conf << "id=0x" << std::hex << 0x210000 + 0x10000 * r << "\nmask1=" << (r == 0 ? "0x3" : "0x1")
                 << "\nanswers=0\nwait_go=1\n";
            AddAnswerer(daemon, "reader" + std::to_string(r), conf.str());
        }
        daemon.Start();
        ASSERT_TRUE(WaitForProbeLog(daemon, "requester", "request key=0x5000 ", 30s)) << daemon.Output();
        const std::string log = daemon.ReadFile("requester.log");
        EXPECT_EQ(Results(log, 1), c.refusedRequests + 1) << log;
        EXPECT_EQ(Results(log, 0), static_cast<size_t>(c.requests) - c.refusedRequests) << log;

        // Once the readers have returned and their threads have ended, a request is taken again.
        for (int r = 0; r < c.readers; ++r) daemon.WriteFile("reader" + std::to_string(r) + ".go", "");
        for (int r = 0; r < c.readers; ++r) {
            const std::string name = "reader" + std::to_string(r);
            const auto ended = [&] {
                const std::string reads = daemon.ReadFile(name + ".log");
                return CountOf(reads, "read end") == CountOf(reads, "read key=0x") - CountOf(reads, "read key=0x0 ");
            };
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(ended()) << daemon.ReadFile(name + ".log");
        }
        daemon.WriteFile("requester.go", "");
        ASSERT_TRUE(WaitForProbeLog(daemon, "requester", "script done", 30s)) << daemon.Output();
        EXPECT_NE(daemon.ReadFile("requester.log").find("request key=0x6000 result=0"), std::string::npos)
            << daemon.ReadFile("requester.log");
        Stop(daemon);
        EXPECT_EQ(CountOf(daemon.Output(), c.message), 1u) << daemon.Output();
    }
}

// Cancels are remembered for a bounded number of keys: the oldest is forgotten first, but never
// the key of a request a reader still serves, and never a recent one.
TEST(RequestReaders, CancelledKeysAreBoundedYetReadersStillHearTheirCancel) {
    Daemon daemon;
    AddRequester(daemon, "",
                 "request 0x500 0x2 0x1\nrequest 0x700 0x2 0x2\nrequest 0x701 0x2 0x4\n"
                 "wait_file requester.go\n"
                 "cancel 0x500\ncancel 0x600\n"
                 "cancels 0x100000 " +
                     std::to_string(RequestRegistry::MaxCancelledKeys) + "\ncancel 0x601\n");
    // Each answers its own request once its go file exists; the last two answer with other keys.
    AddAnswerer(daemon, "serving", "id=0x210000\nmask1=0x1\nwait_go=1\n");
    AddAnswerer(daemon, "stale", "id=0x220000\nmask1=0x2\nwait_go=1\nanswer_key=0x600\n");
    AddAnswerer(daemon, "recent", "id=0x230000\nmask1=0x4\nwait_go=1\nanswer_key=0x601\n");
    daemon.Start();
    ASSERT_TRUE(WaitForProbeLog(daemon, "serving", "read key=0x500 ")) << daemon.Output();
    ASSERT_TRUE(WaitForProbeLog(daemon, "stale", "read key=0x700 ")) << daemon.Output();
    ASSERT_TRUE(WaitForProbeLog(daemon, "recent", "read key=0x701 ")) << daemon.Output();
    daemon.WriteFile("requester.go", "");
    ASSERT_TRUE(WaitForProbeLog(daemon, "requester", "script done", 30s)) << daemon.Output();
    for (const char* name : {"serving", "stale", "recent"}) daemon.WriteFile(std::string(name) + ".go", "");
    // The one key of a running reader outlives the flood of cancels, and so does the latest.
    EXPECT_TRUE(WaitForProbeLog(daemon, "serving", "answer key=0x500 n=1 result=1")) << daemon.ReadFile("serving.log");
    EXPECT_TRUE(WaitForProbeLog(daemon, "recent", "answer key=0x601 n=1 result=1")) << daemon.ReadFile("recent.log");
    // Cancelled before the flood, with no reader serving it: forgotten.
    EXPECT_TRUE(WaitForProbeLog(daemon, "stale", "answer key=0x600 n=1 result=0")) << daemon.ReadFile("stale.log");
    Stop(daemon);
}

}  // namespace
