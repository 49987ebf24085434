// The real binary at the edges of memory: records shorter than what the core would write, and
// allocations that fail inside the core.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/supervisor_packets.h"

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

// The core with the failing allocator preloaded. Under the address sanitizer the library comes
// before the sanitizer's runtime, which it must be told to accept.
void StartWithFailingAllocator(Daemon& daemon, bool leaksExpected, Daemon::Options options = {}) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string saved = inherited ? inherited : "";
    std::string asan = saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0";
    if (leaksExpected) asan += ":detect_leaks=0";
    options.env = {"LD_PRELOAD=" DVR_FAILING_ALLOC_LIB, "ASAN_OPTIONS=" + asan};
    // The harness adds these after the test's own environment, and the first of a name counts.
    unsetenv("ASAN_OPTIONS");
    daemon.Start(options);
    if (inherited) setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

struct ExhaustionCase {
    const char* mode;
    const char* file;     // the plugin's file name
    const char* message;  // what the core says it gave up
    bool leaksExpected;   // a payload that cannot be accounted for is left allocated
};

// One allocation fails where the core can give up one operation: it says so and goes on.
TEST(ExhaustedMemory, OneFailedAllocationCostsOneOperationNeverTheProcess) {
    const std::string longName = "out_of_memory_with_a_file_name_long_enough_to_stand_out_among_allocations.so";
    const std::vector<ExhaustionCase> cases = {
        {"hold", "out_of_memory.so", "out of memory recording the hold of plugin out_of_memory.so on payload 0x", true},
        {"config_copy", "out_of_memory.so", "configuration update not applied by the core: out of memory", false},
        {"status", longName.c_str(), "configuration update cut short: out of memory", false},
    };
    for (const ExhaustionCase& c : cases) {
        SCOPED_TRACE(c.mode);
        Daemon daemon;
        const std::string file = c.file;
        const std::string stem = file.substr(0, file.size() - 3);
        daemon.AddPlugin("out_of_memory", file);
        daemon.WriteFile(stem + ".mode", std::string(c.mode) + "\n");
        StartWithFailingAllocator(daemon, c.leaksExpected);
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output() << daemon.Errors();
        ASSERT_TRUE(daemon.WaitForOutput(c.message)) << daemon.Output() << daemon.ReadFile(stem + ".log");
        if (std::string(c.mode) != "hold") {
            // The update after the failed one is applied and written whole.
            const std::regex level("Filename=\"" + stem + "\\.so\"[^>]*LogLevel=\"25\"");
            ASSERT_TRUE(WaitUntil([&] { return std::regex_search(daemon.ReadFile("core.xml"), level); }))
                << daemon.ReadFile("core.xml") << daemon.Output();
        } else {
            ASSERT_TRUE(WaitForProbeLog(daemon, stem, "write n=2")) << daemon.ReadFile(stem + ".log");
        }
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output() << daemon.Errors();

        const std::string log = daemon.ReadFile(stem + ".log");
        EXPECT_NE(log.find("failed=1"), std::string::npos) << log;
        if (std::string(c.mode) == "hold") {
            EXPECT_NE(log.find("kept intact=1"), std::string::npos) << log;
        }
        EXPECT_EQ(CountOf(daemon.Output(), c.message), 1u) << daemon.Output();
    }
}

// The numbers of the plugin's 20-byte packets (type 0x7a) the supervisor end receives, until it
// has want of them or 30 s have passed.
std::vector<uint32_t> ReceiveNumberedPackets(int fd, size_t want) {
    std::vector<uint32_t> numbers;
    std::vector<char> buffer(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (numbers.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        uint32_t words[5];
        if (got != 20) continue;
        std::memcpy(words, buffer.data(), sizeof words);
        if (words[2] == 0x7a) numbers.push_back(words[4]);
    }
    return numbers;
}

// The out_of_memory plugin in mode, under a core with the failing allocator and a supervisor that
// has identified itself: the supervisor's end, or -1 if the core did not start.
int StartSupervisedOutOfMemory(Daemon& daemon, const std::string& mode) {
    daemon.AddPlugin("out_of_memory");
    daemon.WriteFile("out_of_memory.mode", mode + "\n");
    Daemon::Options options;
    options.supervisor = true;
    StartWithFailingAllocator(daemon, false, options);
    const int fd = daemon.SupervisorFd();
    if (!SendMessage(fd, IpcPacket(IpcPacketIdentity, 0, std::string("supervisor\0" "1.0", 14)))) return -1;
    return daemon.WaitStarted() ? fd : -1;
}

// A packet for the supervisor whose hand-over to the I/O thread cannot be posted is dropped and
// said to be, its raiser is told, and the next packet posts again and goes out at once.
TEST(ExhaustedMemory, APacketWhoseHandOverCannotBePostedIsDroppedAndTheNextGoesOut) {
    Daemon daemon;
    const int fd = StartSupervisedOutOfMemory(daemon, "post");
    ASSERT_GE(fd, 0) << daemon.Output() << daemon.Errors();
    for (uint32_t n = 0; n < 2; ++n) {
        ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(0x48), "next")));
        EXPECT_EQ(ReceiveNumberedPackets(fd, 1), std::vector<uint32_t>{n}) << daemon.Output();
    }
    ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(0x48), "next")));
    // Without the drop, the fourth would wait behind a task never posted, until the stop.
    EXPECT_EQ(ReceiveNumberedPackets(fd, 1), std::vector<uint32_t>{3}) << daemon.Output();
    ASSERT_TRUE(WaitForProbeLog(daemon, "out_of_memory", "post results=-1,0")) << daemon.ReadFile("out_of_memory.log");
    const std::string dropped = "ipc packet of 20 bytes dropped: out of memory";
    ASSERT_TRUE(daemon.WaitForOutput(dropped)) << daemon.Output();

    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketStop, 0)));
    ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output() << daemon.Errors();
    EXPECT_EQ(CountOf(daemon.Output(), dropped), 1u) << daemon.Output();
    EXPECT_NE(daemon.ReadFile("out_of_memory.log").find("failed=1"), std::string::npos)
        << daemon.ReadFile("out_of_memory.log");
}

// A packet for the supervisor that the I/O thread cannot queue is freed, said to be dropped, and
// the packets after it still go out.
TEST(ExhaustedMemory, APacketTheSendQueueCannotTakeIsDroppedAloneAndFreed) {
    Daemon daemon;
    const int fd = StartSupervisedOutOfMemory(daemon, "packet");
    ASSERT_GE(fd, 0) << daemon.Output() << daemon.Errors();
    ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(0x48), "where")));
    ASSERT_TRUE(WaitForProbeLog(daemon, "out_of_memory", "packets raised=100 accepted=100"))
        << daemon.ReadFile("out_of_memory.log");
    const std::string dropped = "ipc packet of 20 bytes dropped: out of memory";
    ASSERT_TRUE(daemon.WaitForOutput(dropped)) << daemon.Output();

    const std::vector<uint32_t> numbers = ReceiveNumberedPackets(fd, 99);
    // Every packet but the one dropped, in the order raised.
    ASSERT_EQ(numbers.size(), 99u) << daemon.Output();
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);

    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketStop, 0)));
    ASSERT_EQ(daemon.WaitExit(std::chrono::seconds(30)), 0) << daemon.Output() << daemon.Errors();
    EXPECT_NE(daemon.ReadFile("out_of_memory.log").find("failed=1"), std::string::npos)
        << daemon.ReadFile("out_of_memory.log");
    EXPECT_EQ(CountOf(daemon.Output(), dropped), 1u) << daemon.Output();
}

}  // namespace
