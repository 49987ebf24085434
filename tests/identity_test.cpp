// Who the real binary runs as and which capabilities each of its threads holds, started under
// parents of other users by tests/helpers/launch_as. Most cases need root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/identity.h"
#include "harness/daemon.h"
#include "harness/files.h"

namespace fs = boost::filesystem;

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;
// Both sets are compared as text with the kernel's CapEff and CapPrm lines, so they need all
// sixteen hex digits, leading zeros included. RunningSet is LoadingSet without bit 17: 0x23000 -
// 0x20000 = 0x3000.
const std::string LoadingSet = "0000000000023000";
const std::string RunningSet = "0000000000003000";

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body, ahead of anything that starts a process or changes owners.
#define REQUIRE_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the core under other users"

// The value of "Field:" in a status file, blanks and tabs between its words turned into one blank.
std::string StatusField(const std::string& path, const std::string& field) {
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        // The colon is part of the comparison, so a field whose name merely begins with the wanted
        // one does not match.
        if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
        std::istringstream words(line.substr(field.size() + 1));
        // For "Uid:\t1000\t0\t0\t0" the rest after the colon is split into words and joined as
        // "1000 0 0 0", the form the tests compare with.
        std::string word, value;
        while (words >> word) value += (value.empty() ? "" : " ") + word;
        return value;
    }
    // A field that is present but has no words gives an empty string; "?" tells a missing field
    // apart from that and equals no value the tests expect.
    return "?";
}

std::string OwnStatusField(const std::string& field) { return StatusField("/proc/self/status", field); }

