// dvrcore-inspect run as a program: one small plugin per problem it must name, files that are no
// plugin at all, plugins that crash or hang in Load, and a directory checked against what the real
// core logs and loads when started on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/probe_sequence.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

struct ToolRun {
    int status = -1;  // exit status, or 128+n for signal n, -1 when it had to be killed
    std::string out;
    std::string err;
};

std::string ToolPath() {
    return std::string(DVR_BINARY_DIR) + "/dvrcore-inspect";
}

// Runs the tool (or another copy of it) to its end in directory cwd.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& cwd = "/",
                const std::string& program = ToolPath()) {
    ToolRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // A safety net only: every case ends by itself well within it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string Plugin(const std::string& name) {
    return TestPluginPath(name);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The lines of the problems reported, "problem [...]: ..." with what precedes it on the line.
std::vector<std::string> ProblemLines(const std::string& output) {
    std::vector<std::string> problems;
    for (const std::string& line : Lines(output))
        if (line.find("problem [") != std::string::npos) problems.push_back(line);
    return problems;
}

pt::ptree ParseJson(const std::string& text) {
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);
    return tree;
}

struct ProblemCase {
    const char* plugin;
    const char* problem;  // the start of the one problem line, after its indentation
    int status;
    const char* timeout = "30";  // seconds; only the plugin that never returns waits it out
};

