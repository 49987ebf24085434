// The real binary at the edges of memory: records shorter than what the core would write, and
// allocations that fail inside the core.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"

namespace {

TEST(ShortAnswerRecords, AreRefusedWithoutAWritePastTheirEnd) {
    Daemon daemon;
    daemon.AddPlugin("short_answer");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
    ASSERT_TRUE(WaitForProbeLog(daemon, "short_answer", "write data=unset")) << daemon.ProbeLog("short_answer");
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output() << daemon.Errors();

    const std::string log = daemon.ProbeLog("short_answer");
    for (const char* line :
         {"short ordinary intact=1", "short level query intact=1", "short log message intact=1",
          "short supervisor packet intact=1", "short key cancel intact=1", "short keyed request intact=1",
          "full result=0", "unset result=0", "write data=full", "write data=unset"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Refused means not acted on: neither queued nor printed.
    EXPECT_EQ(log.find("write data=short"), std::string::npos) << log;
    const std::string output = daemon.Output();
    EXPECT_EQ(output.find("short log line"), std::string::npos) << output;
    // Said once per plugin, whatever the number of such events.
    EXPECT_EQ(CountOf(output, "refused: answer record of"), 2u) << output;
    EXPECT_NE(output.find("event of plugin 00050000 refused: answer record of 8 bytes cannot hold the result"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("event of plugin 00000000 refused: answer record of 8 bytes"), std::string::npos) << output;
}

}  // namespace
