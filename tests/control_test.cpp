// The control socket of the real binary and dvrcore-ctl: state, run-time log levels, who may
// connect, and clients that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"
#include "live_view/control_client.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned TalkerIndex = 0x21;

std::string Ctl() {
    return std::string(DVR_BINARY_DIR) + "/dvrcore-ctl";
}

// A core with the talker plugin at index 0x21, identified by its supervisor and started.
class TalkingCore {
public:
    explicit TalkingCore(const std::string& workFile = "", const std::string& coreXml = "") {
        daemon.AddPlugin("talker");
        // Not a shared object: the loader cannot open it, so it is listed as failed.
        std::FILE* junk = std::fopen((daemon.PluginDir() + "/garbage.so").c_str(), "w");
        std::fputs("not an object\n", junk);
        std::fclose(junk);
        if (!workFile.empty()) daemon.WriteFile(workFile, "not a socket\n");
        if (!coreXml.empty()) daemon.WriteFile("core.xml", coreXml);
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity()));
        started = daemon.WaitStarted(30s);
    }
    // The talker logs text at level.
    void Say(uint32_t level, const std::string& text) {
        SendMessage(daemon.SupervisorFd(), IpcPacket(level, TargetOfIndex(TalkerIndex), text));
    }
    ProgramResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {Ctl(), "--dir", daemon.WorkDir()});
        return RunProgram(args);
    }
    Daemon daemon;
    bool started = false;
};

