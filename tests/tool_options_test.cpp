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
        {"dvrcore-capture", "dvrcore-capture"},
        {"dvrcore-replay", "dvrcore-replay"},
        {"dvrcore-exporter", "dvrcore-exporter"},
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

// The completion the package installs, run by the real bash-completion: options of each tool,
// the values of those that take a fixed set, plugin files for the inspector.
TEST(ToolOptions, BashCompletionOffersEachToolsOptionsAndValues) {
    struct Case {
        std::vector<std::string> words;  // the last one is being completed
        std::string offered;
    };
    const Case cases[] = {
        {{"dvrcore-ctl", "--j"}, "--json"},
        {{"dvrcore-ctl", "st"}, "status"},
        {{"dvrcore-monitor", "--type", "ipc"}, "ipc-in ipc-out"},
        {{"dvrcore-top", "--on"}, "--once"},
        {{"dvrcore-inspect", "--ti"}, "--timeout"},
        {{"dvrcore-dev-supervisor", "--identity-"}, "--identity-version"},
        {{"dvrcore-ctl", "--v"}, "--version"},
    };
    for (const Case& c : cases) {
        std::string line, words;
        for (const std::string& word : c.words) {
            line += (line.empty() ? "" : " ") + word;
            words += " '" + word + "'";
        }
        const std::string script = "source /usr/share/bash-completion/bash_completion && source '" DVR_SOURCE_DIR
                                   "/sdk/dvrcore-completion.bash' && COMP_WORDS=(" +
                                   words + ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) + " && COMP_LINE='" +
                                   line + "' && COMP_POINT=${#COMP_LINE} && _dvrcore_tool && echo \"${COMPREPLY[*]}\"";
        const ProgramResult run = RunProgram({"/bin/bash", "-c", script});
        EXPECT_EQ(run.status, 0) << line << run.err;
        EXPECT_EQ(run.out, c.offered + "\n") << line << run.err;
    }
}
