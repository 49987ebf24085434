// The fatal-signal report of the real binary: tests/plugins/faulter.so faults in each of the places
// a plugin's code runs; the core must die by the same signal, leave a report naming the plugin (or
// itself), the thread's role and the call, with a frame that addr2line turns into the faulting
// line; and the next start must log the report's summary and keep the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/fault_report.h"
#include "harness/daemon.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"
#include "tests/plugins/faulter_modes.h"

namespace {

// The line of a test plugin's source that holds marker.
int LineOf(const std::string& marker, const std::string& source = "faulter.cpp") {
    std::ifstream file(std::string(DVR_SOURCE_DIR) + "/tests/plugins/" + source);
    std::string line;
    for (int number = 1; std::getline(file, line); ++number)
        if (line.find(marker) != std::string::npos) return number;
    return -1;
}

// The value of "name: value" in a report, empty when absent.
std::string Field(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
    return "";
}

// "OFFSET FILE" of a frame field, through addr2line: "faulter.cpp:LINE".
std::string SourceLineOf(const std::string& frame) {
    const size_t space = frame.find(' ');
    if (space == std::string::npos) return "(no frame)";
    // binutils' addr2line, as an operator runs it on the report.
    const ProgramResult result =
        RunProgram({"/usr/bin/addr2line", "-e", frame.substr(space + 1), frame.substr(0, space)});
    std::string line = result.out.substr(0, result.out.find_first_of(" \n"));
    const size_t slash = line.rfind('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

class FaultReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FaultReportBuilt())
            GTEST_SKIP() << "sanitizer build: the sanitizer's own handler reports fatal signals, the core installs none";
        // No core files from the faults these tests cause.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

struct FaultCase {
    const char* name;
    const char* plugin;  // built under tests/plugins; its source is <plugin>.cpp, or .c
    int mode;
    int signal;
    bool stop;           // reached only once the core is asked to stop
    bool packet;         // reached by a packet from the supervisor
    const char* in;      // what the summary says ran
    const char* during;  // the call, "" for none
    const char* on;      // the thread's role
    const char* marker;  // the faulting line of the plugin's source, null for the core's own fault
};

const FaultCase FaultCases[] = {
    {"NullInWrite", "faulter", FaulterWriteNull, SIGSEGV, false, false, "in plugin faulter.so",
     " during Write of an event from faulter.so (0x510000), kind 0x1, class 0x1, length 4", " on the dispatch loop",
     "fault: write-null"},
    {"NullInOpen", "faulter", FaulterOpenNull, SIGSEGV, false, false, "in plugin faulter.so", " during Open", " on the main thread",
     "fault: open-null"},
    {"NullOnWorker", "faulter", FaulterWorkerNull, SIGSEGV, false, false, "in plugin faulter.so", " during IOCTL 1",
     " on the worker of plugin faulter.so", "fault: worker-null"},
    {"NullOnRequestReader", "faulter", FaulterReaderNull, SIGSEGV, false, false, "in plugin faulter.so", " during Read with key 0x5eed",
     " on the reader of plugin faulter.so for key 0x5eed", "fault: reader-null"},
    {"NullOnPluginsOwnThread", "faulter", FaulterOwnThread, SIGSEGV, false, false, "in plugin faulter.so", "",
     " on a thread the core did not make", "fault: own-thread"},
    {"AbortInClose", "faulter", FaulterCloseAbort, SIGABRT, true, false, "in plugin faulter.so", " during Close", " on the main thread",
     "fault: close-abort"},
    {"DivisionByZeroInIoctl", "faulter", FaulterIoctlDivide, SIGFPE, false, false, "in plugin faulter.so",
     " during IOCTL 2 of an event from the core", " on the dispatch loop", "fault: divide"},
    {"StackOverflowInWrite", "faulter", FaulterRecurse, SIGSEGV, false, false, "in plugin faulter.so",
     " during Write of an event from faulter.so (0x510000)", " on the dispatch loop", "fault: recurse"},
    {"NullInSupervisorPacketIoctl", "faulter", FaulterIpcNull, SIGSEGV, false, true, "in plugin faulter.so",
     " during IOCTL 4", " on the I/O thread", "fault: ipc-null"},
    {"NullInLoad", "crash_in_load", FaulterQuiet, SIGSEGV, false, false, "in plugin crash_in_load.so", " during Load",
     " on the main thread", "*nowhere = 1;"},
    {"FaultInTheCore", "faulter", FaulterCoreFault, SIGSEGV, false, false, "in the core (called from plugin faulter.so)",
     " during Open of plugin faulter.so", " on the main thread", nullptr},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultCaseTest : public FaultReportTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultCaseTest, ReportNamesPluginRoleCallAndLineThenNextStartSummarisesIt) {
    const FaultCase& c = GetParam();
    std::string report;
    // Kept to the end: addr2line reads the plugin copy in its directory.
    Daemon daemon;
    const std::string file = std::string(c.plugin) + ".so";
    const std::string source = std::string(c.plugin) + (std::string(c.plugin) == "faulter" ? ".cpp" : ".c");
    {
        daemon.AddPlugin(c.plugin);
        daemon.WriteFile("faulter.conf", "mode=" + std::to_string(c.mode) + "\n");
        Daemon::Options options;
        options.env = {"DVRCORE_LOG_STDERR=1"};
        options.supervisor = c.packet;
        daemon.Start(options);
        if (c.packet) {
            SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0, ForegroundIdentity()));
            ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
            SendMessage(daemon.SupervisorFd(), IpcPacket(3, TargetOfIndex(0x51), "ping"));
        }
        if (c.stop) {
            ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
            daemon.Signal(SIGTERM);
        }
        ASSERT_EQ(daemon.WaitExit(), 128 + c.signal) << daemon.Output() << daemon.Errors();
        report = daemon.ReadFile(FaultReportFile);
        // The same report on standard error, each line as a critical operator line.
        EXPECT_TRUE(daemon.WaitForErrors("<2>dvrcore ended by signal")) << daemon.Errors();
    }
    const std::string summary = report.substr(0, report.find('\n'));
    const std::string name = c.signal == SIGSEGV ? "SIGSEGV" : c.signal == SIGABRT ? "SIGABRT" : "SIGFPE";
    const std::string expected = "dvrcore ended by signal " + std::to_string(c.signal) + " (" + name + ") " + c.in;
    EXPECT_EQ(summary.compare(0, expected.size(), expected), 0) << summary;
    EXPECT_NE(summary.find(c.during), std::string::npos) << summary;
    EXPECT_NE(summary.find(c.on), std::string::npos) << summary;
    EXPECT_EQ(Field(report, "signal"), std::to_string(c.signal) + " " + name) << report;
    EXPECT_EQ(Field(report, "role"), std::string(c.on).substr(4)) << report;
    const std::string during = c.during;
    EXPECT_EQ(Field(report, "call"), during.empty() ? "none" : during.substr(8, during.find(' ', 8) - 8)) << report;
    if (c.signal == SIGSEGV && c.mode != FaulterRecurse) {
        EXPECT_EQ(Field(report, "address").substr(0, 3), c.mode == FaulterCoreFault ? "0x1" : "0x0") << report;
    }

