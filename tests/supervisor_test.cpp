// The supervisor link of the real binary over a real socket pair: framing, stop, identity,
// forwarding to plugins, packets raised for the supervisor, and the loss of the supervisor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <vector>

#include "harness/daemon.h"
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;

// Text with its embedded zero bytes, without the terminating one.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const std::string Identity = Bytes("devsup\0" "1.0\0" "Background:false");

// The lines of a probe's log that record forwarded supervisor packets.
std::string IpcLines(const std::string& log) {
    std::string lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        if (log.compare(at, 13, "ioctl code=4 ") == 0) lines.append(log, at, end - at);
        at = end;
    }
    return lines;
}

// A core with a probe at index 5 that has heard the supervisor's identity and started.
struct LinkedCore {
    Daemon daemon;

    explicit LinkedCore(const std::string& probeConf = "id=0x50000\n", const std::string& identity = Identity) {
        daemon.AddProbe("p5", probeConf);
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        if (!identity.empty()) SendMessage(Fd(), IpcPacket(IpcPacketIdentity, 0, identity));
    }
    int Fd() const { return daemon.SupervisorFd(); }
    std::string Ioctls() { return IpcLines(daemon.ProbeLog("p5")); }
    // Sends a marker packet and waits until the probe has it: everything sent before is handled.
    bool Settle(const std::string& tag = "end") {
        const std::string marker = IpcPacket(3, TargetOfIndex(5), tag);
        if (!SendMessage(Fd(), marker)) return false;
        return WaitUntil([&] { return daemon.ProbeLog("p5").find(ProbeIoctlLine(marker)) != std::string::npos; });
    }
};

struct FramingCase {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> handled;  // packets that must reach the plugin, in order
    size_t badLengths;
};

std::string Filled(size_t size, char c) { return std::string(size, c); }

TEST(Framing, PacketsAreCutByTheirLengthHeaderAndBadLengthsDropWhatIsHeld) {
    const std::string a = IpcPacket(3, TargetOfIndex(5), "first");
    const std::string b = IpcPacket(9, TargetOfIndex(5) | 0x123, "second");
    const std::string full = IpcPacket(3, TargetOfIndex(5), Filled(65536 - 16, 'f'));
    const std::string split = IpcPacket(3, TargetOfIndex(5), Filled(300, 's'));
    const std::vector<FramingCase> cases = {
        {"two packets in one message", {a + b}, {a, b}, 0},
        {"exactly 65536 bytes", {full}, {full}, 0},
        {"length 65537, header alone", {IpcHeader(65537, TargetOfIndex(5), 3)}, {}, 1},
        {"length 65537 with all its bytes", {IpcHeader(65537, TargetOfIndex(5), 3) + Filled(65537 - 16, 'x')}, {}, 1},
        {"length 15", {IpcHeader(15, TargetOfIndex(5), 3)}, {}, 1},
        {"length 0, a valid packet behind it in the same message", {IpcHeader(0, TargetOfIndex(5), 3) + a}, {}, 1},
        {"valid packet, then a bad header in the same message", {a + IpcHeader(15, 0, 3) + b}, {a}, 1},
        {"packet split over two messages", {split.substr(0, 40), split.substr(40)}, {split}, 0},
        {"header split over two messages", {split.substr(0, 7), split.substr(7)}, {split}, 0},
        {"three packets over three messages", {a + b.substr(0, 20), b.substr(20) + a.substr(0, 3), a.substr(3)}, {a, b, a}, 0},
        // A message longer than the fixed receive area is still received whole.
        {"valid 65536 header in a longer message", {full + a}, {full, a}, 0},
        {"held fragment too short for a header, then a whole packet", {"abcde", a}, {a}, 1},
        {"bad length after a partial packet resumes at the message start", {a.substr(0, 2) + "\xff\xff", b}, {b}, 1},
    };
    for (const FramingCase& c : cases) {
        LinkedCore core;
        ASSERT_TRUE(core.daemon.WaitStarted()) << c.name;
        ASSERT_TRUE(core.Settle("begin")) << c.name;
        const size_t from = core.daemon.Output().size();
        for (const std::string& message : c.messages) ASSERT_TRUE(SendMessage(core.Fd(), message)) << c.name;
        ASSERT_TRUE(core.Settle()) << c.name << core.daemon.Output();

        std::string expected = ProbeIoctlLine(IpcPacket(3, TargetOfIndex(5), "begin"));
        for (const std::string& packet : c.handled) expected += ProbeIoctlLine(packet);
        expected += ProbeIoctlLine(IpcPacket(3, TargetOfIndex(5), "end"));
        EXPECT_EQ(core.Ioctls(), expected) << c.name;
        // The console lines come through the terminal a little after the plugin saw the marker.
        auto bad = [&] { return CountOf(core.daemon.Output().substr(from), "bad ipc packet length"); };
        WaitUntil([&] { return bad() >= c.badLengths; }, 5s);
        EXPECT_EQ(bad(), c.badLengths) << c.name;
        EXPECT_TRUE(core.daemon.Running()) << c.name;
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(), 0) << c.name;
    }
}

