// Stop signals against the real binary at its edges: a plugin's forked helper, a plugin's blocking
// call on the main thread, signals at every moment of the stop and after it, and signals that come
// before the core can take them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/probe_sequence.h"

namespace {

const unsigned long long StopBits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGQUIT - 1));

// A hex mask field ("SigPnd:", "ShdPnd:") of the core's main thread; all ones when unreadable.
unsigned long long MaskField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size(), field) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
    return ~0ULL;
}

// Polls until check() holds; false after 30 s.
template <typename Check>
bool WaitUntil(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every stop signal sent to the core has been delivered: none waits in its pending sets, or one
// has ended the process.
bool StopSignalsDelivered(Daemon& daemon) {
    const pid_t pid = daemon.Pid();
    return WaitUntil([&daemon, pid] {
        return ((MaskField(pid, "SigPnd:") | MaskField(pid, "ShdPnd:")) & StopBits) == 0 || !daemon.Running();
    });
}

// The core's main thread sits in a read system call.
bool MainThreadInRead(pid_t pid) {
    return WaitUntil([pid] {
        std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
        std::string number;
        return file >> number && number == "0";
    });
}

// The inodes listed as ",a,b" after prefix in the forker's log, up to the next space or line end.
std::set<std::string> InodesIn(const std::string& log, const std::string& prefix) {
    std::set<std::string> inodes;
    const size_t at = log.find(prefix);
    if (at == std::string::npos) return inodes;
    const size_t end = log.find_first_of(" \n", at + prefix.size());
    std::stringstream list(log.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size()));
    for (std::string inode; std::getline(list, inode, ',');)
        if (!inode.empty()) inodes.insert(inode);
    return inodes;
}

TEST(SignalEdges, PluginsForkedHelperEndsBySigtermAndTheCoreRunsOn) {
    struct Case {
        const char* name;
        const char* conf;
    };
    const std::vector<Case> cases = {
        {"forked on the main thread", ""},
        {"forked on the worker thread the core started", "in_worker=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        daemon.AddPlugin("forker");
        daemon.WriteFile("forker.conf", c.conf);
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = daemon.ProbeLog("forker");
            return log.find("helper ended") != std::string::npos || log.find("helper exited") != std::string::npos ||
                   log.find("helper survived") != std::string::npos;
        })) << daemon.ProbeLog("forker");
        const std::string log = daemon.ProbeLog("forker");
        // Default actions and nothing blocked. Of the pipes the core held both before the fork
        // and after it, the helper holds all but one: the signal set's notification pipe (both
        // ends share its inode). A pipe some library makes and closes meanwhile on another thread
        // may come or go between the two looks, so it counts for neither.
        EXPECT_NE(log.find("helper INT=default TERM=default QUIT=default pipes="), std::string::npos) << log;
        const std::set<std::string> before = InodesIn(log, "inodes before="), after = InodesIn(log, "after="),
                                    inherited = InodesIn(log, " inodes=");
        std::set<std::string> held, notInherited;
        std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                              std::inserter(held, held.begin()));
        std::set_difference(held.begin(), held.end(), inherited.begin(), inherited.end(),
                            std::inserter(notInherited, notInherited.begin()));
        EXPECT_EQ(notInherited.size(), 1u) << log;
        EXPECT_NE(log.find("helper ended by signal 15\n"), std::string::npos) << log;
        // The helper's signal reached only the helper.
        EXPECT_TRUE(daemon.Running());
        EXPECT_EQ(daemon.Output().find("stopping core version"), std::string::npos) << daemon.Output();
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(), 0);
        EXPECT_EQ(CountOf(daemon.Output(), "stopping core version"), 1u);
    }
}

