// The call watch of the real binary: a plugin call that does not return is named while it runs,
// in the log and in dvrcore-ctl status, and the events before it were delivered.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness/daemon.h"
#include "harness/run_program.h"
#include "tests/plugins/faulter_modes.h"

namespace {

struct HangCase {
    const char* name;
    const char* plugin;
    int mode;
    bool stop;  // the call is made by the stop sequence
    const char* line;
};

const HangCase HangCases[] = {
    {"Write", "faulter", FaulterWriteHang, false,
     "plugin faulter.so has been in Write for 5 s (event from faulter.so, kind 0x1)"},
    {"Close", "faulter", FaulterCloseHang, true, "plugin faulter.so has been in Close for 5 s"},
    {"RequestReaderRead", "faulter", FaulterReaderHang, false,
     "plugin faulter.so has been in Read for 5 s (key 0x5eed)"},
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.name; }

class CallWatchTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(CallWatchTest, CallThatDoesNotReturnIsNamedWhileItRuns) {
    const HangCase& c = GetParam();
    Daemon daemon;
    daemon.AddPlugin(c.plugin);
    daemon.WriteFile("faulter.conf", "mode=" + std::to_string(c.mode) + "\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    if (c.stop) daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitForOutput(c.line, std::chrono::seconds(90))) << daemon.Output();
    // Every event before the one the call is stuck on reached the plugin.
    EXPECT_EQ(daemon.ReadFile("faulter.log"), "write 1\nwrite 2\nwrite 3\n");
    if (!c.stop) {
        const ProgramResult status =
            RunProgram({std::string(DVR_BINARY_DIR) + "/dvrcore-ctl", "--dir", daemon.WorkDir(), "status"});
        const std::string line = c.line;
        const std::string call = line.substr(0, line.find(" for "));
        const std::string entry = call.substr(call.rfind(' ') + 1);
        EXPECT_NE(status.out.find("long call: " + call + " for "), std::string::npos) << status.out << status.err;
        const ProgramResult top =
            RunProgram({std::string(DVR_BINARY_DIR) + "/dvrcore-top", "--dir", daemon.WorkDir(), "--once"});
        EXPECT_NE(top.out.find("long call: " + call + " for "), std::string::npos) << top.out << top.err;
        const ProgramResult json =
            RunProgram({std::string(DVR_BINARY_DIR) + "/dvrcore-top", "--dir", daemon.WorkDir(), "--json"});
        EXPECT_NE(json.out.find("\"longCalls\":[{\"index\":81,\"plugin\":\"faulter.so\",\"call\":\"" + entry + "\""),
                  std::string::npos)
            << json.out << json.err;
    }
    daemon.WriteFile("faulter.release", "");
    if (!c.stop) daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    EXPECT_EQ(CountOf(daemon.Output(), c.line), 1u) << daemon.Output();
}

// A Load that never returns holds up the whole start: still named, by the file being loaded.
TEST(CallWatchLoadTest, LoadThatDoesNotReturnIsNamedByItsFile) {
    Daemon daemon;
    daemon.AddPlugin("hang_in_load");
    daemon.Start();
    EXPECT_TRUE(daemon.WaitForOutput("plugin hang_in_load.so has been in Load for 5 s", std::chrono::seconds(90)))
        << daemon.Output();
    // Nothing takes a stop signal before loading ends.
    daemon.Signal(SIGKILL);
    EXPECT_EQ(daemon.WaitExit(), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Hangs, CallWatchTest, ::testing::ValuesIn(HangCases),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

}  // namespace
