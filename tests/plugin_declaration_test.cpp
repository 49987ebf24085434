// The boundary a plugin declares it was built for (DVR_PLUGIN_DECLARE), checked by the real core
// before any call into the plugin: one plugin per case, built from tests/plugins/declaration.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness/daemon.h"
#include "harness/run_program.h"
#include "plugin_host/loader.h"

namespace {

std::string Version(int major, int minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// The console output of a core that started with the built plugin as p.so and was stopped.
std::string StartAndStopWith(Daemon& daemon, const std::string& plugin) {
    daemon.AddPlugin(plugin, "p.so");
    daemon.Start();
    EXPECT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    return daemon.Output();
}

}  // namespace

TEST(PluginDeclaration, TheCoreRefusesAnotherMajorOrANewerMinorBeforeAnyCallAndLoadsTheRest) {
    const int major = DVR_PLUGIN_ABI_VERSION_MAJOR, minor = DVR_PLUGIN_ABI_VERSION_MINOR;
    struct Case {
        const char* plugin;
        std::string declared;  // the boundary named in the refusal; empty: loaded
        bool malformed = false;
    };
    const Case cases[] = {
        {"only_load", ""},  // no declaration at all
        {"declares_same", ""},
        {"declares_older_minor", ""},
        {"declares_newer_minor", Version(major, minor + 1)},
        {"declares_next_major", Version(major + 1, 0)},
        {"declares_previous_major", Version(major - 1, minor)},
        {"declares_malformed", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        Daemon daemon;
        const std::string output = StartAndStopWith(daemon, c.plugin);
        const bool refused = !c.declared.empty() || c.malformed;
        const std::string refusal = "Core: Failed to load plugin 'p.so': ";
        EXPECT_EQ(CountOf(output, refusal), refused ? 1u : 0u) << output;
        const bool loadCalled = output.find("declares: Load called") != std::string::npos;
        if (std::string(c.plugin) != "only_load") {
            EXPECT_EQ(loadCalled, !refused) << output;
        }
        if (!c.declared.empty()) {
            const std::string line = refusal + "built for plugin boundary " + c.declared + ", this core serves " +
                                     Version(major, 0) + " to " + Version(major, minor) +
                                     ": rebuild it against this core's <dvrcore/plugin_abi.h>";
            EXPECT_NE(output.find(line), std::string::npos) << output;
            EXPECT_NE(output.find("dvrcore-inspect " + daemon.PluginDir() + "/p.so shows its declaration"),
                      std::string::npos)
                << output;
        }
        if (c.malformed) {
            EXPECT_NE(output.find(refusal + "DvrPluginDeclared is no declaration (an object of 4 bytes, not 40)"),
                      std::string::npos)
                << output;
        }
    }
}

// dvrcore-inspect shows the declaration and, for a boundary the core does not serve, the core's
// own refusal line as a problem.
TEST(PluginDeclaration, InspectShowsTheDeclarationAndTheCoresVerdict) {
    const std::string core = Version(DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR);
    struct Case {
        const char* plugin;
        std::string shown;  // the declaration line's text
        int status;
    };
    const Case cases[] = {
        {"only_load", "declared: nothing (no DVR_PLUGIN_DECLARE)", 0},
        {"declares_same", "built for plugin boundary " + core + " (this core: " + core + ")", 0},
        {"declares_newer_minor",
         "built for plugin boundary " +
             Version(DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR + 1) + " (this core: " + core + ")",
         1},
        {"declares_malformed", "problem [wrong-declaration]: DvrPluginDeclared is no declaration", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        const ProgramResult run = RunProgram({DVR_BINARY_DIR "/dvrcore-inspect", TestPluginPath(c.plugin)});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        if (c.status != 0) {
            EXPECT_NE(run.out.find("the core logs: Core: Failed to load plugin '" + std::string(c.plugin) + ".so': "),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(run.out.find("Load returned"), std::string::npos) << run.out;
        }
    }
}

// Each refusal of the loading steps is followed by the command that tells the author why; the
// refusal's own line stays as it was.
TEST(PluginRefusals, EachIsFollowedByTheInspectCommandForTheFile) {
    struct Case {
        const char* plugin;
        const char* refusal;
    };
    const Case cases[] = {
        {"no_load", "Core: Failed to load plugin: p.so (missing symbol)"},
        {"load_fails", "plugin p.so load returned"},
        {"unresolved_symbol", "Core: Failed to load plugin 'p.so': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        Daemon daemon;
        const std::string output = StartAndStopWith(daemon, c.plugin);
        const size_t refusal = output.find(c.refusal);
        const std::string hint = "Core: dvrcore-inspect " + daemon.PluginDir() + "/p.so tells why p.so was not loaded";
        ASSERT_NE(refusal, std::string::npos) << output;
        EXPECT_NE(output.find(hint, refusal), std::string::npos) << output;
        EXPECT_EQ(CountOf(output, hint), 1u) << output;
    }
}