TEST(Framing, SplitPacketIsHandledOnlyAfterItsLastPart) {
    LinkedCore core;
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(core.Settle("begin"));
    const std::string packet = IpcPacket(3, TargetOfIndex(5), Filled(1000, 'p'));
    ASSERT_TRUE(SendMessage(core.Fd(), packet.substr(0, 500)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.daemon.ProbeLog("p5").find(ProbeIoctlLine(packet)), std::string::npos);
    ASSERT_TRUE(SendMessage(core.Fd(), packet.substr(500)));
    EXPECT_TRUE(WaitUntil([&] { return core.daemon.ProbeLog("p5").find(ProbeIoctlLine(packet)) != std::string::npos; }));
}

TEST(Framing, GarbageNeverStopsOrStallsTheCore) {
    LinkedCore core;
    ASSERT_TRUE(core.daemon.WaitStarted());
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return static_cast<char>(state >> 16);
    };
    for (int m = 0; m < 200; ++m) {
        std::string message(1 + (m * 37) % 3000, '\0');
        for (char& c : message) c = next();
        ASSERT_TRUE(SendMessage(core.Fd(), message));
    }
    // Whatever the garbage left held, a bad header at the next message start drops it.
    SendMessage(core.Fd(), IpcHeader(0, 0, 0));
    EXPECT_TRUE(core.Settle()) << core.daemon.Output();
    EXPECT_TRUE(core.daemon.Running());
}

TEST(Messages, StopPacketEndsTheCoreWithOrWithoutPayload) {
    for (const std::string& payload : {std::string(), std::string("ignored payload")}) {
        LinkedCore core;
        ASSERT_TRUE(core.daemon.WaitStarted());
        ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0, payload)));
        EXPECT_EQ(core.daemon.WaitExit(), 0) << payload.size();
        EXPECT_NE(core.daemon.Output().find("stopping core version"), std::string::npos);
        EXPECT_EQ(core.daemon.Output().find("ipc pipe disconnected"), std::string::npos);
    }
}

// Below the core's 10 s wait for the identity, with room for a loaded machine.
constexpr auto IdentityWaitEndedEarly = 9s;

TEST(Messages, StopDuringTheIdentityWaitEndsItAtOnce) {
    LinkedCore core("id=0x50000\n", "");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(core.daemon.WaitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, IdentityWaitEndedEarly);
    const std::string log = core.daemon.ProbeLog("p5");
    ASSERT_NE(log.find("open\n"), std::string::npos) << log;
    EXPECT_LT(log.find("open\n"), log.find("close\n")) << log;
}

TEST(Messages, IdentityEndsTheStartupWaitAtOnce) {
    LinkedCore core;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(core.daemon.WaitStarted());
    EXPECT_LT(std::chrono::steady_clock::now() - before, IdentityWaitEndedEarly);
}

struct IdentityCase {
    const char* name;
    std::string payload;
    bool background;
    std::string library;  // what the status document reports of the supervisor; empty: nothing
};

