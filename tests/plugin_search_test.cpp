// Plugin directories beyond the two beside the executable: the order they are searched in, the
// directories left out (named twice, missing, malformed entries) and the places others could
// write, which the core must never run code from. In-process for the rule, the real binary for
// what the core makes of it.
#include "plugin_host/plugin_search.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/probe_sequence.h"
#include "logging/log.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> Texts(const std::vector<LoadMessage>& messages) {
    std::vector<std::string> texts;
    for (const LoadMessage& message : messages) texts.push_back(message.text);
    return texts;
}

std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const std::string& path : paths) names.push_back(PluginFileName(path));
    return names;
}

// A tree like an installed core's: <root>/core/{plugins,protected-plugins} and further
// directories beside it, each file a copy of the probe plugin.
struct Tree {
    TempDir root{"dvrcore-search"};
    Tree() {
        fs::create_directories(root / "core/plugins");
        fs::create_directories(root / "core/protected-plugins");
    }
    std::string Core() const { return root / "core"; }
    std::string Dir(const std::string& name) const {
        fs::create_directories(root / name);
        chmod((root / name).c_str(), 0755);
        return root / name;
    }
    std::string Plugin(const std::string& relative, mode_t mode = 0644) const {
        const std::string path = root / relative;
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(TestPluginPath("probe"), path, fs::copy_options::overwrite_existing);
        chmod(path.c_str(), mode);
        return path;
    }
};

}  // namespace

TEST(PluginSearch, WithNeitherVariableNorLocalDirectoryOnlyTheTwoBesideTheCoreAreSearched) {
    Tree tree;
    const PluginSearch search = FindPluginSearch(tree.Core(), "", nullptr);
    EXPECT_EQ(search.builtin, PluginDirectories(tree.Core()));
    EXPECT_TRUE(search.extra.empty());
    EXPECT_TRUE(search.refusals.empty());
    // A local directory that does not exist says nothing.
    const PluginSearch absent = FindPluginSearch(tree.Core(), tree.root / "no-such-dir", nullptr);
    EXPECT_TRUE(absent.extra.empty());
    EXPECT_TRUE(absent.refusals.empty()) << Texts(absent.refusals)[0];
}

TEST(PluginSearch, FurtherDirectoriesComeAfterTheCoresOwnEachInTurnByTheSameOrderRule) {
    Tree tree;
    tree.Plugin("core/plugins/m.so");
    tree.Plugin("core/protected-plugins/n.so");
    tree.Plugin("local/b.so");
    tree.Plugin("local/a.so");
    tree.Plugin("first/z.so");
    tree.Plugin("first/ykCorvp.so");  // first within its directory, not before the core's own
    tree.Plugin("second/a.so");       // the same name in another directory is another candidate
    const std::string path = tree.Dir("first") + ":" + tree.Dir("second");
    const PluginSearch search = FindPluginSearch(tree.Core(), tree.Dir("local"), path.c_str());
    EXPECT_TRUE(search.refusals.empty()) << Texts(search.refusals)[0];
    EXPECT_EQ(search.extra, (std::vector<std::string>{tree.root / "local", tree.root / "first", tree.root / "second"}));
    std::vector<LoadMessage> refusals;
    const std::vector<std::string> candidates = SearchCandidates(search, &refusals);
    EXPECT_TRUE(refusals.empty());
    EXPECT_EQ(Names(candidates), (std::vector<std::string>{"m.so", "n.so", "a.so", "b.so", "ykCorvp.so", "z.so", "a.so"}));
}

TEST(PluginSearch, EntriesThatAreMalformedMissingOrNamedTwiceAreLeftOutWithOneLineEach) {
    Tree tree;
    const std::string good = tree.Dir("good");
    tree.Plugin("notadir.so");
    fs::create_symlink(good, tree.root / "alias");
    struct Case {
        const char* what;
        std::string path;
        std::string line;  // the one line expected; "good" is admitted once in every case
    };
    const Case cases[] = {
        {"trailing colon", good + ":", "DVRCORE_PLUGIN_PATH entry '' left out: not an absolute path"},
        {"leading colon", ":" + good, "DVRCORE_PLUGIN_PATH entry '' left out: not an absolute path"},
        {"relative entry", "plugins:" + good, "DVRCORE_PLUGIN_PATH entry 'plugins' left out: not an absolute path"},
        {"missing directory", good + ":" + tree.root / "missing",
         "plugin directory '" + tree.root / "missing" + "' left out: No such file or directory"},
        {"a file", good + ":" + tree.root / "notadir.so",
         "plugin directory '" + tree.root / "notadir.so" + "' left out: not a directory"},
        {"named twice", good + ":" + good, "plugin directory '" + good + "' left out: already searched as " + good},
        {"twice through a link", good + ":" + tree.root / "alias",
         "plugin directory '" + tree.root / "alias" + "' left out: already searched as " + good},
        {"the core's own directory", tree.Core() + "/plugins:" + good,
         "plugin directory '" + tree.Core() + "/plugins' left out: already searched as " + tree.Core() + "/plugins"},
    };
    for (const Case& c : cases) {
        const PluginSearch search = FindPluginSearch(tree.Core(), "", c.path.c_str());
        const std::vector<std::string> lines = Texts(search.refusals);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].rfind("Core: " + c.line, 0), 0u) << c.what << ": " << lines[0];
        EXPECT_EQ(search.extra, std::vector<std::string>{good}) << c.what;
    }
    // An empty value names nothing, which is malformed too.
    EXPECT_EQ(FindPluginSearch(tree.Core(), "", "").refusals.size(), 1u);
}

