// The life of plugins in the real binary: open, close and unload order, their threads, and the
// plugin that stays mapped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"

namespace {

// Runs the real daemon with probe plugins and checks the order in which they are opened, closed,
// unloaded and unmapped, how their threads fit in, and what is logged when a step fails.
// RunAndStop waits for the start and, if a producer is named, until that probe has logged that it
// produced, then sends SIGTERM and requires exit status 0. The cases read the logs after that,
// when the whole life of the plugins is recorded.
void RunAndStop(Daemon& daemon, const char* producer = nullptr) {
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    if (producer) {
        ASSERT_TRUE(WaitForProbeLog(daemon, producer, "produced ")) << daemon.ProbeLog(producer);
    }
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
}

// A line that is absent gives lines.size(), which compares as later than all the others. Callers
// therefore also check a position against the size to prove that the line is there.
size_t Position(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(PluginLife, ClosedAndUnloadedByInterestMaskFiveLargestFirst) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\nmask5=0x10\n");
    daemon.AddProbe("b", "id=0x30000\nmask5=0\n");
    daemon.AddProbe("c", "id=0x40000\nmask5=0x40\n");
    daemon.AddProbe("d", "id=0x50000\nmask5=0x8000000000000000\n");  // unsigned: the largest
    RunAndStop(daemon);
    // By mask 5 as an unsigned number: the top bit of d, then 0x40, 0x10 and 0. Opening still
    // follows the names, a to d.
    const std::vector<std::string> expected = {"d", "c", "a", "b"};
    EXPECT_EQ(ProbeSequence(daemon, "open"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ProbeSequence(daemon, "close"), expected);
    EXPECT_EQ(ProbeSequence(daemon, "unload"), expected);
}

TEST(PluginLife, FailingOpenKeepsThePluginAndOtherFailuresAreLoggedOnly) {
    Daemon daemon;
    daemon.AddProbe("o", "id=0x30000\nopen_ret=7\nwrite=1\nmask0=0x1\nclose_ret=2\nclose_error=3\nunload_error=4\n");
    daemon.AddProbe("p", "id=0x20000\nworker=1\nproduce=1\nproduce_kind=0x1\nproduce_class=0x1\n");
    // Waits for p to produce before the stop; otherwise the daemon could end before o is offered
    // the event.
    RunAndStop(daemon, "p");
    // The delivered event proves that o was kept although its open returned 7.
    EXPECT_EQ(CountOf(daemon.ProbeLog("o"), "write kind=0x1 class=0x1 src=0x20000"), 1u) << daemon.ProbeLog("o");
    const auto lines = ProbeSequenceLines(daemon);
    EXPECT_LT(Position(lines, "o close"), Position(lines, "o unload"));
    EXPECT_LT(Position(lines, "o unload"), lines.size());
    const std::string output = daemon.Output();
    EXPECT_NE(output.find("plugin o.so close returned 2 error 3"), std::string::npos) << output;
    // unload returned 0 here, so the error value alone is enough to get the line logged.
    EXPECT_NE(output.find("plugin o.so unload returned 0 error 4"), std::string::npos) << output;
}

TEST(PluginLife, WorkerAndReaderHaveReturnedBeforeUnloadWhicheverEndsLast) {
    // One round lets the worker end last, one the reader, and one neither, so that unload has to
    // wait for both threads whichever is slower.
    for (const char* linger : {"worker_linger_ms=300\n", "reader_linger_ms=300\n", ""}) {
        Daemon daemon;
        daemon.AddProbe("t", std::string("id=0x30000\nworker=1\nreader=1\n") + linger);
        daemon.AddProbe("n", "id=0x40000\nreader=0\n");
        RunAndStop(daemon);
        const auto lines = ProbeSequenceLines(daemon);
        const size_t unload = Position(lines, "t unload");
        ASSERT_LT(unload, lines.size()) << linger;
        // The worker ends after close has been called, so close comes while the thread is still
        // running.
        EXPECT_LT(Position(lines, "t close"), Position(lines, "t worker end")) << linger;
        EXPECT_LT(Position(lines, "t worker end"), unload) << linger;
        EXPECT_LT(Position(lines, "t reader end"), unload) << linger;
        // No start-up reader for a plugin that did not ask for one, even though it exports Read.
        EXPECT_EQ(daemon.ProbeLog("n").find("reader start"), std::string::npos) << daemon.ProbeLog("n");
    }
}

TEST(PluginLife, Id470000StaysMappedAfterItsUnload) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\n");              // unloaded last
    daemon.AddProbe("k", "id=0x470000\nmask5=0x2\n");  // unloaded first
    daemon.AddProbe("m", "id=0x30000\nmask5=0x1\n");
    RunAndStop(daemon);
    // Mask 5 puts k before m and m before a. m is unmapped right after its unload, while k stays
    // mapped until after m has gone.
    const std::vector<std::string> expected = {"k unload", "m unload", "m unmapped", "k unmapped"};
    std::vector<std::string> lines;
    for (const auto& line : ProbeSequenceLines(daemon)) {
        // The names are single letters, so the first character is enough to leave out the lines of
        // a.
        if (line[0] != 'a' && (line.find("unload") != std::string::npos || line.find("unmapped") != std::string::npos))
            lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}

TEST(PluginLife, PluginWithOnlyLoadGoesThroughItsWholeLife) {
    Daemon daemon;
    daemon.AddPlugin("load_only");
    daemon.AddProbe("p", "id=0x20000\nworker=1\nproduce=2\nproduce_kind=0x1\n");
    RunAndStop(daemon, "p");
    // Failed calls are logged with the word "returned", so its absence shows that entry points the
    // plugin lacks are not treated as failures.
    EXPECT_EQ(daemon.Output().find(" returned "), std::string::npos) << daemon.Output();
}


#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' own allocators cannot live under the tight address-space limit this needs.
TEST(PluginLife, ThreadTheSystemRefusesLeavesThePluginWithoutItAndTheCoreRunning) {
    struct Case {
        const char* conf;
        const char* message;
    };
    // Each configuration takes the resources away just before the thread it is aimed at would
    // start: after Load for the worker, after Open for the reader.
    const std::vector<Case> cases = {
        {"id=0x20000\nworker=1\nstarve_after_load=1\n", "plugin starved.so worker thread not started: "},
        {"id=0x20000\nreader=1\nstarve_after_open=1\n", "plugin starved.so reader thread not started: "},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        daemon.AddProbe("starved", c.conf);
        // Loaded next: the core's own I/O thread must be able to start.
        daemon.AddProbe("zrestore", "id=0x30000\nunstarve_on_load=1\n");
        RunAndStop(daemon);
        EXPECT_NE(daemon.Output().find(c.message), std::string::npos) << daemon.Output();
        const std::string log = daemon.ProbeLog("starved");
        EXPECT_NE(log.find("load\nopen\n"), std::string::npos) << log;
        EXPECT_NE(log.find("close\nunload\n"), std::string::npos) << log;
        // The leading space makes this match the start lines of both the worker and the reader, so
        // neither thread may have run.
        EXPECT_EQ(log.find(" start"), std::string::npos) << log;
    }
}
#endif

}  // namespace
