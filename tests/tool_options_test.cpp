// The command line every tool shares: --version and --help on standard output with status 0, a
// usage error on standard error with status 2 and nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "harness/run_program.h"

TEST(ToolOptions, EveryToolAnswersVersionHelpAndUsageErrorsAlike) {
    struct Tool {
        const char* built;      // in the build tree
        const char* installed;  // the name it reports
    };
    const Tool tools[] = {
        {"dvrcore-ctl", "dvrcore-ctl"},
        {"dvrcore-monitor", "dvrcore-monitor"},
        {"dvrcore-top", "dvrcore-top"},
        {"dvrcore-inspect", "dvrcore-inspect"},
        {"dev_supervisor", "dvrcore-dev-supervisor"},
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.built);
        const std::string program = std::string(DVR_BINARY_DIR) + "/" + tool.built;
        const ProgramResult version = RunProgram({program, "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, std::string(tool.installed) + " (dvrcore) " + CoreVersion() + "\n");
        EXPECT_EQ(version.err, "");
        for (const char* help : {"--help", "-h"}) {
            const ProgramResult run = RunProgram({program, help});
            EXPECT_EQ(run.status, 0) << help << run.err;
            EXPECT_NE(run.out.find(tool.installed), std::string::npos) << help << run.out;
            EXPECT_EQ(run.err, "") << help;
        }
        const ProgramResult wrong = RunProgram({program, "--no-such-option"});
        EXPECT_EQ(wrong.status, 2) << wrong.out << wrong.err;
        EXPECT_EQ(wrong.out, "");
        EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos) << wrong.err;
    }
}
