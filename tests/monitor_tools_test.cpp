// The live view of the real binary: the event monitor's records and filters, a monitor that
// stops reading, per-plugin statistics and the message that names a slow plugin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"
#include "live_view/control_client.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned TalkerIndex = 0x21;

std::string Tool(const std::string& name) {
    return std::string(DVR_BINARY_DIR) + "/" + name;
}

// A talker at index 0x21 and a probe that takes every class-0 event of kind 1 through Write.
class WatchedCore {
public:
    explicit WatchedCore(const std::string& receiverConf = "id=0x220000\nmask0=0\nwrite=1\n") {
        daemon.AddPlugin("talker");
        daemon.AddProbe("receiver", receiverConf);
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity()));
        started = daemon.WaitStarted(30s);
    }
    void Tell(uint32_t type, const std::string& payload) {
        SendMessage(daemon.SupervisorFd(), IpcPacket(type, TargetOfIndex(TalkerIndex), payload));
    }
    // A monitor that has been answered, so it sees everything from here on.
    bool Watch(ControlConnection& connection, const std::string& request) {
        std::string why, answer;
        if (!connection.Connect(daemon.WorkDir(), "", &why)) return false;
        // A record that never comes fails the test instead of hanging it.
        timeval limit{60, 0};
        setsockopt(connection.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return connection.Request(request, &answer) &&
               (answer == "monitoring\n" || answer == "{\"monitoring\":true}\n");
    }
    std::string Stats() { return RunProgram({Tool("dvrcore-top"), "--dir", daemon.WorkDir(), "--json"}).out; }
    Daemon daemon;
    bool started = false;
};

// Lines of the monitor until one contains needle; all of them.
std::string LinesUntil(ControlConnection& connection, const std::string& needle, int limit = 1000) {
    std::string all, line;
    for (int i = 0; i < limit && connection.ReadLine(&line); ++i) {
        all += line + "\n";
        if (line.find(needle) != std::string::npos) break;
    }
    return all;
}

TEST(Monitor, SeesEventsLogMessagesPacketsAndRefusalsWithTheirFields) {
    WatchedCore core;
    ASSERT_TRUE(core.started);
    ControlConnection monitor;
    ASSERT_TRUE(core.Watch(monitor, "monitor --json"));

    core.Tell(1002, "hello");
    core.Tell(60, "a warning");
    core.Tell(1000, "echo me");
    core.Tell(1003, "");
    core.Tell(1002, "last");
    const std::string lines = LinesUntil(monitor, "\"text\":\"last\"");
    const struct {
        const char* what;
        const char* fields;
    } expected[] = {
        {"packet in", "\"type\":\"ipc-in\",\"index\":33,\"packetType\":1002,\"length\":21}"},
        {"event",
         "\"type\":\"event\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":1,\"class\":0,\"level\":0,"
         "\"length\":5,\"text\":\"hello\",\"deliveredCount\":1,\"deliveredTo\":[\"receiver\"]}"},
        {"log",
         "\"type\":\"log\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":64,\"class\":2,\"level\":60,"
         "\"length\":10,\"text\":\"a warning\"}"},
        {"packet out",
         "\"type\":\"ipc-out\",\"source\":\"0x00210000\",\"name\":\"talker\",\"index\":33,"
         "\"packetType\":1001,\"length\":23}"},
        {"refusal",
         "\"type\":\"refused\",\"source\":\"0x00000000\",\"name\":\"?\",\"kind\":0,\"class\":0,\"level\":0,"
         "\"length\":0,\"text\":\"\",\"reason\":\"bad record\",\"result\":1}"},
    };
    for (const auto& e : expected) EXPECT_NE(lines.find(e.fields), std::string::npos) << e.what << " in\n" << lines;
    EXPECT_NE(lines.find("{\"time\":\"20"), std::string::npos);
}

