// The supervisor channel alone, on a socket pair, with a stand-in for the core: whichever way a
// packet for the supervisor leaves, its buffer is freed (the address sanitizer checks) and its
// share of the send bound comes back. A share kept would hold the stop's drain for its limit; one
// given twice would let the bound pass everything.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/supervisor_packets.h"
#include "supervisor/channel.h"

namespace {

struct RecordingPeer final : SupervisorPeer {
    std::vector<std::string> handled;
    std::vector<std::string> refusals;
    uint64_t notedOut = 0;
    bool lost = false;

    void HandleIpcPacket(const uint8_t* packet) override {
        uint32_t length;
        std::memcpy(&length, packet, sizeof length);
        handled.emplace_back(reinterpret_cast<const char*>(packet), length);
    }
    void IpcChannelLost() override { lost = true; }
    void NotePacketOut(uint64_t, const void*, uint64_t) override { ++notedOut; }
    void NoteRefusal(const _EventParmsIn&, int32_t, const char* reason) override { refusals.push_back(reason); }
};

// The test's thread stands in for the I/O thread: it runs what the channel posted.
struct Link {
    boost::asio::io_context io;
    RecordingPeer peer;
    SupervisorChannel channel{io, peer};
    int supervisor = -1;

    void Open() {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        supervisor = pair[0];
        ASSERT_TRUE(channel.OpenIpcChannel(pair[1]));
    }
    ~Link() {
        if (supervisor >= 0) close(supervisor);
    }

    template <typename Done>
    bool RunUntil(Done&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A plugin's KindToSupervisor event of length bytes, the buffer from malloc unless none.
    int32_t Send(int32_t length, bool buffer = true) {
        _EventParmsIn event{};
        event.recordSize = EventParmsInSize;
        event.version = EventParmsInVersion;
        event.kind = KindToSupervisor;
        event.sourceId = 0x50000;
        event.length = length;
        if (buffer) {
            const size_t size = length > 0 ? static_cast<size_t>(length) : 1;
            event.data = std::malloc(size);
            std::memset(event.data, 'p', size);
        }
        _EventParmsOut out{EventParmsOutSize, EventParmsOutVersion, -1};
        channel.SendToSupervisor(event, &out);
        return out.result;
    }

    bool BoundEmpty() const { return channel.SendBudget().Packets() == 0 && channel.SendBudget().Bytes() == 0; }
};

void BeginStop(Link& link) { link.channel.FinishIoThread(); }

void LoseSupervisor(Link& link) {
    close(link.supervisor);
    link.supervisor = -1;
    link.channel.StartIpcReceive();
    ASSERT_TRUE(link.RunUntil([&] { return link.peer.lost; }));
    EXPECT_FALSE(link.channel.IpcChannelOpen());
}

TEST(SupervisorChannel, EveryWayAPacketLeavesGivesItsShareOfTheBoundBack) {
    struct Case {
        const char* name;
        bool open;
        void (*before)(Link&);
        int32_t length;
        bool buffer;
        int32_t result;
        const char* refusal;  // what the live view hears, if anything
        bool written;
    };
    const std::vector<Case> cases = {
        {"no channel", false, nullptr, 64, true, EventRefused, "no supervisor", false},
        {"negative length", true, nullptr, -64, true, EventRefused, "bad packet", false},
        {"no buffer behind the length", true, nullptr, 64, false, EventRefused, "bad packet", false},
        {"empty packet", true, nullptr, 0, true, EventAccepted, nullptr, false},
        {"after the stop's drain began", true, BeginStop, 64, true, EventRefused, "stop", false},
        {"after the supervisor went away", true, LoseSupervisor, 64, true, EventRefused, "no supervisor", false},
        {"written", true, nullptr, 64, true, EventAccepted, nullptr, true},
        {"written, the longest", true, nullptr, IpcPacketMaxSize, true, EventAccepted, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        if (c.open) link.Open();
        if (c.before) c.before(link);
        if (testing::Test::HasFatalFailure()) return;

        EXPECT_EQ(link.Send(c.length, c.buffer), c.result);
        EXPECT_TRUE(link.RunUntil([&] { return link.BoundEmpty(); }))
            << link.channel.SendBudget().Packets() << " packets held";
        EXPECT_EQ(link.peer.refusals, c.refusal ? std::vector<std::string>{c.refusal} : std::vector<std::string>{});
        EXPECT_EQ(link.peer.notedOut, c.written ? 1u : 0u);
        if (link.supervisor < 0) continue;
        std::vector<char> message(IpcPacketMaxSize + 1);
        const ssize_t got = recv(link.supervisor, message.data(), message.size(), MSG_DONTWAIT);
        if (c.written) {
            EXPECT_EQ(got, c.length);
        } else {
            EXPECT_LT(got, 0) << "a packet that was not taken reached the supervisor";
        }
    }
}

// Packets beyond the bound are refused without a share; those taken, wherever they wait when the
// stop releases them (handed over or in the send queue), all give theirs back.
TEST(SupervisorChannel, PacketsAtTheBoundAndThoseLeftUnsentHoldNoShareOnceReleased) {
    Link link;
    link.Open();
    for (uint64_t i = 0; i < IpcSendMaxPackets; ++i) ASSERT_EQ(link.Send(16), EventAccepted) << i;
    EXPECT_EQ(link.Send(16), EventNoMemory);
    EXPECT_EQ(link.channel.SendBudget().Packets(), IpcSendMaxPackets);
    EXPECT_EQ(link.channel.SendBudget().Bytes(), IpcSendMaxPackets * 16);

    // The supervisor reads nothing: the socket fills, the rest waits in the send queue, and what
    // is handed over now waits for the I/O thread.
    link.io.poll();
    const uint64_t queued = link.channel.SendBudget().Packets();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, IpcSendMaxPackets);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.Send(70000), EventAccepted);
    link.channel.ReleaseUnsentIpcPackets();
    EXPECT_TRUE(link.BoundEmpty()) << link.channel.SendBudget().Packets() << " packets held";
}

}  // namespace