TEST(Messages, OnlyAnExactBackgroundFieldSilencesTheConsole) {
    const std::vector<IdentityCase> cases = {
        {"three fields", Bytes("sup\0" "2.1\0" "Background:true"), true, R"(Filename="sup" Version="2.1")"},
        {"four fields, last empty", Bytes("sup\0" "2.1\0" "Background:true\0"), true, R"(Filename="sup" Version="2.1")"},
        {"wrong case", Bytes("sup\0" "2.1\0" "Background:TRUE"), false, R"(Filename="sup" Version="2.1")"},
        {"trailing blank", Bytes("sup\0" "2.1\0" "Background:true "), false, R"(Filename="sup" Version="2.1")"},
        {"empty version", Bytes("sup\0\0" "Background:false"), false, ""},
        {"two fields", Bytes("sup\0" "Background:true"), false, R"(Filename="sup" Version="Background:true")"},
        {"one field", Bytes("only-name"), false, ""},
    };
    for (const IdentityCase& c : cases) {
        // A failing IOCTL yields a level-0 line, which the console shows unless in the background.
        LinkedCore core("id=0x50000\nioctl_ret=3\n", c.payload);
        ASSERT_TRUE(WaitUntil([&] { return core.daemon.ProbeLog("p5").find("open\n") != std::string::npos; }))
            << c.name;
        if (c.background)
            ASSERT_TRUE(WaitUntil([&] { return core.daemon.ReadFile("core.xml").find("<Corv") != std::string::npos; }));
        else
            ASSERT_TRUE(core.daemon.WaitStarted()) << c.name;
        ASSERT_TRUE(core.Settle()) << c.name;
        const bool printed = core.daemon.WaitForOutput("ipc ioctl returned 3", c.background ? 500ms : 5s);
        EXPECT_EQ(printed, !c.background) << c.name << "\n" << core.daemon.Output();
        EXPECT_EQ(core.daemon.Output().find("successfully started") == std::string::npos, c.background) << c.name;
        const std::string status = core.daemon.ReadFile("core.xml");
        if (c.library.empty())
            EXPECT_EQ(status.find("<Library"), std::string::npos) << c.name << status;
        else
            EXPECT_NE(status.find(c.library), std::string::npos) << c.name << status;
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(), 0) << c.name;
    }
}

TEST(Messages, ForwardedPacketReachesOnlyTheFirstPluginOfItsIndexWholeAndHeaderFirst) {
    Daemon daemon;
    // a5 and b5 share index 5 (a5 loads first); c6 has index 6.
    daemon.AddProbe("a5", "id=0x50000\n");
    daemon.AddProbe("b5", "id=0x50001\n");
    daemon.AddProbe("c6", "id=0x60000\n");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    const int fd = daemon.SupervisorFd();
    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketIdentity, 0, Identity)));
    ASSERT_TRUE(daemon.WaitStarted());

    const std::vector<std::string> toFive = {
        IpcPacket(3, TargetOfIndex(5), "payload"),
        IpcPacket(0x12345678, TargetOfIndex(5) | 0xFFFFF, Bytes("\0\1\2\xff")),
        IpcPacket(IpcPacketIdentity, TargetOfIndex(5)),  // no payload: forwarded like any other type
        IpcPacket(3, TargetOfIndex(5)),
    };
    std::string expected;
    for (const std::string& packet : toFive) {
        ASSERT_TRUE(SendMessage(fd, packet));
        expected += ProbeIoctlLine(packet);
    }
    ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(9), "nobody")));
    ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(0x5 | 0x100), "index 261")));
    const std::string toSix = IpcPacket(3, TargetOfIndex(6), "six");
    ASSERT_TRUE(SendMessage(fd, toSix));
    ASSERT_TRUE(WaitUntil([&] { return daemon.ProbeLog("c6").find(ProbeIoctlLine(toSix)) != std::string::npos; }));

    EXPECT_EQ(IpcLines(daemon.ProbeLog("a5")), expected);
    EXPECT_EQ(IpcLines(daemon.ProbeLog("b5")), "");
    EXPECT_EQ(IpcLines(daemon.ProbeLog("c6")), ProbeIoctlLine(toSix));
    SendMessage(fd, IpcPacket(IpcPacketStop, 0));
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(Messages, FailedIpcIoctlIsLoggedWithItsReturnValueAndError) {
    struct Case {
        std::string conf;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"id=0x50000\nioctl_error=7\n", "plugin p5.so ipc ioctl returned 0 error 7"},
        {"id=0x50000\nioctl_ret=-2\n", "plugin p5.so ipc ioctl returned -2 error 0"},
        {"id=0x50000\nioctl_ret=1\nioctl_error=9\n", "plugin p5.so ipc ioctl returned 1 error 9"},
    };
    for (const Case& c : cases) {
        LinkedCore core(c.conf);
        ASSERT_TRUE(core.daemon.WaitStarted());
        ASSERT_TRUE(core.Settle());
        EXPECT_TRUE(core.daemon.WaitForOutput(c.line)) << core.daemon.Output();
        SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(core.daemon.WaitExit(), 0);
    }
    LinkedCore quiet;
    ASSERT_TRUE(quiet.daemon.WaitStarted());
    ASSERT_TRUE(quiet.Settle());
    SendMessage(quiet.Fd(), IpcPacket(IpcPacketStop, 0));
    EXPECT_EQ(quiet.daemon.WaitExit(), 0);
    EXPECT_EQ(quiet.daemon.Output().find("ipc ioctl returned"), std::string::npos);
}