TEST(Control, StatusListsPluginsFailedPluginsAndTheSupervisor) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    const ProgramResult text = core.Run({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("supervisor: devsup 1.0"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0x00210000    33 talker"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("failed: garbage.so: "), std::string::npos) << text.out;

    const ProgramResult json = core.Run({"--json", "status"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_NE(
        json.out.find("{\"id\":\"0x00210000\",\"index\":33,\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,"
                      "\"logLevel\":-1"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"failed\":[{\"file\":\"garbage.so\",\"reason\":"), std::string::npos) << json.out;
}

// The LogLevel attribute of the Plugin element with ID id in a saved core.xml.
std::string LevelSavedFor(const std::string& xml, const std::string& id) {
    const size_t element = xml.find("<Plugin ID=\"" + id + "\"");
    if (element == std::string::npos) return "none";
    const size_t level = xml.find(" LogLevel=\"", element);
    if (level == std::string::npos) return "none";
    const size_t from = level + 11;
    return xml.substr(from, xml.find('"', from) - from);
}

TEST(Control, LogLevelChangesWhatPassesAtOnceAndTheNextStartReadsItBack) {
    std::string savedCoreXml;
    {
        TalkingCore core;
        ASSERT_TRUE(core.started);
        core.Say(30, "heard before");
        ASSERT_TRUE(core.daemon.WaitForOutput("heard before"));

        const ProgramResult set = core.Run({"log-level", "talker", "40"});
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.out, "log level of talker (0x00210000) is 40\n");
        // Packets are handled in order, so once the second message is out the first was judged.
        core.Say(30, "dropped after");
        core.Say(40, "heard after");
        ASSERT_TRUE(core.daemon.WaitForOutput("heard after"));
        EXPECT_EQ(core.daemon.Output().find("dropped after"), std::string::npos);
        // The plugins hear of it as of any configuration update.
        EXPECT_TRUE(WaitForProbeLog(core.daemon, "talker",
                                    "update <Corv Delta=\"1\"><Modules><Module><Plugin ID=\"2162688\" "
                                    "LogLevel=\"40\"/></Module></Modules></Corv>"));

        // Two operators at once, on two entries: both changes are applied (they may be handed to
        // the core as one update) before either is answered, and both are saved.
        ControlConnection first, second;
        std::string why, firstAnswer, secondAnswer;
        ASSERT_TRUE(first.Connect(core.daemon.WorkDir(), "", &why)) << why;
        ASSERT_TRUE(second.Connect(core.daemon.WorkDir(), "", &why)) << why;
        std::thread other([&] { EXPECT_TRUE(second.Request("log-level core 10", &secondAnswer)); });
        EXPECT_TRUE(first.Request("log-level talker 40", &firstAnswer));
        other.join();
        EXPECT_EQ(firstAnswer, "log level of talker (0x00210000) is 40\n");
        EXPECT_EQ(secondAnswer, "log level of core (0x80000000) is 10\n");
        const ProgramResult both = core.Run({"--json", "status"});
        EXPECT_NE(both.out.find("\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,\"logLevel\":40,"),
                  std::string::npos)
            << both.out;
        core.daemon.Signal(SIGTERM);
        ASSERT_EQ(core.daemon.WaitExit(), 0);
        savedCoreXml = core.daemon.ReadFile("core.xml");
    }
    EXPECT_NE(savedCoreXml.find("<Plugin ID=\"2162688\" Filename=\"talker.so\""), std::string::npos);
    EXPECT_EQ(LevelSavedFor(savedCoreXml, "2162688"), "40") << savedCoreXml;
    EXPECT_EQ(LevelSavedFor(savedCoreXml, "-2147483648"), "10") << savedCoreXml;

    TalkingCore next("", savedCoreXml);
    ASSERT_TRUE(next.started);
    const ProgramResult json = next.Run({"--json", "status"});
    EXPECT_NE(json.out.find("\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,\"logLevel\":40,"),
              std::string::npos)
        << json.out;
    next.Say(30, "still dropped");
    next.Say(40, "still heard");
    ASSERT_TRUE(next.daemon.WaitForOutput("still heard"));
    EXPECT_EQ(next.daemon.Output().find("still dropped"), std::string::npos);
}

TEST(Control, LevelsAreReadInDecimalByTheToolAndByTheCore) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    const ProgramResult leadingZero = core.Run({"log-level", "talker", "050"});
    EXPECT_EQ(leadingZero.status, 0) << leadingZero.err;
    EXPECT_EQ(leadingZero.out, "log level of talker (0x00210000) is 50\n");
    // A client other than the tool gets the same reading from the core.
    ControlConnection connection;
    std::string why, answer;
    ASSERT_TRUE(connection.Connect(core.daemon.WorkDir(), "", &why)) << why;
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"log-level talker 010", "log level of talker (0x00210000) is 10\n"},
        {"log-level talker 0x32", "error: level must be a number from -1 to 100: 0x32\n"},
        {"log-level talker +5", "error: level must be a number from -1 to 100: +5\n"},
        {"log-level talker 101", "error: level must be a number from -1 to 100: 101\n"},
        {"log-level talker -2", "error: level must be a number from -1 to 100: -2\n"},
        {"log-level talker -01", "log level of talker (0x00210000) is -1\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(connection.Request(c.request, &answer)) << c.request;
        EXPECT_EQ(answer, c.answer) << c.request;
    }
    // The monitor's level filter reads levels the same way.
    ASSERT_TRUE(connection.Request("monitor level=0x32", &answer));
    EXPECT_EQ(answer, "error: bad monitor filter level=0x32\n");
    ASSERT_TRUE(connection.Request("monitor level=050", &answer));
    EXPECT_EQ(answer, "monitoring\n");
}

TEST(Control, RefusedRequestsExitWithStatusOneAndUsageErrorsWithTwo) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"log-level", "nobody", "40"}, 1, "error: no plugin nobody (there are: core, talker)\n"},
        // Levels are decimal only, from -1 to 100: anything else is a usage error before the core
        // is asked (the core refuses them too, for clients of its own).
        {{"log-level", "talker", "101"}, 2, nullptr},
        {{"log-level", "talker", "-2"}, 2, nullptr},
        {{"log-level", "talker", "4x"}, 2, nullptr},
        {{"log-level", "talker", "0x32"}, 2, nullptr},
        {{"log-level", "talker", "+5"}, 2, nullptr},
        {{"log-level", "talker", "99999999999999999999"}, 2, nullptr},
        {{"log-level", "talker"}, 2, nullptr},
        {{"frobnicate"}, 2, nullptr},
        {{"--bogus", "status"}, 2, nullptr},
    };
    for (const auto& c : cases) {
        const ProgramResult result = core.Run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0];
        if (c.err) {
            EXPECT_EQ(result.err, c.err);
        } else {
            EXPECT_NE(result.err.find("usage: dvrcore-ctl"), std::string::npos) << result.err;
        }
    }
    const ProgramResult json = core.Run({"--json", "log-level", "nobody", "1"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\":\"no plugin nobody (there are: core, talker)\"}\n");

    ProgramResult away = RunProgram({Ctl(), "--dir", core.daemon.Root(), "status"});
    EXPECT_EQ(away.status, 1);
    EXPECT_NE(away.err.find("dvrcore-ctl: cannot reach the core: "), std::string::npos) << away.err;
}