    if (c.marker) {
        EXPECT_EQ(Field(report, "plugin"), file) << report;
        const std::string line = SourceLineOf(Field(report, "plugin-frame"));
        if (c.mode == FaulterRecurse) {
            // The overflow faults in whichever store of Recurse meets the guard page.
            const int first = LineOf("int Recurse(int depth)");
            const std::string file = line.substr(0, line.find(':'));
            const int number = std::atoi(line.substr(line.find(':') + 1).c_str());
            EXPECT_EQ(file, "faulter.cpp") << line;
            EXPECT_GE(number, first) << line;
            EXPECT_LE(number, first + 5) << line;
        } else {
            EXPECT_EQ(line, source + ":" + std::to_string(LineOf(c.marker, source))) << report;
        }
    } else {
        EXPECT_EQ(Field(report, "in"), "core") << report;
        EXPECT_EQ(Field(report, "called-from-plugin"), "faulter.so") << report;
        EXPECT_EQ(Field(report, "plugin"), "") << report;
        // The top frame is the core's own code, which addr2line finds in the core's sources.
        const std::string top = Field(report, "frame");
        EXPECT_NE(top.find("/dvrcore"), std::string::npos) << report;
        const std::string line = SourceLineOf(top);
        EXPECT_TRUE(std::regex_match(line, std::regex(R"([a-z_]+\.(cpp|h):[0-9]+)"))) << line;
        EXPECT_EQ(line.find("faulter"), std::string::npos) << line;
    }

