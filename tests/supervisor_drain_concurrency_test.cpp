// The stop's drain of what plugins handed over for the supervisor, with plugins and supervisors
// that make it hard: a plugin that goes on sending after its Close, a supervisor that reads slowly.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness/ipc_edges_core.h"

namespace {

using namespace std::chrono_literals;

char TagOf(const std::string& message) {
    return message.size() > 4 ? message[4] : '\0';
}

// Packets are numbered in the order they were raised: every one must arrive once, in order.
void ExpectInRaisingOrder(const std::vector<std::string>& messages) {
    for (size_t i = 1; i < messages.size(); ++i) {
        ASSERT_LT(SeqOf(messages[i - 1]), SeqOf(messages[i])) << "message " << i;
    }
}

TEST(StopDrain, APluginSendingFromCloseUntilUnloadNeitherHoldsTheStopNorLosesAPacketAnsweredZero) {
    EdgesCore core("close_packets=5\nlate_packets=1\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
    // Well short of the drain's 60 s cap, which a sender that never lets the queue empty would
    // otherwise reach. Read until the core's end closes.
    const std::vector<std::string> messages = ReadMessages(core.Fd(), SIZE_MAX, 40s);
    ASSERT_EQ(core.daemon.WaitExit(10s), 0);

    unsigned accepted = 0, refused = 0, full = 0;
    const std::string log = core.Log();
    const size_t line = log.find("late accepted ");
    ASSERT_NE(line, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + line, "late accepted %u refused %u full %u", &accepted, &refused, &full), 3);
    // Unload waited for a refusal: every packet raised once the plugins are closed is refused.
    EXPECT_GE(refused, 1u);
    size_t fromClose = 0, late = 0;
    for (const std::string& message : messages) {
        fromClose += TagOf(message) == 'C';
        late += TagOf(message) == 'L';
    }
    EXPECT_EQ(fromClose, 5u);
    EXPECT_EQ(late, accepted) << "refused " << refused << " full " << full;
    ExpectInRaisingOrder(messages);
    const std::string output = core.daemon.Output();
    EXPECT_EQ(output.find("supervisor did not read"), std::string::npos) << output;
    EXPECT_NE(output.find("packets for the supervisor raised after the plugins were closed were refused"),
              std::string::npos)
        << output;
}

TEST(StopDrain, ASupervisorReadingOnePacketASecondGetsEveryPacket) {
    // The core's end holds about seven of these packets unread, and takes one more only once the
    // supervisor has read nearly all of them: six seconds without a send while the supervisor reads.
    constexpr unsigned Count = 12;
    EdgesCore core("sndbuf=240000\nclose_packets=" + std::to_string(Count) + "\nclose_size=65536\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
    ASSERT_TRUE(core.WaitForLog("close accepted " + std::to_string(Count))) << core.Log();

    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    while (core.daemon.Running() && messages.size() < Count && std::chrono::steady_clock::now() < deadline) {
        const std::string message = ReceiveMessage(core.Fd(), 2s);
        if (!message.empty()) messages.push_back(message);
        std::this_thread::sleep_for(1s);  // the slow reader this test is about
    }
    // What the core left in the socket is still there after it has ended.
    ASSERT_EQ(core.daemon.WaitExit(30s), 0);
    for (const std::string& message : ReadMessages(core.Fd(), SIZE_MAX, 10s)) messages.push_back(message);
    EXPECT_EQ(messages.size(), Count);
    ExpectInRaisingOrder(messages);
    const std::string output = core.daemon.Output();
    EXPECT_EQ(output.find("supervisor did not read"), std::string::npos) << output;
    EXPECT_EQ(core.Log().find("sndbuf failed"), std::string::npos);
}

}  // namespace