// The answers a session gives in each form, byte for byte, as clients other than the tools
// parse them; those that turn the session into a stream each on a connection of its own.
TEST(Control, EachAnswerKeepsItsExactFormAsTextAndAsJson) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    const std::string help =
        "requests: status, stats, metrics, log-level PLUGIN LEVEL, monitor [source=ID|NAME] [kind=N] [class=N] "
        "[level=N] [type=event,log,ipc-in,ipc-out,refused,request,cancel], capture [the monitor's filters] "
        "[cap=BYTES] [buffer=BYTES], help; add --json for JSON";
    const struct {
        const char* request;
        std::string answer;
    } cases[] = {
        {"help", help + "\n"},
        {"--json help", "{\"help\":\"" + help + "\"}\n"},
        {" ", "error: empty request; try help\n"},
        {"--json", "{\"error\":\"empty request; try help\"}\n"},
        {"--json metrics", "{\"error\":\"metrics are text only\"}\n"},
        {"frob\x01\xff", "error: unknown request: frob\\x01\\xff\n"},
        {"--json frob\x01\xff", "{\"error\":\"unknown request: --json frob\\u0001\\ufffd\"}\n"},
        {"log-level talker 40 --json", "{\"ok\":true,\"id\":\"0x00210000\",\"name\":\"talker\",\"logLevel\":40}\n"},
        {"log-level core -1", "log level of core (0x80000000) is -1\n"},
        {"--json log-level 2162688 x", "{\"error\":\"level must be a number from -1 to 100: x\"}\n"},
        {"--json monitor type=nothing", "{\"error\":\"unknown record type nothing\"}\n"},
        {"capture cap=x\x1b", "error: cap must be a number of bytes up to 8388608\n"},
        // What a client sent is shown safely in every refusal, a capture's as a monitor's.
        {"capture type=a\x1b[2J", "error: unknown record type a\\x1b[2J\n"},
        {"monitor source=a\x1b[2J", "error: no plugin a\\x1b[2J (there are: core, talker)\n"},
        {"--json capture buffer=1", "{\"error\":\"buffer must be a number of bytes from 65536 to 268435456\"}\n"},
    };
    ControlConnection connection;
    std::string why, answer;
    ASSERT_TRUE(connection.Connect(core.daemon.WorkDir(), "", &why)) << why;
    for (const auto& c : cases) {
        ASSERT_TRUE(connection.Request(c.request, &answer)) << c.request;
        EXPECT_EQ(answer, c.answer) << c.request;
    }
    const struct {
        const char* request;
        const char* answer;
    } streams[] = {
        {"monitor", "monitoring\n"},
        {"monitor --json kind=64", "{\"monitoring\":true}\n"},
        // The byte that carried the capture's descriptor comes first.
        {"capture", "Ccapturing\n"},
        {"--json capture cap=1024 buffer=65536", "C{\"capturing\":true,\"cap\":1024,\"buffer\":65536}\n"},
    };
    for (const auto& s : streams) {
        ControlConnection streaming;
        ASSERT_TRUE(streaming.Connect(core.daemon.WorkDir(), "", &why)) << why;
        ASSERT_TRUE(streaming.Request(s.request, &answer)) << s.request;
        EXPECT_EQ(answer, s.answer) << s.request;
    }
}

// Raw clients of the socket, as a careless or hostile program of the same user would be.
int RawClient(const Daemon& daemon) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = daemon.WorkDir() + "/dvrcore.sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadUntilBlankLine(int fd) {
    std::string text;
    char c;
    while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
        if (read(fd, &c, 1) != 1) break;
        text.push_back(c);
    }
    return text;
}

