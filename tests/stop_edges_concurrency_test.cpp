// The real binary at the end of its run: events raised while the dispatch loop ends, and plugin
// threads that outlive the stop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"

namespace {

// An event answered 0 is delivered; one that can no longer be is answered 1.
TEST(StopEdges, AKeyedAnswerWaitingThroughTheStopIsDeliveredOrRefused) {
    Daemon daemon;
    daemon.AddPlugin("late_events");
    daemon.WriteFile("late_events.conf", "keyed=1\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
    ASSERT_TRUE(WaitForProbeLog(daemon, "late_events", "second answer waiting", std::chrono::seconds(30)))
        << daemon.ProbeLog("late_events");
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output() << daemon.Errors();

    const std::string log = daemon.ProbeLog("late_events");
    EXPECT_NE(log.find("write data=first"), std::string::npos) << log;
    std::smatch result;
    ASSERT_TRUE(std::regex_search(log, result, std::regex("second result=(-?[0-9]+)"))) << log;
    if (result[1] == "0")
        EXPECT_NE(log.find("write data=second"), std::string::npos) << "accepted and never delivered\n" << log;
    else
        EXPECT_EQ(result[1], "1") << log;
}

TEST(StopEdges, EventsRaisedThroughTheStopAreAllDeliveredOrRefused) {
    // Each stop gives every raiser a chance to fall between the stop check and the queue.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Daemon daemon;
        daemon.AddPlugin("late_events");
        daemon.WriteFile("late_events.conf", "storm=4\n");
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
        ASSERT_TRUE(WaitForProbeLog(daemon, "late_events", "storm running", std::chrono::seconds(30)))
            << daemon.ProbeLog("late_events");
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output() << daemon.Errors();

        const std::string log = daemon.ProbeLog("late_events");
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(log, counts, std::regex("storm accepted=([0-9]+) delivered=([0-9]+)"))) << log;
        EXPECT_EQ(counts[1], counts[2]) << log;
    }
}

// A plugin that is never unmapped keeps a thread calling in while the core object goes away.
TEST(StopEdges, ACallInFlightFinishesBeforeTheCoreIsDestroyedAndLaterCallsAreRefused) {
    Daemon daemon;
    daemon.AddPlugin("lingerer");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(90)), 0) << daemon.Output() << daemon.Errors();
    EXPECT_NE(daemon.ReadFile("lingerer.log").find("blocked=1 refusal=1 returned=1 "), std::string::npos)
        << daemon.ReadFile("lingerer.log");
    EXPECT_NE(daemon.ReadFile("lingerer.log").find(" later_other=0"), std::string::npos)
        << daemon.ReadFile("lingerer.log");
    EXPECT_EQ(daemon.Errors().find("AddressSanitizer"), std::string::npos) << daemon.Errors();
}

}  // namespace
