// The stop's drain against a supervisor that reads, but too slowly to take everything before the
// drain's cap.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness/ipc_edges_core.h"

namespace {

using namespace std::chrono_literals;

TEST(StopDrain, ASupervisorThatReadsTooSlowlyIsToldTheCapEndedTheDrain) {
    // One packet every three seconds is progress each time, yet 40 packets take two minutes.
    constexpr unsigned Count = 40;
    EdgesCore core("sndbuf=240000\nclose_packets=" + std::to_string(Count) + "\nclose_size=65536\n");
    ASSERT_TRUE(core.daemon.WaitStarted());
    ASSERT_TRUE(SendMessage(core.Fd(), IpcPacket(IpcPacketStop, 0)));
    ASSERT_TRUE(core.WaitForLog("close accepted " + std::to_string(Count))) << core.Log();

    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    while (core.daemon.Running() && std::chrono::steady_clock::now() < deadline) {
        const std::string message = ReceiveMessage(core.Fd(), 1s);
        if (!message.empty()) messages.push_back(message);
        std::this_thread::sleep_for(3s);  // the slow reader this test is about
    }
    ASSERT_EQ(core.daemon.WaitExit(30s), 0);
    for (const std::string& message : ReadMessages(core.Fd(), SIZE_MAX, 10s)) messages.push_back(message);

    const std::string output = core.daemon.Output();
    const size_t line = output.find("supervisor did not read ");
    ASSERT_NE(line, std::string::npos) << output;
    unsigned unsent = 0;
    ASSERT_EQ(std::sscanf(output.c_str() + line, "supervisor did not read %u packets within the stop's cap of 60 s",
                          &unsent),
              1)
        << output.substr(line);
    // Whatever the socket had taken arrives; the rest is what the line counts.
    EXPECT_GT(unsent, 0u);
    EXPECT_EQ(messages.size() + unsent, Count);
    EXPECT_EQ(CountOf(output, "supervisor did not read "), 1u);
}

}  // namespace