TEST(Control, MisbehavingClientsGetClearErrorsAndTheCoreGoesOn) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    std::vector<int> held;

    const int garbage = RawClient(core.daemon);
    ASSERT_GE(garbage, 0);
    const std::string junk("\x01\xff\xfe garbage\n", 12);
    ASSERT_EQ(write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    EXPECT_EQ(ReadUntilBlankLine(garbage).compare(0, 24, "error: unknown request: "), 0);
    // The same client may go on asking.
    ASSERT_EQ(write(garbage, "help\n", 5), 5);
    EXPECT_EQ(ReadUntilBlankLine(garbage).compare(0, 10, "requests: "), 0);
    close(garbage);

    const int longLine = RawClient(core.daemon);
    const std::string flood(64 * 1024, 'x');
    (void)!write(longLine, flood.data(), flood.size());
    EXPECT_EQ(ReadUntilBlankLine(longLine), "error: request too long\n\n");
    char c;
    // Closed with the rest of the flood unread, the end may come as a reset.
    EXPECT_LE(read(longLine, &c, 1), 0) << "the session ends after a request that is too long";
    close(longLine);

    // Partial requests, and clients that ask and never read, hold their slot (for seconds at
    // most) but nothing else.
    for (int i = 0; i < 20; ++i) {
        const int fd = RawClient(core.daemon);
        ASSERT_GE(fd, 0);
        if (i % 2) {
            (void)!write(fd, "sta", 3);
        } else {
            for (int n = 0; n < 200; ++n) (void)!write(fd, "status\n", 7);
        }
        held.push_back(fd);
    }
    // A thousand clients that come and go leave nothing behind.
    for (int i = 0; i < 1000; ++i) {
        const int fd = RawClient(core.daemon);
        if (fd >= 0) close(fd);
    }
    for (int fd : held) close(fd);
    held.clear();

    core.Say(50, "still talking");
    EXPECT_TRUE(core.daemon.WaitForOutput("still talking"));
    const ProgramResult status = core.Run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    core.daemon.Signal(SIGTERM);
    EXPECT_EQ(core.daemon.WaitExit(), 0);
    EXPECT_FALSE(core.daemon.FileExists("dvrcore.sock")) << "the core removes its socket when it ends";
}

// A client that has waited too long gets one of these lines, then the end of its session.
const std::string IdleLine = "error: no complete request in time, closing\n\n";
const std::string MadeRoomLine = "error: closed to make room for another client\n\n";

void GiveUpReadingAfter(int fd, int seconds) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

TEST(Control, AnOperatorIsAnsweredWhileSixtyFourIdleAndHalfWrittenClientsHoldEverySlot) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    std::vector<int> held;
    // No idle limit can have ended a held session before this plus the limit.
    const auto heldSince = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
        const int fd = RawClient(core.daemon);
        ASSERT_GE(fd, 0);
        GiveUpReadingAfter(fd, 60);
        if (i % 2) {
            ASSERT_EQ(write(fd, "sta", 3), 3);
        } else {
            // Served once: idle from its answer on.
            ASSERT_EQ(write(fd, "help\n", 5), 5);
            ASSERT_EQ(ReadUntilBlankLine(fd).compare(0, 10, "requests: "), 0);
        }
        held.push_back(fd);
    }

    // Until the held have waited a moment, a newcomer may be told the table is full; then it
    // takes the slot of the one that has waited longest.
    std::string answer;
    ASSERT_TRUE(WaitUntil(
        [&] {
            ControlConnection operatorClient;
            std::string why;
            if (!operatorClient.Connect(core.daemon.WorkDir(), "", &why)) return false;
            if (!operatorClient.Request("status", &answer)) return false;
            EXPECT_TRUE(answer.compare(0, 5, "core ") == 0 || answer == "error: too many clients\n") << answer;
            return answer.compare(0, 5, "core ") == 0;
        },
        30s));
    EXPECT_NE(answer.find("talker.so"), std::string::npos) << answer;
    const bool beforeAnyIdleLimit = std::chrono::steady_clock::now() - heldSince < 4s;

    // Each held client is told why its session ends, in one line, and nothing else.
    size_t madeRoom = 0;
    for (int fd : held) {
        const std::string last = ReadUntilBlankLine(fd);
        EXPECT_TRUE(last == IdleLine || last == MadeRoomLine) << last;
        if (last == MadeRoomLine) ++madeRoom;
        char c;
        EXPECT_LE(read(fd, &c, 1), 0);
        close(fd);
    }
    if (beforeAnyIdleLimit) {
        EXPECT_GE(madeRoom, 1u);
    }
    core.Say(50, "still talking");
    EXPECT_TRUE(core.daemon.WaitForOutput("still talking"));
}

