// Opt-in standard-error log lines for service managers: priority prefix, full date and time, the
// plugin's full name; without the variable, standard error carries none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"

namespace {

void StartWithMessages(Daemon& daemon, const std::vector<std::string>& env) {
    daemon.AddPlugin("logger", "ArchiverWithLongName.so");
    daemon.WriteFile("ArchiverWithLongName.conf",
                     "id 0x20000\n"
                     "log 0 level zero\n"
                     "log 24 level twenty-four\n"
                     "log 25 level twenty-five\n"
                     "log 49 level forty-nine\n"
                     "log 50 level fifty\n"
                     "log 99 level ninety-nine\n"
                     "log 100 level one hundred\n"
                     "log 101 level one hundred and one\n"
                     "log -1 level minus one\n");
    Daemon::Options options;
    options.terminal = false;
    options.env = env;
    daemon.Start(options);
    ASSERT_TRUE(WaitForProbeLog(daemon, "ArchiverWithLongName", "done", std::chrono::seconds(30)));
}

TEST(OperatorLog, EveryPassingMessageGoesToStandardErrorWithItsPriority) {
    Daemon daemon;
    StartWithMessages(daemon, {"DVRCORE_LOG_STDERR=1"});
    ASSERT_TRUE(daemon.WaitForErrors("level minus one\n"));
    const struct {
        const char* priority;
        const char* text;
    } cases[] = {
        {"<7>", "level zero"},        {"<7>", "level twenty-four"},
        {"<6>", "level twenty-five"}, {"<6>", "level forty-nine"},
        {"<4>", "level fifty"},       {"<4>", "level ninety-nine"},
        {"<2>", "level one hundred"}, {"<2>", "level one hundred and one"},
        {"<7>", "level minus one"},
    };
    const std::string errors = daemon.Errors();
    for (const auto& c : cases) {
        const std::regex line(std::string("(^|\n)") + c.priority +
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                              "archiverwithlongname " +
                              c.text + "\n");
        EXPECT_TRUE(std::regex_search(errors, line)) << c.text << " in:\n" << errors;
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    // The core's own messages come under its name.
    EXPECT_TRUE(std::regex_search(daemon.Errors(), std::regex("\n<[2467]>[-0-9T:.]+Z core ")));
}

TEST(OperatorLog, StandardErrorStaysQuietWithoutTheVariable) {
    for (const char* env : {"", "DVRCORE_LOG_STDERR=", "DVRCORE_LOG_STDERR=0"}) {
        Daemon daemon;
        std::vector<std::string> entries;
        if (*env) entries.push_back(env);
        StartWithMessages(daemon, entries);
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(), 0);
        EXPECT_EQ(daemon.Errors().find("level fifty"), std::string::npos) << env << ":\n" << daemon.Errors();
    }
}

}  // namespace