// The core is the launcher's only child.
pid_t ChildOf(pid_t parent) {
    // The kernel lists here the children created by this one thread, here the launcher's main
    // thread, as process IDs separated by blanks.
    const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    // The launcher may not have forked yet, so an empty list means try again: 2000 rounds of 5 ms,
    // about ten seconds, before giving up with -1.
    for (int i = 0; i < 2000; ++i) {
        std::istringstream children(ReadText(path));
        pid_t child = 0;
        if (children >> child) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A snapshot: the directory names under task are the thread IDs, in no promised order, and threads
// started later are not in it.
std::vector<pid_t> ThreadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

std::string ThreadStatus(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
}

const std::string NoCapabilities = "0000000000000000";

// The live view's thread, which parses what control clients send, by its name; 0 if none.
pid_t LiveViewThread(pid_t pid) {
    for (pid_t tid : ThreadsOf(pid)) {
        if (ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm") == "dvrcore-live\n")
            return tid;
    }
    return 0;
}

// Uses lchown so that a symbolic link itself changes owner and not its target. A failed ASSERT
// leaves only this function; the test is marked failed but its body goes on.
void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(root.c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// What capprobe.so wrote: "<where> tid=N eff=HEX prm=HEX" per line.
struct ThreadRecord {
    // Looking up a missing record with operator[] creates one with tid 0 and empty sets, which
    // fails the capability comparisons instead of crashing.
    pid_t tid = 0;
    std::string effective, permitted;
};
// Each value follows a four-character label ("tid=", "eff=", "prm="), hence substr(4). Records are
// keyed by where, so a later line with the same where replaces the earlier one.
std::map<std::string, ThreadRecord> CapabilityRecords(const std::string& log) {
    std::map<std::string, ThreadRecord> records;
    std::istringstream lines(log);
    std::string where, tid, eff, prm;
    while (lines >> where >> tid >> eff >> prm)
        records[where] = {static_cast<pid_t>(std::stol(tid.substr(4))), eff.substr(4), prm.substr(4)};
    return records;
}

// Every thread of capprobe.so has written its line.
bool WaitForAllRecords(const Daemon& daemon) {
    for (int i = 0; i < 1000; ++i) {
        // The five distinct places are load, open, worker, own and reader. The map counts places,
        // not lines, so a repeated line cannot stand in for a missing one. 1000 rounds of 10 ms
        // wait about ten seconds.
        if (CapabilityRecords(daemon.ReadFile("capprobe.log")).size() == 5) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Console lines of the core's messages carrying text, each checked for the colour of level.
size_t CoreLinesAtLevel(const std::string& output, const std::string& text, int level) {
    // Levels map to terminal colours: 0 magenta, 25 green, 50 yellow, 100 red. Any other level
    // makes colours.at throw.
    static const std::map<int, std::string> colours = {{0, "\033[35m"}, {25, "\033[32m"}, {50, "\033[33m"}, {100, "\033[31m"}};
    size_t count = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The text has to follow the core's tag directly, so it matches the beginning of a
        // message, not its middle. Callers can therefore pass just a prefix such as "getpwuid
        // failed: ".
        if (line.find("\033[36m core  \033[0m " + text) == std::string::npos) continue;
        // A line in the wrong colour fails the test but is still counted, so the count speaks only
        // about the text.
        EXPECT_EQ(line.compare(0, colours.at(level).size(), colours.at(level)), 0) << line;
        ++count;
    }
    return count;
}

// Kills whatever is left of the launcher's process group (a core that outlived its test would
// otherwise be reparented and keep running); disarmed once the core has exited as expected.
struct GroupGuard {
    pid_t group;
    bool armed = true;
    ~GroupGuard() {
        // The negative number addresses the whole process group, so the started process must lead
        // a group of its own. The check for group > 0 matters because kill with 0 would hit the
        // test's own group.
        if (armed && group > 0) kill(-group, SIGKILL);
    }
};

// A user of our own in a private mount namespace, with two groups beyond its primary one.
const char PasswdFile[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "dvrtest:x:4300:4300::/nonexistent:/bin/false\n"
    "dvrmany:x:4400:4400::/nonexistent:/bin/false\n";

// By this file dvrtest belongs to 4301 and 4302 besides its primary 4300, but not to 4303. In 4302
// it is listed second, so the lookup must read past the first member.
std::string GroupFile() {
    std::string text = "root:x:0:\ndvrtest:x:4300:\ndvrone:x:4301:dvrtest\ndvrtwo:x:4302:other,dvrtest\nnotours:x:4303:other\n";
    // dvrmany belongs to more groups than the core has room for.
    for (int g = 0; g < 300; ++g) text += "many" + std::to_string(g) + ":x:" + std::to_string(5000 + g) + ":dvrmany\n";
    // The loop gives dvrmany the groups 5000 to 5299; with its primary group 4400 that makes 301,
    // above the limit of 256 named in the failure test.
    return text;
}

// Writes both files one level above the directory WriteFile works in, which is Root(), and returns
// the launcher options that name them. Call it before ChownTree, so that the files change owner
// too.
std::vector<std::string> WithUserFiles(const Daemon& daemon) {
    daemon.WriteFile("../passwd", PasswdFile);
    daemon.WriteFile("../group", GroupFile());
    return {"--passwd", daemon.Root() + "/passwd", "--group", daemon.Root() + "/group"};
}

// Builds the command prefix for the daemon: {"--as", "65534:65534"} becomes the helper's path,
// --as, 65534:65534 and --. The closing -- makes the launcher take what follows as the program.
std::vector<std::string> Launcher(std::vector<std::string> options) {
    options.insert(options.begin(), TestHelperPath("launch_as"));
    options.push_back("--");
    return options;
}

// Needs no root, since it only feeds written files to the parser. Zero is the answer both for a
// real root user and for every input without a usable Uid line.
TEST(SupervisorUid, FirstUidLineOfTheStatusFileGivesTheRealUserOrZero) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no such file
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"kernel layout with tabs", "Name:\tsup\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", 1000},
        {"blanks", "Uid:    42 43 44 45\n", 42},
        {"no blank at all", "Uid:7\n", 7},
        {"first matching line wins", "Uid:\t12\nUid:\t13\n", 12},
        {"line without a number is passed over", "Uid:\nUid:\tx\nUid:\t9\n", 9},
        {"negative number is no uid", "Uid:\t-1\n", 0},
        {"field must start the line", " Uid:\t5\nXUid:\t6\nuid:\t7\n", 0},
        {"no Uid line", "Name:\tsup\nGid:\t5\n", 0},
        {"empty file", "", 0},
        {"missing file", nullptr, 0},
    };
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("dvrcore-status-%%%%%%");
    fs::create_directories(dir);
    for (const auto& c : cases) {
        const std::string path = (dir / "status").string();
        // All cases share one path, so the previous file must go first; otherwise the missing-file
        // case would read the text of the case before it.
        fs::remove(path);
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the parser opens it. An empty text still creates a file; only nullptr creates
        // none.
        if (c.text) std::ofstream(path) << c.text;
        EXPECT_EQ(RealUidFromStatusFile(path), c.uid) << c.name;
    }
    fs::remove_all(dir);
}

TEST(Identity, CoreTakesOnItsParentsRealUserWithItsGroupsAndNarrowsOnlyLaterThreads) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool ownUsers;  // the users of PasswdFile/GroupFile instead of the system's
        uid_t uid;
        gid_t gid;
        std::string groups;
    };
    const std::vector<Case> cases = {
        {"nobody", false, Nobody, NoGroup, "65534"},
        {"user with supplementary groups", true, 4300, 4300, "4300 4301 4302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        daemon.AddPlugin("capprobe");
        std::vector<std::string> options = {"--parent-real", std::to_string(c.uid)};
        if (c.ownUsers) {
            const auto files = WithUserFiles(daemon);
            options.insert(options.end(), files.begin(), files.end());
        }
        ChownTree(daemon.Root(), c.uid, c.gid);
        Daemon::Options start;
        start.launcher = Launcher(options);
        daemon.Start(start);
        GroupGuard guard{daemon.Pid()};
        const pid_t core = ChildOf(daemon.Pid());
        ASSERT_GT(core, 0);
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
        ASSERT_TRUE(WaitForAllRecords(daemon)) << daemon.ReadFile("capprobe.log");

        // The parent's real user differs from its effective one: the core must take the real.
        EXPECT_EQ(StatusField("/proc/" + std::to_string(daemon.Pid()) + "/status", "Uid"),
                  std::to_string(c.uid) + " 0 0 0");
        const std::string status = "/proc/" + std::to_string(core) + "/status";
        const std::string u = std::to_string(c.uid), g = std::to_string(c.gid);
        EXPECT_EQ(StatusField(status, "Uid"), u + " " + u + " " + u + " " + u);
        EXPECT_EQ(StatusField(status, "Gid"), g + " " + g + " " + g + " " + g);
        EXPECT_EQ(StatusField(status, "Groups"), c.groups);
        EXPECT_EQ(StatusField(status, "Umask"), "0077");
        EXPECT_EQ(StatusField(status, "CapInh"), "0000000000000000");

        auto records = CapabilityRecords(daemon.ReadFile("capprobe.log"));
        for (const char* where : {"load", "open", "worker", "own"}) {
            EXPECT_EQ(records[where].effective, LoadingSet) << where;
            EXPECT_EQ(records[where].permitted, LoadingSet) << where;
        }
        EXPECT_EQ(records["reader"].effective, RunningSet);
        EXPECT_EQ(records["reader"].permitted, RunningSet);

        // From outside: the main thread and the reader narrowed; the live view holds nothing;
        // everything older kept the loading set, among them the I/O thread, which the plugin never
        // runs on.
        std::set<pid_t> narrowed = {core, records["reader"].tid};
        const pid_t live = LiveViewThread(core);
        ASSERT_NE(live, 0) << "no live view thread";
        EXPECT_EQ(StatusField(ThreadStatus(core, live), "CapEff"), NoCapabilities);
        EXPECT_EQ(StatusField(ThreadStatus(core, live), "CapPrm"), NoCapabilities);
        EXPECT_EQ(StatusField(ThreadStatus(core, live), "CapInh"), NoCapabilities);
        size_t unnamed = 0;
        for (pid_t tid : ThreadsOf(core)) {
            if (tid == live) continue;
            const bool narrow = narrowed.count(tid) != 0;
            const std::string path = ThreadStatus(core, tid);
            EXPECT_EQ(StatusField(path, "CapEff"), narrow ? RunningSet : LoadingSet) << "thread " << tid;
            EXPECT_EQ(StatusField(path, "CapPrm"), narrow ? RunningSet : LoadingSet) << "thread " << tid;
            EXPECT_EQ(StatusField(path, "Uid"), u + " " + u + " " + u + " " + u) << "thread " << tid;
            if (!narrow && tid != records["worker"].tid && tid != records["own"].tid) ++unnamed;
        }
        EXPECT_GE(unnamed, 1u) << "no I/O thread found";

        daemon.Signal(SIGTERM);
        guard.armed = daemon.WaitExit() != 0;
        EXPECT_FALSE(guard.armed) << daemon.Output();
        EXPECT_EQ(CoreLinesAtLevel(daemon.Output(), "capset failed", 50), 0u);
        // Whatever the core and its plugins created: no permissions for group and others.
        EXPECT_TRUE(fs::exists(daemon.WorkDir() + "/made.file"));
        EXPECT_TRUE(fs::exists(daemon.WorkDir() + "/made.dir"));
        for (const auto& entry : fs::recursive_directory_iterator(daemon.WorkDir())) {
            struct stat info {};
            ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " mode " << std::oct << (info.st_mode & 0777);
            EXPECT_EQ(info.st_uid, c.uid) << entry.path();
        }
    }
}

TEST(Identity, RootUnderRootParentKeepsEveryCapabilityOnEveryThreadButTheLiveViews) {
    REQUIRE_ROOT();
    Daemon daemon;
    daemon.AddPlugin("capprobe");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    ASSERT_TRUE(WaitForAllRecords(daemon)) << daemon.ReadFile("capprobe.log");

    const std::string all = OwnStatusField("CapEff");
    ASSERT_NE(all, LoadingSet);
    for (const auto& record : CapabilityRecords(daemon.ReadFile("capprobe.log")))
        EXPECT_EQ(record.second.effective, all) << record.first;
    // Even as root, the thread that parses control clients' requests holds no capability.
    const pid_t live = LiveViewThread(daemon.Pid());
    ASSERT_NE(live, 0) << "no live view thread";
    for (const char* set : {"CapEff", "CapPrm", "CapInh"})
        EXPECT_EQ(StatusField(ThreadStatus(daemon.Pid(), live), set), NoCapabilities) << set;
    EXPECT_EQ(StatusField(ThreadStatus(daemon.Pid(), live), "Uid"), "0 0 0 0");
    for (pid_t tid : ThreadsOf(daemon.Pid())) {
        if (tid == live) continue;
        EXPECT_EQ(StatusField(ThreadStatus(daemon.Pid(), tid), "CapEff"), all) << "thread " << tid;
        EXPECT_EQ(StatusField(ThreadStatus(daemon.Pid(), tid), "Uid"), "0 0 0 0") << "thread " << tid;
    }
    EXPECT_EQ(StatusField("/proc/" + std::to_string(daemon.Pid()) + "/status", "Umask"), "0077");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    EXPECT_EQ(CoreLinesAtLevel(daemon.Output(), "capset failed", 50), 0u);
}

// With --as the launcher drops to the user as well, so parent and core already share one identity,
// and the core has no capabilities from which to set either set.
TEST(Identity, UnprivilegedCoreUnderSameUserLogsBothCapsetFailuresAndRuns) {
    REQUIRE_ROOT();
    Daemon daemon;
    daemon.AddPlugin("capprobe");
    ChownTree(daemon.Root(), Nobody, NoGroup);
    Daemon::Options start;
    start.launcher = Launcher({"--as", std::to_string(Nobody) + ":" + std::to_string(NoGroup)});
    daemon.Start(start);
    GroupGuard guard{daemon.Pid()};
    const pid_t core = ChildOf(daemon.Pid());
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
    EXPECT_EQ(StatusField("/proc/" + std::to_string(core) + "/status", "Uid"), "65534 65534 65534 65534");
    // The plugin reached its open step, so the failed capset calls did not stop the core from
    // loading and opening it.
    EXPECT_NE(daemon.ReadFile("capprobe.log").find("open"), std::string::npos);
    daemon.Signal(SIGTERM);
    guard.armed = daemon.WaitExit() != 0;
    EXPECT_FALSE(guard.armed) << daemon.Output();
    // Exactly two warnings are expected, one for each of the two attempts to set capabilities; the
    // core must still have exited with 0 above.
    EXPECT_EQ(CoreLinesAtLevel(daemon.Output(), "capset failed: Operation not permitted", 50), 2u) << daemon.Output();
}

TEST(Identity, EveryFailedStepOfTheUserSwitchEndsStartUpWithStatusTwo) {
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool ownUsers;
        uid_t owner;  // who must be able to run the copy of the core
        std::string message;
    };
    const std::string nobody = std::to_string(Nobody) + ":" + std::to_string(NoGroup);
    // A fake of NAME=1 makes the call fail with errno 1, EPERM, whose text is "Operation not
    // permitted". With NAME=0 the call claims success, so only a check of the resulting identity
    // can notice.
    const std::vector<Case> cases = {
        // The parent's status file is hidden from the core, so the supervisor is taken for root,
        // and an unprivileged core cannot become root. (Were the file read, the parent's real
        // user 4999, absent from our user files, would end in "getpwuid failed" instead.)
        {"parent status unreadable", {"--hide-parent", "--child-as", nobody, "--parent-real", "4999"}, true, Nobody,
         "setuid/gid failed: Operation not permitted"},
        {"parent's user unknown", {"--parent-real", "4999"}, true, 0, "getpwuid failed: "},
        {"user in more than 256 groups", {"--parent-real", "4400"}, true, 0, "getgrouplist failed"},
        {"setuid refused", {"--parent-real", "65534", "--fake", "setuid=1"}, false, 0,
         "setuid/gid failed: Operation not permitted"},
        {"setgid refused after the user changed", {"--parent-real", "65534", "--fake", "setgid=1"}, false, 0,
         "setuid/gid failed: Operation not permitted"},
        {"setgroups refused after the user changed", {"--parent-real", "65534", "--fake", "setgroups=1"}, false, 0,
         "setgroups failed: Operation not permitted"},
        // Calls that report success without effect must not leave a mixed identity running.
        {"setuid without effect", {"--parent-real", "65534", "--fake", "setuid=0"}, false, 0, "identity check failed"},
        {"setgid without effect", {"--parent-real", "65534", "--fake", "setgid=0"}, false, 0, "identity check failed"},
        {"setgroups without effect", {"--parent-real", "65534", "--fake", "setgroups=0"}, false, 0,
         "identity check failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon daemon;
        daemon.AddPlugin("capprobe");
        std::vector<std::string> options = c.options;
        if (c.ownUsers) {
            const auto files = WithUserFiles(daemon);
            options.insert(options.end(), files.begin(), files.end());
        }
        // The owner's number serves as the group too, which fits both values used: 0 and 65534.
        ChownTree(daemon.Root(), c.owner, c.owner);
        Daemon::Options start;
        start.launcher = Launcher(options);
        daemon.Start(start);
        GroupGuard guard{daemon.Pid()};
        // Only status 2 disarms the guard. A launcher that failed itself would exit with 125, so
        // it cannot pass for the core's refusal.
        guard.armed = daemon.WaitExit(std::chrono::seconds(30)) != 2;
        EXPECT_FALSE(guard.armed) << daemon.Output() << daemon.Errors();
        EXPECT_EQ(CoreLinesAtLevel(daemon.Output(), c.message, 100), 1u) << daemon.Output();
        EXPECT_NE(daemon.Errors().find("failed to initialize core\n"), std::string::npos) << daemon.Errors();
        // The plugin writes this log once it is loaded, so its absence shows that start-up ended
        // before any plugin code ran under a wrong identity.
        EXPECT_FALSE(daemon.FileExists("capprobe.log")) << "a plugin was loaded";
    }
}

}  // namespace