TEST(Control, AMonitorKeepsItsSessionPastTheIdleLimitThatEndsAQuietClient) {
    TalkingCore core;
    ASSERT_TRUE(core.started);
    ControlConnection monitor;
    std::string why, answer;
    ASSERT_TRUE(monitor.Connect(core.daemon.WorkDir(), "", &why)) << why;
    ASSERT_TRUE(monitor.Request("monitor source=talker type=log", &answer));
    ASSERT_EQ(answer, "monitoring\n");
    GiveUpReadingAfter(monitor.Fd(), 60);
    const int quiet = RawClient(core.daemon);
    ASSERT_GE(quiet, 0);
    GiveUpReadingAfter(quiet, 60);
    EXPECT_EQ(ReadUntilBlankLine(quiet), IdleLine);
    close(quiet);

    core.Say(50, "past the idle limit");
    std::string line;
    bool seen = false;
    while (!seen && monitor.ReadLine(&line)) seen = line.find("\"past the idle limit\"") != std::string::npos;
    EXPECT_TRUE(seen) << "the monitor's session ended";
}

TEST(Control, OnlyTheCoresOwnUserOrRootIsAdmitted) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    TalkingCore core;
    ASSERT_TRUE(core.started);
    struct stat socketStatus {};
    ASSERT_EQ(stat((core.daemon.WorkDir() + "/dvrcore.sock").c_str(), &socketStatus), 0);
    EXPECT_EQ(socketStatus.st_mode & 07777, 0600u);
    // Let another user reach the directory, so what stops it is the socket itself.
    chmod(core.daemon.Root().c_str(), 0755);
    chmod(core.daemon.WorkDir().c_str(), 0755);
    // The checkout may lie where that user cannot enter: it runs a copy from the reachable root.
    const std::string ctlCopy = core.daemon.Root() + "/dvrcore-ctl";
    boost::filesystem::copy_file(Ctl(), ctlCopy);
    chmod(ctlCopy.c_str(), 0755);
    const std::vector<std::string> asNobody{TestHelperPath("launch_as"), "--as", "65534:65534", "--", ctlCopy, "--dir",
                                            core.daemon.WorkDir(), "status"};
    const ProgramResult byMode = RunProgram(asNobody);
    EXPECT_EQ(byMode.status, 1);
    EXPECT_NE(byMode.err.find("Permission denied"), std::string::npos) << byMode.err;

    // With the file mode opened, the peer's credentials still keep it out, and the core says so.
    chmod((core.daemon.WorkDir() + "/dvrcore.sock").c_str(), 0666);
    const ProgramResult byCredentials = RunProgram(asNobody);
    EXPECT_EQ(byCredentials.status, 1);
    EXPECT_TRUE(core.daemon.WaitForOutput("control socket refused a client of user 65534 (process "));
    EXPECT_EQ(core.Run({"status"}).status, 0);
}

TEST(Control, AFileInTheWayIsLeftAloneAndTheCoreRunsWithoutTheSocket) {
    TalkingCore core("dvrcore.sock");
    ASSERT_TRUE(core.started);
    EXPECT_TRUE(core.daemon.WaitForOutput("control socket dvrcore.sock not made: a file of that name is in the way"));
    core.Say(50, "working anyway");
    EXPECT_TRUE(core.daemon.WaitForOutput("working anyway"));
    core.daemon.Signal(SIGTERM);
    EXPECT_EQ(core.daemon.WaitExit(), 0);
    EXPECT_EQ(core.daemon.ReadFile("dvrcore.sock"), "not a socket\n");
}

}  // namespace