    // The next start: one level-100 line, the report kept under its second name, a normal run.
    Daemon next;
    next.AddPlugin("faulter");
    next.WriteFile(FaultReportFile, report);
    next.Start();
    const std::string line = "the previous run " + summary.substr(std::string("dvrcore ").size()) +
                             " (report kept as " + PreviousFaultReportFile + ")";
    EXPECT_TRUE(next.WaitForOutput(line)) << next.Output();
    ASSERT_TRUE(next.WaitStarted()) << next.Output();
    EXPECT_EQ(next.ReadFile(PreviousFaultReportFile), report);
    const ProgramResult status =
        RunProgram({std::string(DVR_BINARY_DIR) + "/dvrcore-ctl", "--dir", next.WorkDir(), "status"});
    EXPECT_NE(status.out.find("previous run: " + summary.substr(std::string("dvrcore ").size())), std::string::npos)
        << status.out << status.err;
    // A fleet's metrics carry the same crash, labelled from the report's own fields.
    const std::string signalField = Field(report, "signal");
    const std::string whose = Field(report, "in") == "plugin" ? Field(report, "plugin") : Field(report, "in");
    const ProgramResult metrics =
        RunProgram({std::string(DVR_BINARY_DIR) + "/dvrcore-ctl", "--dir", next.WorkDir(), "metrics"});
    EXPECT_NE(metrics.out.find("dvrcore_previous_run_crashed{signal=\"" +
                               signalField.substr(signalField.find(' ') + 1) + "\",plugin=\"" + whose +
                               "\",call=\"" + Field(report, "call") + "\"} 1\n"),
              std::string::npos)
        << metrics.out << metrics.err;
    next.Signal(SIGTERM);
    EXPECT_EQ(next.WaitExit(), 0) << next.Output();
    // A run that ends without a fault leaves no report behind.
    EXPECT_FALSE(next.FileExists(FaultReportFile));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCaseTest, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

#if defined(__x86_64__)
// The unwinder faults on a stack the plugin broke: the report holds what was known before it
// unwound, and the process still ends by the first signal.
TEST_F(FaultReportTest, FaultInsideTheHandlerEndsByTheFirstSignal) {
    Daemon daemon;
    daemon.AddPlugin("faulter");
    daemon.WriteFile("faulter.conf", "mode=" + std::to_string(FaulterBrokenStack) + "\n");
    daemon.Start();
    ASSERT_EQ(daemon.WaitExit(), 128 + SIGILL) << daemon.Output();
    const std::string report = daemon.ReadFile(FaultReportFile);
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "dvrcore ended by signal 4 (SIGILL) in plugin faulter.so during Write of an event from faulter.so "
              "(0x510000), kind 0x1, class 0x1, length 4 on the dispatch loop")
        << report;
    EXPECT_NE(report.find("\nframes: the faulting instruction only\n"), std::string::npos) << report;
    EXPECT_EQ(SourceLineOf(Field(report, "plugin-frame")), "faulter.cpp:" + std::to_string(LineOf("fault: broken-stack")));
}
#endif

// A child a plugin forks without exec is not the core: its fault ends it alone and writes nothing.
TEST_F(FaultReportTest, FaultInAForkedChildLeavesTheCoreAndItsReportAlone) {
    Daemon daemon;
    daemon.AddPlugin("faulter");
    daemon.WriteFile("faulter.conf", "mode=" + std::to_string(FaulterForkedChild) + "\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    EXPECT_EQ(daemon.ReadFile("faulter.log").substr(0, 9), "child 11\n");
    EXPECT_EQ(daemon.ReadFile(FaultReportFile), "");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    EXPECT_FALSE(daemon.FileExists(FaultReportFile));
}

// A report file that is not a regular file, or a link, is neither read nor written through.
TEST_F(FaultReportTest, ReportFileThatIsALinkIsNotFollowed) {
    Daemon daemon;
    daemon.AddPlugin("faulter");
    daemon.WriteFile("faulter.conf", "mode=" + std::to_string(FaulterWriteNull) + "\n");
    daemon.WriteFile("target.txt", "dvrcore ended by nothing at all\n");
    ASSERT_EQ(symlink("target.txt", (daemon.WorkDir() + "/" + FaultReportFile).c_str()), 0);
    daemon.Start();
    EXPECT_EQ(daemon.WaitExit(), 128 + SIGSEGV);
    EXPECT_EQ(daemon.ReadFile("target.txt"), "dvrcore ended by nothing at all\n");
    EXPECT_EQ(daemon.Output().find("the previous run"), std::string::npos) << daemon.Output();
    EXPECT_NE(daemon.Output().find("fault report file dvrcore-crash.txt not made"), std::string::npos)
        << daemon.Output();
}

// A previous report with bytes that are not text is summarised with them replaced.
TEST_F(FaultReportTest, PreviousReportIsLoggedAsPrintableText) {
    Daemon daemon;
    daemon.WriteFile(FaultReportFile, std::string("dvrcore ended by \x1b[31mred\x01 text\nsignal: 11\n"));
    daemon.Start();
    EXPECT_TRUE(daemon.WaitForOutput("the previous run ended by ?[31mred? text (report kept as")) << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
