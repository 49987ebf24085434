// The entry point and the run sequence of the real binary, without plugins or supervisor.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/supervisor_packets.h"

namespace {

struct CommandLineCase {
    std::vector<std::string> args;
    bool help;
};

const std::string HelpFirstLine = "core version 20.03.8.0\n";

TEST(CommandLine, HelpIsPrintedOnlyForAnEarlyDashH) {
    const std::vector<CommandLineCase> cases = {
        {{"-h"}, true},      {{"-help"}, true}, {{"-x", "-h"}, true}, {{"-hz", "7"}, true},
        {{"--help"}, false}, {{}, false},       {{"5", "-h"}, false}, {{"-"}, false},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        Daemon::Options options;
        options.args = c.args;
        options.argsReplace = true;
        daemon.Start(options);
        std::string label;
        for (auto& a : c.args) label += a + " ";
        if (c.help) {
            EXPECT_EQ(daemon.WaitExit(), 0) << label;
            EXPECT_EQ(daemon.Errors(), HelpFirstLine + "Usage: " + daemon.BinDir() + "/dvrcore <pipe>\n") << label;
        } else {
            EXPECT_FALSE(daemon.WaitForErrors("Usage:", std::chrono::milliseconds(300))) << label;
            // "5" names a descriptor that is no socket; the rest start without a supervisor.
            if (c.args.size() == 2 && c.args[0] == "5") {
                EXPECT_EQ(daemon.WaitExit(), 2) << label;
                EXPECT_EQ(daemon.Errors(), "failed to initialize core\n") << label;
            } else {
                EXPECT_TRUE(daemon.WaitStarted()) << label << daemon.Output();
                daemon.Signal(SIGTERM);
                EXPECT_EQ(daemon.WaitExit(), 0) << label;
            }
        }
    }
}

TEST(CommandLine, StrangeArgumentsNeverCrashTheEntryPoint) {
    const std::vector<std::vector<std::string>> cases = {
        {std::string(100000, 'x')}, {"-" + std::string(50000, 'y')}, {"99999999999999999999"}, {""}, {"\xff\xfe"},
    };
    for (const auto& args : cases) {
        Daemon daemon;
        Daemon::Options options;
        options.args = args;
        options.argsReplace = true;
        daemon.Start(options);
        // Either it runs (descriptor -1, or 0 for text without digits) or it refuses the descriptor.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (daemon.Running() && !daemon.WaitStarted(std::chrono::milliseconds(20)) &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (daemon.WaitForOutput("corvantd ipc pipe disconnected", std::chrono::milliseconds(200))) {
            // Descriptor 0 is adopted unchecked and lost at the first receive; the minute's pause
            // that follows outlasts any signal, so only a crash would end the process now.
            EXPECT_TRUE(daemon.Running());
            continue;
        }
        daemon.Signal(SIGTERM);
        const int status = daemon.WaitExit();
        EXPECT_TRUE(status == 0 || status == 2) << status;
    }
}

TEST(RunSequence, EachStopSignalEndsTheCoreWithStatusZeroAndNoPause) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        Daemon daemon;
        const auto launched = std::chrono::steady_clock::now();
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
        // Without a supervisor there is no identity to wait for.
        EXPECT_LT(std::chrono::steady_clock::now() - launched, std::chrono::seconds(5));
        const auto before = std::chrono::steady_clock::now();
        daemon.Signal(signalNumber);
        EXPECT_EQ(daemon.WaitExit(), 0) << signalNumber;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_NE(daemon.Output().find("stopping core version 20.03.8.0..."), std::string::npos);
    }
}

// The blocked-signal mask of one thread of a process, from its status file.
unsigned long long BlockedSignals(pid_t pid, const std::string& tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0) return std::stoull(line.substr(7), nullptr, 16);
    return ~0ULL;
}