TEST(SignalEdges, StopSignalsDuringAPluginsBlockingReadDoNotBreakIt) {
    Daemon daemon;
    daemon.AddPlugin("close_reader");
    const std::string fifo = daemon.WorkDir() + "/close_reader.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    // The plugin holds the reading end since its Load, so this does not wait.
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(WaitForProbeLog(daemon, "close_reader", "close reading\n", std::chrono::seconds(30)));
    ASSERT_TRUE(MainThreadInRead(daemon.Pid()));
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGTERM}) daemon.Signal(signalNumber);
    ASSERT_TRUE(StopSignalsDelivered(daemon));
    ASSERT_EQ(write(writer, "done", 4), 4);
    close(writer);

    EXPECT_EQ(daemon.WaitExit(), 0);
    const std::string log = daemon.ProbeLog("close_reader");
    EXPECT_NE(log.find("close read 4\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

TEST(SignalEdges, StopSignalsAfterStartReturnedEndTheCoreWithStatusZero) {
    Daemon daemon;
    // Its code stays mapped, so its static destructor holds the process after main has returned.
    daemon.AddPlugin("exit_waiter");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(WaitForProbeLog(daemon, "exit_waiter", "exiting\n", std::chrono::seconds(30)));
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT, SIGTERM}) daemon.Signal(signalNumber);
    ASSERT_TRUE(StopSignalsDelivered(daemon));
    daemon.WriteFile("exit_waiter.go", "");
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(40)), 0);
}

// The core started by tests/helpers/exec_with with stop signals blocked, or blocked and already
// pending, as a parent may leave them.
TEST(SignalEdges, StopSignalsThatCameBeforeTheCoreCouldTakeThemAreActedOn) {
    struct Case {
        const char* name;
        std::vector<std::string> start;
        bool sendAfterStart;
    };
    const std::vector<Case> cases = {
        {"SIGTERM pending at exec", {"--pending", std::to_string(SIGTERM)}, false},
        {"SIGINT pending at exec", {"--pending", std::to_string(SIGINT)}, false},
        {"SIGQUIT pending at exec", {"--pending", std::to_string(SIGQUIT)}, false},
        {"all blocked by the parent, SIGTERM later",
         {"--block", std::to_string(SIGINT), "--block", std::to_string(SIGTERM), "--block", std::to_string(SIGQUIT)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        Daemon::Options options;
        options.launcher = {TestHelperPath("exec_with")};
        options.launcher.insert(options.launcher.end(), c.start.begin(), c.start.end());
        options.launcher.push_back("--");
        daemon.Start(options);
        if (c.sendAfterStart) {
            ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
            daemon.Signal(SIGTERM);
        }
        EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output();
        const std::string out = daemon.Output();
        EXPECT_NE(out.find("successfully started core version"), std::string::npos) << out;
        EXPECT_NE(out.find("stopping core version"), std::string::npos) << out;
    }
}

// A stop signal in the core's first steps, while it reads its documents, long before its signal
// set exists: sent as soon as the core opens product.xml, with a long core.xml still to read.
TEST(SignalEdges, StopSignalWhileTheCoreReadsItsDocumentsIsActedOnOnceItCanBe) {
    Daemon daemon;
    daemon.WriteFile("product.xml", "<?xml version=\"1.0\"?>\n<Configuration/>\n");
    std::string core = "<?xml version=\"1.0\"?>\n<Core>\n<Modules>\n<Module>\n";
    for (int i = 0; i < 100000; ++i) core += "<Plugin ID=\"0\" LogLevel=\"-1\"/>\n";
    core += "</Module>\n</Modules>\n</Core>\n";
    daemon.WriteFile("core.xml", core);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (daemon.WorkDir() + "/product.xml").c_str(), IN_OPEN), 0);

    daemon.Start();
    pollfd opened{watch, POLLIN, 0};
    const int ready = poll(&opened, 1, 30000);
    close(watch);
    ASSERT_EQ(ready, 1);
    daemon.Signal(SIGTERM);

    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0);
    const std::string out = daemon.Output();
    EXPECT_NE(out.find("successfully started core version"), std::string::npos) << out;
    EXPECT_NE(out.find("stopping core version"), std::string::npos) << out;
}

}  // namespace