TEST(InspectFiles, EachDeclarationFaultIsNamedOnOneLineWithAHint) {
    const std::vector<ProblemCase> cases = {
        {"well_formed", nullptr, 0},
        {"no_load", "problem [no-load]: no \"Load\" symbol (hint: define DVR_PLUGIN_EXPORT int32_t Load", 1},
        {"mangled_load",
         "problem [no-load]: no \"Load\" symbol; the file has the C++ name \"Load(void*, void*)\" (_Z4LoadPvS_)", 1},
        {"hidden_load", "problem [no-load]: no \"Load\" symbol; the file defines Load but does not export it", 1},
        {"load_fails", "problem [load-failed]: Load returned 3 (error 0)", 1},
        {"load_sets_error", "problem [load-error]: Load returned 0 but set error 9", 1},
        {"id_zero", "problem [id-zero]: ID 0: its events carry source 0", 1},
        {"index_zero", "problem [index-zero]: index 0 (ID 0x00000007)", 1},
        {"index_300", "problem [index-too-large]: index 300 (ID 0x012C0000) is above 255", 1},
        {"write_without_masks", "problem [write-without-masks]: acceptsWrite is set and every interest mask is 0", 1},
        {"worker_without_ioctl", "problem [worker-without-ioctl]: wantsWorkerThread is set but there is no IOCTL", 1},
        {"reader_without_read", "problem [reader-without-read]: wantsAsyncReader is set but there is no Read", 1},
        {"unresolved_symbol", "problem [not-openable]: the dynamic loader cannot open it: ", 1},
        {"crash_in_load", "problem [crashed]: Load did not return: the process ", 1},
        {"hang_in_load", "problem [timed-out]: Load did not return: still running after the time limit", 1, "1"},
    };
    for (const ProblemCase& c : cases) {
        const ToolRun run = RunTool({"--timeout", c.timeout, Plugin(c.plugin)});
        EXPECT_EQ(run.status, c.status) << c.plugin << "\n" << run.out << run.err;
        const std::vector<std::string> problems = ProblemLines(run.out);
        if (!c.problem) {
            EXPECT_TRUE(problems.empty()) << c.plugin << "\n" << run.out;
            EXPECT_NE(run.out.find("  no problems\n"), std::string::npos) << run.out;
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << c.plugin << "\n" << run.out;
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.plugin << "\n" << run.out;
        EXPECT_NE(problems[0].find(" (hint: "), std::string::npos) << problems[0];
    }
}

TEST(InspectFiles, UnresolvedSymbolIsNamedAsTheLoaderGivesIt) {
    const ToolRun run = RunTool({Plugin("unresolved_symbol")});
    EXPECT_NE(run.out.find("undefined symbol: dvr_function_nobody_defines"), std::string::npos) << run.out;
}

TEST(InspectFiles, ShowsWhatAGoodPluginDeclaresAndRaises) {
    const ToolRun run = RunTool({Plugin("well_formed")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line :
         {"  entry points: Load Unload Write; missing: Open Close Read Seek IOCTL\n",
          "  ID 0x002B0000 (2818048), index 0x2B (43)\n",
          "  worker thread: no; reader: no; Write delivery (acceptsWrite): yes\n", "  default log level: 50\n",
          "    mask 1 (kind bit 0x2): 0x0000000000000006 -> classes made of 0x2 0x4\n",
          "    log message, level 50: well formed loading\n", "  Unload returned 0, error 0\n",
          "  the core logs: Core: Loaded plugin: well_formed.so\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
}

TEST(InspectFiles, APluginThatCrashesOrHangsInLoadIsReportedAndTheNextFileStillInspected) {
    const ToolRun run =
        RunTool({"--timeout", "3", Plugin("crash_in_load"), Plugin("hang_in_load"), Plugin("well_formed")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t crash = run.out.find("problem [crashed]");
    const size_t hang = run.out.find("problem [timed-out]");
    const size_t good = run.out.find(Plugin("well_formed") + "\n");
    ASSERT_NE(crash, std::string::npos) << run.out;
    ASSERT_NE(hang, std::string::npos) << run.out;
    ASSERT_NE(good, std::string::npos) << run.out;
    EXPECT_LT(crash, hang);
    EXPECT_LT(hang, good);
    EXPECT_NE(run.out.find("  no problems\n", good), std::string::npos) << run.out;
}

struct BadInputCase {
    const char* what;
    std::string (*make)(const TempDir& dir);  // returns the path to inspect
    const char* problem;
    const char* after = "";  // also in the line, after the problem
};

TEST(InspectFiles, AFileThatIsNoPluginGetsOneLineAndTheToolGoesOn) {
    const std::vector<BadInputCase> cases = {
        {"not a shared object",
         [](const TempDir& dir) {
             WriteText(dir / "text.so", "just some text\n");
             return dir / "text.so";
         },
         "problem [not-openable]: the dynamic loader cannot open it: "},
        {"cut to its first bytes",
         [](const TempDir& dir) {
             WriteText(dir / "short.so", ReadText(TestPluginPath("probe")).substr(0, 100));
             return dir / "short.so";
         },
         "problem [not-openable]: the dynamic loader cannot open it: "},
        {"cut after its headers",
         [](const TempDir& dir) {
             WriteText(dir / "cut.so", ReadText(TestPluginPath("probe")).substr(0, 3000));
             return dir / "cut.so";
         },
         "problem [not-openable]: the dynamic loader cannot open it: ", "/cut.so: file too short for its segments"},
        {"a directory named like a plugin",
         [](const TempDir& dir) {
             fs::create_directories(dir / "x.so");
             return dir / "x.so";
         },
         "problem [not-a-file]: a directory, not a plugin file"},
        {"a dangling symbolic link",
         [](const TempDir& dir) {
             fs::create_symlink(dir / "missing.so", dir / "link.so");
             return dir / "link.so";
         },
         "problem [not-a-file]: a dangling symbolic link (to "},
        {"a path that does not exist", [](const TempDir& dir) { return dir / "absent.so"; },
         "problem [not-a-file]: cannot be examined: No such file or directory"},
    };
    for (const BadInputCase& c : cases) {
        TempDir dir("inspect-bad");
        ASSERT_TRUE(dir.Made());
        const std::string path = c.make(dir);
        const ToolRun run = RunTool({"--timeout", "10", path, Plugin("well_formed")});
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_GE(lines.size(), 3u) << c.what << "\n" << run.out;
        // One line, then the blank line between reports, then the next file.
        EXPECT_EQ(lines[0].rfind(path + ": ", 0), 0u) << c.what << "\n" << run.out;
        const size_t problem = lines[0].find(c.problem);
        EXPECT_NE(problem, std::string::npos) << c.what << "\n" << run.out;
        EXPECT_NE(lines[0].find(c.after, problem), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_EQ(lines[1], "") << c.what << "\n" << run.out;
        EXPECT_EQ(lines[2], Plugin("well_formed")) << c.what << "\n" << run.out;
        EXPECT_NE(run.out.find("  no problems\n"), std::string::npos) << c.what << "\n" << run.out;
    }
}

TEST(InspectFiles, JsonCarriesTheDeclarationTheEventsAndTheProblems) {
    const ToolRun run = RunTool({"--json", Plugin("well_formed"), Plugin("mangled_load")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const pt::ptree tree = ParseJson(run.out);
    EXPECT_EQ(tree.get<int>("problemCount"), 1);
    std::vector<pt::ptree> files;
    for (const auto& file : tree.get_child("files")) files.push_back(file.second);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].get<std::string>("load.id"), "0x002B0000");
    EXPECT_EQ(files[0].get<int>("load.index"), 43);
    EXPECT_TRUE(files[0].get<bool>("load.acceptsWrite"));
    EXPECT_TRUE(files[0].get<bool>("entryPoints.Unload"));
    EXPECT_EQ(files[0].get<std::string>("events..text"), "well formed loading");
    std::vector<std::string> maskOne;
    for (const auto& mask : files[0].get_child("load.interestMasks")) {
        if (mask.second.get<int>("mask") != 1) continue;
        for (const auto& classBits : mask.second.get_child("classes")) maskOne.push_back(classBits.second.data());
    }
    EXPECT_EQ(maskOne, (std::vector<std::string>{"0x2", "0x4"}));
    EXPECT_TRUE(files[0].get_child("problems").empty());
    EXPECT_EQ(files[1].get<std::string>("problems..code"), "no-load");
}

TEST(InspectFiles, PluginTextIsShownWithinItsLengthAndThePluginsOwnOutputStaysOutOfTheReport) {
    const ToolRun text = RunTool({Plugin("odd_log_text")});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE(text.out.find("    log message, level 50: say \"hi\"\\x01\\xff\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("XXXX"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("noise from the plugin"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("noise from the plugin"), std::string::npos) << text.err;

    const ToolRun json = RunTool({"--json", Plugin("odd_log_text")});
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    const pt::ptree tree = ParseJson(json.out);
    // The byte that is no UTF-8 arrives as U+FFFD.
    EXPECT_EQ(tree.get<std::string>("files..events..text"), "say \"hi\"\x01\xef\xbf\xbd");
}

// --- Plugins that misuse the process they run in.

// The process IDs a fixture's processes noted in "<plugin>.pids" in the directory.
std::vector<pid_t> MarkedProcesses(const TempDir& dir, const std::string& plugin) {
    std::vector<pid_t> pids;
    std::istringstream in(ReadText(dir / (plugin + ".pids")));
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

bool Gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

struct ProcessCase {
    const char* plugin;
    int timeout;                        // seconds
    std::vector<std::string> problems;  // the problem lines, in order, from the code on
    size_t marked;                      // processes the fixture notes
};

TEST(InspectFiles, APluginsProcessesAreAllEndedWithinTheLimitAndEachIsJudgedForWhatItDid) {
    const std::vector<ProcessCase> cases = {
        // The pipe the child reports on ends early; the child itself is still in Load.
        {"closes_fds_in_load",
         2,
         {"problem [timed-out]: Load did not return: still running after the time limit, ended by the tool; it had "
          "closed the descriptor the tool's child reports on"},
         1},
        // Neither the process group nor the session reaches them; nothing else is wrong.
        {"setsid_in_load",
         10,
         {"problem [processes-left]: 2 processes it started still ran when the inspection ended"},
         2},
        // The process that ran Load ended with status 0 at once, though its child holds the pipe.
        {"forks_exits_in_load",
         30,
         {"problem [exited]: Load did not return: the process exited with status 0",
          "problem [processes-left]: 1 process it started still ran when the inspection ended"},
         1},
        // Reports without pause: the tool's reading stops at the limit too.
        {"floods_in_load", 2, {"problem [timed-out]: Load did not return: still running after the time limit"}, 1},
        // Refused by the address-space limit within moments, not granted.
        {"allocates_in_load", 10, {"problem [load-failed]: Load returned 12 (error 0)"}, 1},
    };
    for (const ProcessCase& c : cases) {
        TempDir dir("inspect-processes");
        ASSERT_TRUE(dir.Made());
        const auto start = std::chrono::steady_clock::now();
        const ToolRun run = RunTool({"--timeout", std::to_string(c.timeout), Plugin(c.plugin)}, dir.Path());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, 1) << c.plugin << "\n" << run.out << run.err;
        // The tool ends by its limit (a second for its own start and end), whatever the plugin holds open.
        EXPECT_LT(took, std::chrono::seconds(c.timeout + 1)) << c.plugin;
        const std::vector<std::string> problems = ProblemLines(run.out);
        ASSERT_EQ(problems.size(), c.problems.size()) << c.plugin << "\n" << run.out;
        for (size_t i = 0; i < problems.size(); ++i)
            EXPECT_EQ(problems[i].find("  " + c.problems[i]), 0u) << c.plugin << "\n" << run.out;
        const std::vector<pid_t> marked = MarkedProcesses(dir, c.plugin);
        EXPECT_EQ(marked.size(), c.marked) << c.plugin;
        for (pid_t pid : marked) EXPECT_TRUE(Gone(pid)) << c.plugin << ": process " << pid << " is still there";
    }
}

TEST(InspectFiles, AToolStoppedBySignalEndsThePluginsProcessesFirst) {
    TempDir dir("inspect-stopped");
    ASSERT_TRUE(dir.Made());
    WriteText(dir / "setsid_in_load.hang", "");
    const pid_t tool = fork();
    if (tool == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.Path().c_str()) != 0) _exit(126);
        execl(ToolPath().c_str(), ToolPath().c_str(), "--timeout", "60", Plugin("setsid_in_load").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(tool, 0);
    // Both of the plugin's processes run once both are noted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (MarkedProcesses(dir, "setsid_in_load").size() < 2 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    const std::vector<pid_t> marked = MarkedProcesses(dir, "setsid_in_load");
    kill(tool, SIGTERM);
    int status = 0;
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t waited = 0;
    while ((waited = waitpid(tool, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < ended) usleep(10000);
    if (waited == 0) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
    }
    ASSERT_EQ(waited, tool) << "the tool did not end on SIGTERM";
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (pid_t pid : marked) EXPECT_TRUE(Gone(pid)) << "process " << pid << " is still there";
}

TEST(InspectFiles, JsonTellsHowTheProcessEndedApartFromTheProcessesItStarted) {
    TempDir dir("inspect-processes");
    ASSERT_TRUE(dir.Made());
    const ToolRun run = RunTool({"--json", Plugin("forks_exits_in_load"), Plugin("well_formed")}, dir.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const pt::ptree tree = ParseJson(run.out);
    std::vector<pt::ptree> files;
    for (const auto& file : tree.get_child("files")) files.push_back(file.second);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].get<std::string>("process.end"), "the process exited with status 0");
    std::vector<pid_t> left;
    for (const auto& pid : files[0].get_child("process.processesLeft")) left.push_back(pid.second.get_value<pid_t>());
    EXPECT_EQ(left, MarkedProcesses(dir, "forks_exits_in_load"));
    EXPECT_EQ(files[1].get<std::string>("process.end"), "the process exited with status 0");
    EXPECT_TRUE(files[1].get_child("process.processesLeft").empty());
    EXPECT_TRUE(files[1].get_child("problems").empty());
}

TEST(InspectFiles, ABareNameIsTheFileInTheCurrentDirectoryNotALibraryTheLoaderSearchesFor) {
    TempDir dir("inspect-bare");
    ASSERT_TRUE(dir.Made());
    fs::copy_file(Plugin("well_formed"), dir / "ok.so");
    // Named as a system library the loader would find and take instead.
    WriteText(dir / "libpthread.so.0", "");
    const ToolRun run = RunTool({"ok.so", "libpthread.so.0"}, dir.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "ok.so");
    EXPECT_NE(run.out.find("  ID 0x002B0000 (2818048), index 0x2B (43)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  no problems\n"), std::string::npos) << run.out;
    EXPECT_EQ(lines.back(),
              "libpthread.so.0: problem [not-openable]: the dynamic loader cannot open it: ./libpthread.so.0: file too "
              "short (hint: this is not a shared object, or a damaged copy of one: build it as a shared library "
              "(add_library(NAME MODULE ...)) and copy it again)")
        << run.out;
}

// Runs the tool as an ordinary user: as root (which reads every file and is held to no process
// limit) it runs as nobody, from copies of the tool and the plugins in dir, which nobody can
// reach wherever the checkout lies. Returns the plugins' paths for the run.
struct OrdinaryRun {
    std::string program;
    std::vector<std::string> args;  // before the tool's own arguments
};

OrdinaryRun AsOrdinaryUser(const TempDir& dir) {
    // Sticky and open to all, so that nobody may write its markers there.
    fs::permissions(dir.Path(), fs::all_all | fs::sticky_bit);
    if (geteuid() != 0) return {ToolPath(), {}};
    fs::copy_file(ToolPath(), dir / "dvrcore-inspect");
    fs::permissions(dir / "dvrcore-inspect", fs::owner_all | fs::others_read | fs::others_exe);
    return {TestHelperPath("launch_as"), {"--as", "65534:65534", "--", dir / "dvrcore-inspect"}};
}

ToolRun RunAsOrdinaryUser(const TempDir& dir, const std::vector<std::string>& toolArgs) {
    OrdinaryRun run = AsOrdinaryUser(dir);
    run.args.insert(run.args.end(), toolArgs.begin(), toolArgs.end());
    return RunTool(run.args, dir.Path(), run.program);
}

TEST(InspectFiles, AFileThisUserMayNotReadIsSaidToBeSo) {
    TempDir dir("inspect-unreadable");
    ASSERT_TRUE(dir.Made());
    fs::copy_file(Plugin("well_formed"), dir / "secret.so");
    // Only its owner may write it: root owns it when the tool runs as nobody.
    fs::permissions(dir / "secret.so", geteuid() == 0 ? fs::owner_read | fs::owner_write : fs::no_perms);
    const ToolRun run = RunAsOrdinaryUser(dir, {dir / "secret.so"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> problems = ProblemLines(run.out);
    ASSERT_EQ(problems.size(), 1u) << run.out << run.err;
    EXPECT_EQ(problems[0].find(dir / "secret.so: problem [not-readable]: not readable by this user (uid "), 0u)
        << problems[0];
    EXPECT_NE(problems[0].find("Permission denied"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].find("not installed"), std::string::npos) << problems[0];
}

TEST(InspectFiles, TheChildAndWhatItStartsAreHeldToTheProcessLimit) {
    TempDir dir("inspect-nproc");
    ASSERT_TRUE(dir.Made());
    fs::copy_file(Plugin("forks_many_in_load"), dir / "forks_many_in_load.so");
    fs::permissions(dir / "forks_many_in_load.so", fs::owner_all | fs::others_read | fs::others_exe);
    const ToolRun run = RunAsOrdinaryUser(dir, {"--processes", "5", dir / "forks_many_in_load.so"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t at = run.out.find("  Load returned ");
    ASSERT_NE(at, std::string::npos) << run.out << run.err;
    // Four besides the child itself; a few more only if other processes of the user ended meanwhile.
    const int started = std::atoi(run.out.c_str() + at + std::strlen("  Load returned "));
    EXPECT_GE(started, 1) << run.out;
    EXPECT_LE(started, 8) << run.out;
    const std::vector<pid_t> marked = MarkedProcesses(dir, "forks_many_in_load");
    EXPECT_EQ(marked.size(), static_cast<size_t>(started));
    for (pid_t pid : marked) EXPECT_TRUE(Gone(pid)) << "process " << pid << " is still there";
    EXPECT_NE(run.out.find("problem [processes-left]: " + std::to_string(started) + " processes it started"),
              std::string::npos)
        << run.out;
}

struct UsageCase {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error, or on standard output for --help
};

TEST(InspectUsage, BadArgumentsExitTwoAndHelpExitsZero) {
    const std::vector<UsageCase> cases = {
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"--timeout", "0", Plugin("well_formed")}, 2, "--timeout needs a number of seconds above 0"},
        {{"--timeout", "soon", Plugin("well_formed")}, 2, "--timeout needs a number of seconds above 0"},
        {{"--dir"}, 2, "--dir needs a value"},
        {{"--memory", "0x100", Plugin("well_formed")}, 2, "--memory needs a whole number above 0"},
        {{"--processes", "-1", Plugin("well_formed")}, 2, "--processes needs a whole number above 0"},
        {{"--processes"}, 2, "--processes needs a value"},
        {{"--dir", "/tmp", Plugin("well_formed")}, 2, "give plugin files or --dir, not both"},
        {{"--help"}, 0, "Usage: dvrcore-inspect"},
        {{"--help"}, 0, "at most 4096 MiB of address space beyond the tool's own (--memory)"},
        {{"--help"}, 0, "at most 64 processes and threads, its own included, beyond those its user already runs"},
        {{"-h"}, 0, "Exit status: 0 no problem found, 1 problems found, 2 usage error."},
    };
    for (const UsageCase& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.out << run.err;
        const std::string& text = c.status == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.args[0] << "\n" << run.out << run.err;
    }
}

// --- The directory form.

TEST(InspectDirectory, PredictsTheWinnerTheRefusalsAndTheFailedListTheCoreProduces) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\nmask1=0x6\nwrite=1\n");
    daemon.AddProbe("b", "id=0x20000\n");
    daemon.AddProbe("c", "id=0x12c0000\nunload_error=5\n");
    daemon.AddProbe("d", "id=0x30000\n");
    // Refused after its Load, with no Unload to call.
    daemon.AddPlugin("index_300", "e.so");
    WriteText(daemon.PluginDir() + "/junk.so", "not a shared object");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    const std::string coreOutput = daemon.Output();
    const std::vector<std::string> opened = ProbeSequence(daemon, "open");
    const std::string status = daemon.ReadFile("plugins.xml");

    const ToolRun run = RunTool({"--json", "--dir", daemon.PluginDir()}, daemon.WorkDir());
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    const pt::ptree tree = ParseJson(run.out);

    // Every line the tool says the core logs, the core logged, in the same order.
    std::vector<std::string> predicted;
    for (const auto& candidate : tree.get_child("candidates"))
        for (const auto& line : candidate.second.get_child("coreLogLines"))
            predicted.push_back(line.second.get<std::string>("text"));
    ASSERT_FALSE(predicted.empty());
    size_t at = 0;
    for (const std::string& line : predicted) {
        const size_t found = coreOutput.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << coreOutput;
        at = found + line.size();
    }
    EXPECT_NE(std::find(predicted.begin(), predicted.end(), "plugin b.so ID 0x00020000 already loaded"),
              predicted.end());
    EXPECT_NE(std::find(predicted.begin(), predicted.end(),
                        "plugin c.so ID 0x012C0000 exceeds the log level array size, set LogLevelArraySize to 0xfff"),
              predicted.end());
    // How the core discards plugins refused after their Load: Unload called, or the code kept mapped.
    EXPECT_NE(std::find(predicted.begin(), predicted.end(), "plugin c.so unload returned 0 error 5"), predicted.end());
    EXPECT_NE(std::find(predicted.begin(), predicted.end(), "plugin e.so exports no Unload: its code stays mapped"),
              predicted.end());

    // The plugins the core went on to open are the tool's plugin list.
    std::vector<std::string> listed;
    for (const auto& plugin : tree.get_child("pluginList")) listed.push_back(plugin.second.get<std::string>("name"));
    EXPECT_EQ(listed, opened);
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "d"}));

    // What the core lists as failed in its status document.
    const pt::ptree& failed = tree.get_child("failedPlugins");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.begin()->first, "junk.so");
    EXPECT_NE(status.find("Name=\"junk.so\" Version=\"" + failed.begin()->second.data() + "\""), std::string::npos)
        << status << "\n"
        << run.out;

    // Mask 1 reaches a.so with two classes; d.so declared no Write delivery.
    for (const auto& row : tree.get_child("routing")) {
        std::vector<std::string> receivers;
        for (const auto& receiver : row.second.get_child("receivers"))
            receivers.push_back(receiver.second.get<std::string>("file"));
        EXPECT_EQ(receivers, std::vector<std::string>{"a.so"}) << row.second.get<int>("mask");
    }
}

TEST(InspectDirectory, TextFormShowsRefusalsIgnoredEntriesAndRouting) {
    TempDir dir("inspect-dir");
    ASSERT_TRUE(dir.Made());
    fs::create_directories(dir / "plugins");
    fs::copy_file(Plugin("well_formed"), dir / "plugins/one.so");
    fs::copy_file(Plugin("well_formed"), dir / "plugins/two.so");
    fs::copy_file(Plugin("write_without_masks"), dir / "plugins/all.so");
    fs::copy_file(Plugin("well_formed"), dir / "plugins/upper.SO");
    fs::create_directories(dir / "plugins/sub.so");
    // A reader: keyed requests match class bits 23 and 24 both with mask bit 23.
    fs::copy_file(Plugin("probe"), dir / "plugins/reader.so");
    WriteText(dir / "reader.conf", "id=0x350000\nreader=1\nmask2=0x800000\n");
    const ToolRun run = RunTool({"--dir", dir / "plugins"}, dir.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    for (const std::string& line : {
             "  " + (dir / "plugins/all.so") + ": loaded, ID 0x00300000, name \"all\"\n",
             "  " + (dir / "plugins/one.so") + ": loaded, ID 0x002B0000, name \"one\"\n",
             "  " + (dir / "plugins/two.so") + ": refused: ID 0x002B0000 is kept by one.so\n",
             "  " + (dir / "plugins/sub.so") + ": a directory, not a plugin file\n",
             "  " + (dir / "plugins/upper.SO") + ": extension \".SO\"; the core takes \".so\" exactly\n",
             std::string("  [50] plugin two.so ID 0x002B0000 already loaded\n"),
             std::string("  mask 0 (kind bit 0x1): all.so [class 0 only] one.so [class 0 only]\n"),
             std::string("  mask 1 (kind bit 0x2): all.so [class 0 only] one.so [classes made of 0x2 0x4]\n"),
             std::string("  two.so: problem [duplicate-id]: ID 0x002B0000 is already taken by one.so"),
             std::string("  all.so: problem [write-without-masks]: "),
             std::string(
                 "  mask 2 (kind bit 0x4): reader.so [classes made of 0x800000 0x1000000 (ClassThrottleable)]\n"),
             std::string("  mask 3 (kind bit 0x8): reader.so [class 0 only]\n"),
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

struct InstalledCase {
    const char* what;
    const char* core;  // where a core lies relative to the tree, or null
    const char* link;  // a link beside the tool to that core, or null
    const char* base;  // whose plugins/ directory is taken
};

TEST(InspectDirectory, WithoutArgumentsTakesThePluginsBesideTheCoreItFindsOrBesideItself) {
    const std::vector<InstalledCase> cases = {
        {"no core anywhere", nullptr, nullptr, "bin"},
        {"a core beside the tool, as in the build tree", "bin/dvrcore", nullptr, "bin"},
        {"an installed core in ../lib/dvrcore", "lib/dvrcore/dvrcore", nullptr, "lib/dvrcore"},
        {"a link beside the tool to a core elsewhere", "opt/core/dvrcore", "bin/dvrcore", "opt/core"},
    };
    for (const InstalledCase& c : cases) {
        TempDir dir("inspect-installed");
        ASSERT_TRUE(dir.Made());
        fs::create_directories(dir / "bin");
        fs::copy_file(ToolPath(), dir / "bin/dvrcore-inspect");
        fs::permissions(dir / "bin/dvrcore-inspect", fs::owner_all);
        if (c.core) {
            fs::create_directories(fs::path(dir / c.core).parent_path());
            WriteText(dir / c.core, "");
        }
        if (c.link) fs::create_symlink(dir / c.core, dir / c.link);
        const std::string base = dir / c.base;
        fs::create_directories(base + "/plugins");
        fs::copy_file(Plugin("well_formed"), base + "/plugins/mine.so");
        // Reached through a link, as an installed tool may be: its real path decides.
        fs::create_symlink(dir / "bin/dvrcore-inspect", dir / "inspect-link");
        const ToolRun run = RunTool({}, "/", dir / "inspect-link");
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(base + "/plugins/mine.so: loaded"), std::string::npos) << c.what << "\n" << run.out;
    }
}

// Without arguments the tool takes the further directories of DVRCORE_PLUGIN_PATH as the core
// does: after the core's own, and none that others may write, with the core's line as a problem.
TEST(InspectDirectory, WithoutArgumentsAlsoTakesThePluginPathAsTheCoreDoes) {
    TempDir dir("inspect-path");
    ASSERT_TRUE(dir.Made());
    fs::create_directories(dir / "bin/plugins");
    fs::copy_file(ToolPath(), dir / "bin/dvrcore-inspect");
    fs::permissions(dir / "bin/dvrcore-inspect", fs::owner_all);
    WriteText(dir / "bin/dvrcore", "");
    fs::copy_file(Plugin("well_formed"), dir / "bin/plugins/mine.so");
    for (const char* name : {"safe", "open"}) fs::create_directories(dir / name);
    chmod((dir / "safe").c_str(), 0755);
    chmod((dir / "open").c_str(), 0775);
    fs::copy_file(Plugin("only_load"), dir / "safe/extra.so");
    fs::copy_file(Plugin("only_load"), dir / "open/never.so");
    ASSERT_EQ(setenv("DVRCORE_PLUGIN_PATH", (dir / "open" + ":" + dir / "safe").c_str(), 1), 0);
    const ToolRun run = RunTool({}, "/", dir / "bin/dvrcore-inspect");
    unsetenv("DVRCORE_PLUGIN_PATH");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t mine = run.out.find(dir / "bin/plugins/mine.so: loaded");
    const size_t extra = run.out.find(dir / "safe/extra.so: loaded");
    EXPECT_NE(mine, std::string::npos) << run.out;
    EXPECT_NE(extra, std::string::npos) << run.out;
    EXPECT_LT(mine, extra) << run.out;
    EXPECT_EQ(run.out.find("never.so: loaded"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Core: plugin directory '" + dir / "open" + "' left out: " + dir / "open" +
                           " is group-writable (mode 0775)"),
              std::string::npos)
        << run.out;
}

}  // namespace