TEST(PluginSearch, DirectoriesAndFilesOthersCouldWriteAreLeftOut) {
    struct Case {
        const char* what;
        std::function<std::string(Tree&)> place;  // makes the tree, answers DVRCORE_PLUGIN_PATH
        std::string reason;                        // in the line; empty: admitted and loaded
        bool directoryRefused;
    };
    const std::vector<Case> cases = {
        {"owner-only directory and file", [](Tree& t) { t.Plugin("d/p.so", 0644); return t.Dir("d"); }, "", false},
        {"group-writable directory",
         [](Tree& t) {
             t.Plugin("d/p.so");
             chmod((t.root / "d").c_str(), 0775);
             return t.root / "d";
         },
         "is group-writable (mode 0775)", true},
        {"world-writable sticky directory",
         [](Tree& t) {
             t.Plugin("d/p.so");
             chmod((t.root / "d").c_str(), 01777);
             return t.root / "d";
         },
         "is world-writable (mode 1777)", true},
        {"group-writable directory above",
         [](Tree& t) {
             t.Plugin("up/d/p.so");
             chmod((t.root / "up/d").c_str(), 0755);
             chmod((t.root / "up").c_str(), 0770);
             return t.root / "up/d";
         },
         "/up is group-writable (mode 0770)", true},
        {"group-writable plugin file", [](Tree& t) { t.Plugin("d/p.so", 0664); return t.Dir("d"); },
         "p.so is group-writable (mode 0664)", false},
        {"world-writable plugin file", [](Tree& t) { t.Plugin("d/p.so", 0646); return t.Dir("d"); },
         "p.so is world-writable (mode 0646)", false},
        {"link to a plugin in a group-writable directory",
         [](Tree& t) {
             const std::string real = t.Plugin("open/p.so");
             chmod((t.root / "open").c_str(), 0775);
             fs::create_symlink(real, t.Dir("d") + "/p.so");
             return t.root / "d";
         },
         "/open is group-writable (mode 0775)", false},
    };
    for (const Case& c : cases) {
        Tree tree;
        const std::string path = c.place(tree);
        const PluginSearch search = FindPluginSearch(tree.Core(), "", path.c_str());
        std::vector<LoadMessage> refusals = search.refusals;
        const std::vector<std::string> candidates = SearchCandidates(search, &refusals);
        const std::vector<std::string> lines = Texts(refusals);
        if (c.reason.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << lines[0];
            EXPECT_EQ(Names(candidates), std::vector<std::string>{"p.so"}) << c.what;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_NE(lines[0].find("chmod go-w"), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_EQ(refusals[0].level, LogCritical) << c.what;
        EXPECT_EQ(lines[0].rfind(c.directoryRefused ? "Core: plugin directory '" : "Core: Failed to load plugin 'p.so': ",
                                 0),
                  0u)
            << c.what << ": " << lines[0];
        EXPECT_TRUE(candidates.empty()) << c.what;
    }
}

TEST(PluginSearch, DirectoryOrFileOfAnotherUserIsLeftOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    for (const bool directory : {true, false}) {
        Tree tree;
        const std::string file = tree.Plugin("d/p.so");
        ASSERT_EQ(chown(directory ? (tree.root / "d").c_str() : file.c_str(), 65534, 65534), 0);
        const std::string path = tree.root / "d";
        const PluginSearch search = FindPluginSearch(tree.Core(), "", path.c_str());
        std::vector<LoadMessage> refusals = search.refusals;
        EXPECT_TRUE(SearchCandidates(search, &refusals).empty()) << directory;
        ASSERT_EQ(refusals.size(), 1u) << directory;
        EXPECT_NE(refusals[0].text.find(" belongs to "), std::string::npos) << refusals[0].text;
    }
}

// The real binary: plugins of a further directory load after the core's own, a directory others
// may write is refused with its line at level 100, and nothing of it is run.
TEST(PluginSearch, TheCoreLoadsFromTheVariablesDirectoriesAfterItsOwnAndRunsNothingFromUnsafeOnes) {
    Daemon daemon;
    daemon.AddProbe("m", "id=0x20000\n");
    TempDir extra("dvrcore-extra");
    ASSERT_TRUE(extra.Made());
    for (const char* name : {"safe", "unsafe"}) {
        fs::create_directories(extra / name);
        chmod((extra / name).c_str(), 0755);
    }
    fs::copy_file(TestPluginPath("probe"), extra / "safe/a.so");
    fs::copy_file(TestPluginPath("probe"), extra / "unsafe/u.so");
    chmod((extra / "unsafe").c_str(), 0775);
    daemon.WriteFile("a.conf", "id=0x30000\n");
    daemon.WriteFile("u.conf", "id=0x40000\n");

    Daemon::Options options;
    options.env = {std::string(PluginPathVariable) + "=" + extra / "unsafe" + ":" + extra / "safe"};
    daemon.Start(options);
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    EXPECT_EQ(ProbeSequence(daemon, "load"), (std::vector<std::string>{"m", "a"}));
    EXPECT_FALSE(daemon.FileExists("u.log"));
    const std::string output = daemon.Output();
    EXPECT_EQ(CountOf(output, "Core: plugin directory '" + extra / "unsafe" + "' left out: " + extra / "unsafe" +
                                  " is group-writable (mode 0775)"),
              1u)
        << output;
}
