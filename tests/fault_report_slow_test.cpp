// The fatal-signal handler never waits for what another thread holds: a plugin's thread faults
// while others are inside the allocator, the core's event intake and its log path (console and
// standard-error lines under their locks), 200 times; every run must end by the signal with the
// whole report written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "core/fault_report.h"
#include "harness/daemon.h"
#include "tests/plugins/faulter_modes.h"

namespace {

// The faulter in mode, with the operator's standard-error lines.
void StartFaulter(Daemon& daemon, int mode) {
    daemon.AddPlugin("faulter");
    daemon.WriteFile("faulter.conf", "mode=" + std::to_string(mode) + "\n");
    Daemon::Options options;
    options.env = {"DVRCORE_LOG_STDERR=1"};
    daemon.Start(options);
}

TEST(FaultReportSlowTest, FaultAmidBusyThreadsIsReportedEveryTime) {
    if (!FaultReportBuilt())
        GTEST_SKIP() << "sanitizer build: the sanitizer's own handler reports fatal signals, the core installs none";
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    for (int run = 0; run < 200; ++run) {
        Daemon daemon;
        StartFaulter(daemon, FaulterBusyFault);
        ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(120)), 128 + SIGSEGV) << "run " << run;
        const std::string report = daemon.ReadFile(FaultReportFile);
        const std::string summary =
            "dvrcore ended by signal 11 (SIGSEGV) in plugin faulter.so on a thread the core did not make\n";
        ASSERT_EQ(report.compare(0, summary.size(), summary), 0) << "run " << run << "\n" << report;
        // The whole report, frames included.
        ASSERT_NE(report.find("\nframe: "), std::string::npos) << "run " << run << "\n" << report;
        ASSERT_EQ(report.back(), '\n') << "run " << run;
    }
}

// A minute into a Write that does not return, the core says so once more, at level 100.
TEST(CallWatchSlowTest, WriteStillRunningAfterAMinuteIsNamedAgainAtLevel100) {
    Daemon daemon;
    StartFaulter(daemon, FaulterWriteHang);
    const std::string call = "plugin faulter.so has been in Write for ";
    const std::string event = " (event from faulter.so, kind 0x1)";
    EXPECT_TRUE(daemon.WaitForErrors("core " + call + "5 s" + event, std::chrono::seconds(90))) << daemon.Errors();
    EXPECT_TRUE(daemon.WaitForErrors("core " + call + "60 s" + event, std::chrono::seconds(150))) << daemon.Errors();
    // Level 50, then level 100, by their standard-error priorities.
    const std::string errors = daemon.Errors();
    const size_t notice = errors.find(call + "5 s"), alarm = errors.find(call + "60 s");
    ASSERT_NE(notice, std::string::npos);
    ASSERT_NE(alarm, std::string::npos);
    EXPECT_EQ(errors.compare(errors.rfind('\n', notice) + 1, 3, "<4>"), 0) << errors;
    EXPECT_EQ(errors.compare(errors.rfind('\n', alarm) + 1, 3, "<2>"), 0) << errors;
    daemon.WriteFile("faulter.release", "");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
}

}  // namespace
