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

TEST(FaultReportSlowTest, FaultAmidBusyThreadsIsReportedEveryTime) {
    if (!FaultReportBuilt())
        GTEST_SKIP() << "sanitizer build: the sanitizer's own handler reports fatal signals, the core installs none";
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    for (int run = 0; run < 200; ++run) {
        Daemon daemon;
        daemon.AddPlugin("faulter");
        daemon.WriteFile("faulter.conf", "mode=" + std::to_string(FaulterBusyFault) + "\n");
        Daemon::Options options;
        options.env = {"DVRCORE_LOG_STDERR=1"};
        daemon.Start(options);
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

}  // namespace