TEST(RunSequence, StopSignalsReachOnlyTheIoThread) {
    Daemon daemon;
    // A worker and a start-up reader: threads the core starts for a plugin, beside its I/O thread.
    daemon.AddProbe("w", "id=0x20000\nworker=1\nreader=1\n");
    // And a thread a plugin starts itself, in its Open on the main thread.
    daemon.AddPlugin("late_events");
    daemon.WriteFile("late_events.conf", "storm=1\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((daemon.ProbeLog("w").find("worker start") == std::string::npos ||
            daemon.ProbeLog("w").find("reader start") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(daemon.ProbeLog("w").find("reader start"), std::string::npos) << daemon.ProbeLog("w");
    ASSERT_NE(daemon.ProbeLog("w").find("worker start"), std::string::npos) << daemon.ProbeLog("w");
    ASSERT_TRUE(WaitForProbeLog(daemon, "late_events", "storm running", std::chrono::seconds(30)))
        << daemon.ProbeLog("late_events");

    const unsigned long long stops = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGQUIT - 1));
    const std::string main = std::to_string(daemon.Pid());
    // The I/O thread cannot be told apart from outside: exactly one thread, never main, takes them.
    // It unblocks them as it begins, which on a loaded machine may come after the start line.
    const auto takersNow = [&] {
        size_t count = 0;
        for (const auto& entry : boost::filesystem::directory_iterator("/proc/" + main + "/task"))
            if ((BlockedSignals(daemon.Pid(), entry.path().filename().string()) & stops) == 0) ++count;
        return count;
    };
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (takersNow() == 0 && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t takers = 0;
    size_t others = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/" + main + "/task")) {
        const std::string tid = entry.path().filename().string();
        const unsigned long long blocked = BlockedSignals(daemon.Pid(), tid);
        if (tid == main) {
            EXPECT_EQ(blocked & stops, stops) << "main thread can take a stop signal";
        } else if ((blocked & stops) == 0) {
            ++takers;
        } else {
            EXPECT_EQ(blocked & stops, stops) << "thread " << tid << " takes only some stop signals";
            ++others;
        }
    }
    EXPECT_EQ(takers, 1u) << "threads taking the stop signals beside the I/O thread";
    EXPECT_GE(others, 3u) << "worker, reader and the plugin's own thread";
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(RunSequence, SecondSignalDuringStopDoesNotKill) {
    Daemon daemon;
    // A slow close holds the core in its stop while the later signals arrive; without it the
    // stop may be over before the test sends them.
    daemon.AddProbe("slow", "id=0x20000\nclose_delay_ms=1000\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted());
    daemon.Signal(SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (daemon.ProbeLog("slow").find("close") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon.Signal(SIGINT);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

long ProcessTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST(RunSequence, IdleCoreDoesNotBusyWait) {
    Daemon daemon;
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted());
    const long before = ProcessTicks(daemon.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = ProcessTicks(daemon.Pid()) - before;
    // A busy loop would burn about 200 ticks in 2 s; ten ticks a second of monitor work is far less.
    EXPECT_LT(used, 40) << used;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace

namespace {

TEST(EntryPoint, UnresolvableExecutablePathEndsWithStatusOne) {
    Daemon daemon;
    Daemon::Options options;
    options.execDeleted = true;  // /proc/self/exe then names a file that no longer exists
    daemon.Start(options);
    EXPECT_EQ(daemon.WaitExit(), 1);
    EXPECT_EQ(daemon.Errors(), "failed to find canonical path\n");
}

TEST(RunSequence, StopSignalDuringLoadingStillOpensStartsAndStops) {
    Daemon daemon;
    daemon.AddProbe("slow", "id=0x20000\nload_sleep_ms=1500\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitForOutput("Core: Loaded plugin: slow.so"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    const std::string out = daemon.Output();
    EXPECT_NE(out.find("successfully started core version"), std::string::npos) << out;
    EXPECT_NE(out.find("stopping core version"), std::string::npos) << out;
    // The status document the core raises as it starts may reach the plugin before its close.
    const std::string log = daemon.ProbeLog("slow");
    std::istringstream lines(log);
    std::string line, calls;
    while (std::getline(lines, line))
        if (line == "load" || line == "open" || line == "close" || line == "unload") calls += line + "\n";
    EXPECT_EQ(calls, "load\nopen\nclose\nunload\n") << log;
}

}  // namespace

namespace {

TEST(CommandLine, TextWithoutDigitsNamesDescriptorZero) {
    Daemon daemon;
    Daemon::Options options;
    options.supervisor = true;
    options.supervisorOnStdin = true;  // the socket is the core's descriptor 0
    options.args = {"abc"};
    options.argsReplace = true;
    const auto launched = std::chrono::steady_clock::now();
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0,
                                                             std::string("sup\0"
                                                                         "1.0\0x",
                                                                         9))));
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
    // The identity arrived on descriptor 0, so the start did not sit out the 10 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - launched, std::chrono::seconds(8));
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