TEST(Outgoing, PacketsFromTwoThreadsArriveWholeAndInEachThreadsOrder) {
    for (size_t size : {size_t(64), size_t(65536), size_t(70000)}) {
        Daemon daemon;
        const uint32_t count = size > 1000 ? 40 : 2000;
        daemon.AddPlugin("ipc_sender");
        daemon.WriteFile("ipc_sender.conf", "count=" + std::to_string(count) + "\nsize=" + std::to_string(size) + "\n");
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        const int fd = daemon.SupervisorFd();
        ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketIdentity, 0, Identity)));
        // Larger than one message can carry: the packet leaves as messages of at most 65536 bytes.
        const size_t perPacket = (size + 65535) / 65536;
        const std::vector<std::string> messages = ReadMessages(fd, 2 * count * perPacket);
        ASSERT_EQ(messages.size(), 2 * count * perPacket) << size;

        std::map<char, uint32_t> nextSeq{{'A', 0}, {'B', 0}};
        for (size_t m = 0; m < messages.size(); m += perPacket) {
            std::string packet;
            for (size_t part = 0; part < perPacket; ++part) {
                EXPECT_LE(messages[m + part].size(), 65536u);
                packet += messages[m + part];
            }
            ASSERT_EQ(packet.size(), size);
            const char tag = packet[0];
            uint32_t seq;
            std::memcpy(&seq, packet.data() + 1, sizeof seq);
            ASSERT_TRUE(tag == 'A' || tag == 'B');
            EXPECT_EQ(seq, nextSeq[tag]++) << size;
            EXPECT_EQ(packet.find_first_not_of('\x5a', 5), std::string::npos);
        }
        EXPECT_TRUE(WaitUntil([&] { return SenderDone(daemon); }));
        EXPECT_EQ(daemon.ReadFile("ipc_sender.log"),
                  "sent A=" + std::to_string(count) + " B=" + std::to_string(count) + " refused=0\n");
        SendMessage(fd, IpcPacket(IpcPacketStop, 0));
        EXPECT_EQ(daemon.WaitExit(), 0);
    }
}

TEST(Outgoing, WithoutSupervisorEveryPacketIsRefusedAndReleased) {
    Daemon daemon;
    daemon.AddPlugin("ipc_sender");
    daemon.WriteFile("ipc_sender.conf", "count=50\nsize=1000\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted());
    ASSERT_TRUE(WaitUntil([&] { return SenderDone(daemon); }));
    EXPECT_EQ(daemon.ReadFile("ipc_sender.log"), "sent A=0 B=0 refused=100\n");
    daemon.Signal(SIGTERM);
    // Under the address sanitizer an unreleased buffer makes the exit status nonzero.
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Errors();
}

TEST(Loss, ClosingTheSupervisorEndStopsDispatchButKeepsPluginsOpen) {
    LinkedCore core;
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(core.Settle());
    core.daemon.CloseSupervisor();
    ASSERT_TRUE(core.daemon.WaitForOutput("stopping core version"));
    const std::string out = core.daemon.Output();
    const size_t first = out.find("corvantd ipc pipe disconnected");
    const size_t second = out.find("sleeping for one minute to allow active watchdogs to expire...");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, out.find("stopping core version"));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(core.daemon.Running());
    EXPECT_EQ(core.daemon.ProbeLog("p5").find("close"), std::string::npos);
}

TEST(Channel, AdoptedSocketIsNotPassedToProgramsPluginsStart) {
    Daemon daemon;
    Daemon::Options options;
    options.supervisor = true;
    options.supervisorOnStdin = true;
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketIdentity, 0, std::string("s\0v\0x", 5))));
    ASSERT_TRUE(daemon.WaitStarted());
    std::ifstream info("/proc/" + std::to_string(daemon.Pid()) + "/fdinfo/0");
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line))
        if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << std::oct << flags;
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(Channel, DescriptorThatCannotBeAdoptedEndsWithStatusTwo) {
    // Descriptor 999 is not open. Others are adopted unchecked and fail at the first receive.
    Daemon daemon;
    Daemon::Options options;
    options.args = {"999"};
    options.argsReplace = true;
    daemon.Start(options);
    EXPECT_EQ(daemon.WaitExit(), 2);
    EXPECT_NE(daemon.Output().find("failed to open ipc pipe"), std::string::npos);
    EXPECT_NE(daemon.Errors().find("failed to initialize core"), std::string::npos);
}

}  // namespace