TEST(Monitor, ToolPrintsTextLinesAndFiltersBySourceTypeAndLevel) {
    WatchedCore core;
    ASSERT_TRUE(core.started);
    ProgramResult result;
    std::thread tool([&] {
        result = RunProgram({Tool("dvrcore-monitor"), "--dir", core.daemon.WorkDir(), "--source", "talker", "--type",
                             "log", "--level", "40", "--count", "2"});
    });
    ASSERT_TRUE(WaitUntil([&] { return core.Stats().find("\"monitors\":1") != std::string::npos; }, 30s));
    core.Tell(30, "too low");
    core.Tell(1002, "not a log");
    core.Tell(40, "first");
    core.Tell(100, "second");
    tool.join();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::regex expected(
        "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} log     0x00210000 talker kind=0x40 class=0x2 level=40 len=6 \"first\"\n"
        "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} log     0x00210000 talker kind=0x40 class=0x2 level=100 len=7 "
        "\"second\"\n");
    EXPECT_TRUE(std::regex_match(result.out, expected)) << result.out;

    const ProgramResult bad = RunProgram({Tool("dvrcore-monitor"), "--dir", core.daemon.WorkDir(), "--type", "bogus"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: unknown record type bogus\n");
}

TEST(Monitor, AMonitorThatStopsReadingDoesNotHoldDispatchAndHearsWhatItDropped) {
    WatchedCore core;
    ASSERT_TRUE(core.started);
    ControlConnection stalled;
    ASSERT_TRUE(core.Watch(stalled, "monitor source=talker type=event"));
    // Far more records than the socket's buffers and the monitor's ring hold together.
    core.Tell(1004, "100000");
    ASSERT_TRUE(WaitForProbeLog(core.daemon, "talker", "raised 100000", 60s));
    // Every event reaches its receiver while the monitor reads nothing.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(core.daemon.ProbeLog("receiver"), "write kind=0x1 ") == 100000; }, 60s))
        << CountOf(core.daemon.ProbeLog("receiver"), "write kind=0x1 ");
    // Reading again, it gets what its buffers held and, for the rest, how much did not fit: each
    // of the 100000 is either seen or counted as dropped.
    uint64_t seen = 0, dropped = 0;
    std::string line;
    while (seen + dropped < 100000 && stalled.ReadLine(&line)) {
        if (line.compare(0, 11, "-- dropped ") == 0) {
            dropped += std::stoull(line.substr(11));
        } else if (line.find(" len=8 ") != std::string::npos) {
            ++seen;
        }
    }
    EXPECT_EQ(seen + dropped, 100000u);
    EXPECT_GT(dropped, 0u);
    // And from then on it sees what comes, as any monitor that keeps up.
    core.Tell(1002, "after the flood");
    EXPECT_NE(LinesUntil(stalled, "\"after the flood\" -> receiver").find("\"after the flood\" -> receiver"),
              std::string::npos);
}

TEST(Statistics, CountDeliveriesAndNameASlowPlugin) {
    WatchedCore core("id=0x220000\nmask0=0\nwrite=1\nwrite_block=1\n");
    ASSERT_TRUE(core.started);
    core.Tell(1002, "slow one");
    ASSERT_TRUE(WaitForProbeLog(core.daemon, "receiver", "write kind=0x1 "));
    // The call must outlast the one-second threshold; sleeping here is what makes it slow.
    std::this_thread::sleep_for(1200ms);
    core.daemon.WriteFile("receiver.go", "");
    EXPECT_TRUE(core.daemon.WaitForOutput("plugin receiver.so write took 1"));
    core.Tell(1004, "10");
    ASSERT_TRUE(WaitUntil([&] { return CountOf(core.daemon.ProbeLog("receiver"), "write kind=0x1 ") == 11; }, 30s));

    const std::string stats = core.Stats();
    EXPECT_NE(stats.find("{\"id\":\"0x00220000\",\"name\":\"receiver\",\"writes\":"), std::string::npos) << stats;
    // Sorted by time spent: the slow receiver comes first.
    EXPECT_LT(stats.find("\"name\":\"receiver\""), stats.find("\"name\":\"talker\"")) << stats;
    EXPECT_NE(stats.find("\"name\":\"talker\",\"writes\":0,\"writeFailures\":0,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"raised\":11,\"refused\":0,\"held\":0}"), std::string::npos) << stats;

    const ProgramResult text = RunProgram({Tool("dvrcore-top"), "--dir", core.daemon.WorkDir(), "--once"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("\nNAME "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nreceiver         0x00220000 "), std::string::npos) << text.out;
}

TEST(Statistics, ASlowWriteThatWasNotTimedIsStillNamedOnceAndCountedInTheMaximum) {
    // Writes are timed one in sixteen from the first, so the 20th is one the watchdog must catch.
    WatchedCore core("id=0x220000\nmask0=0\nwrite=1\nwrite_sleep_at=20\nwrite_sleep_ms=1200\n");
    ASSERT_TRUE(core.started);
    core.Tell(1004, "40");
    ASSERT_TRUE(WaitUntil([&] { return CountOf(core.daemon.ProbeLog("receiver"), "write kind=0x1 ") == 40; }, 30s));
    ASSERT_TRUE(core.daemon.WaitForOutput("plugin receiver.so write took 1", 30s)) << core.daemon.Output();

    const std::string stats = core.Stats();
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(stats, figures,
                                  std::regex("\"name\":\"receiver\",\"writes\":40,\"writeFailures\":0,"
                                             "\"writeMs\":([0-9.]+),\"writeMaxMs\":([0-9.]+),")))
        << stats;
    const double totalMs = std::stod(figures[1]), maxMs = std::stod(figures[2]);
    std::smatch message;
    const std::string output = core.daemon.Output();
    ASSERT_TRUE(std::regex_search(output, message, std::regex("plugin receiver\\.so write took ([0-9]+) ms")));
    // The maximum is the time the message gave, and the total holds it.
    EXPECT_NEAR(maxMs, std::stod(message[1]), 1.0) << stats;
    EXPECT_GE(totalMs, maxMs) << stats;

    core.daemon.Signal(SIGTERM);
    ASSERT_EQ(core.daemon.WaitExit(), 0);
    EXPECT_EQ(CountOf(core.daemon.Output(), " write took "), 1u) << core.daemon.Output();
}

TEST(Statistics, AWaitForEventsIsCountedToNoPlugin) {
    WatchedCore core;
    ASSERT_TRUE(core.started);
    core.Tell(1002, "before the wait");
    const auto received = [&](size_t count) {
        return WaitUntil([&] { return CountOf(core.daemon.ProbeLog("receiver"), "write kind=0x1 ") == count; }, 30s);
    };
    ASSERT_TRUE(received(1));
    // The stimulus is the idle time itself: longer than the slow threshold, and a loaded machine
    // only makes it longer, so a plain pause cannot make this test fail.
    std::this_thread::sleep_for(1500ms);
    core.Tell(1002, "after the wait");
    ASSERT_TRUE(received(2));
    core.daemon.Signal(SIGTERM);
    ASSERT_EQ(core.daemon.WaitExit(), 0);
    EXPECT_EQ(core.daemon.Output().find(" write took "), std::string::npos) << core.daemon.Output();
}

}  // namespace
