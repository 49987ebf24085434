// The supervisor link against the threads around it: the minute's pause after a loss on an
// in-process core whose sleeping is under the test's control, packets raised while the channel
// goes away, the identity strings as later packets overwrite them, and a forward arriving while
// closing reorders the plugin list in the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/supervisor_packets.h"
#include "supervisor/split_fields.h"

namespace {

using namespace std::chrono_literals;

// Plays the supervisor towards the core in three ways: over a socketpair to a core running in this
// process, by handing packets straight to HandleIpcPacket, and over the socket of the real binary.
// The in-process runs replace the platform's sleep and the core's printing with recorders, so the
// order of pause and plugin closing can be checked without waiting a minute. The identity tests
// read the stored strings under queueMutex, as the core's other readers must. The last test floods
// the binary with numbered packets and reconstructs from the probe logs which plugin got which.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the terminating zero of the literal, so N - 1 drops just that one and keeps the
    // zeros inside: Bytes("a\0b") has three bytes.
    return std::string(text, N - 1);
}

// The real platform, except that sleeping returns at once and records what the plugins had
// been told by then.
class RecordingPlatform final : public Platform {
public:
    explicit RecordingPlatform(std::string probeLog) : probeLog_(std::move(probeLog)) {}
    int64_t WallTime() override { return DefaultPlatform().WallTime(); }
    bool HeapAllocatedBytes(uint64_t* bytes) override { return DefaultPlatform().HeapAllocatedBytes(bytes); }
    bool MemoryFigures(uint64_t* totalRam, std::string* machine) override {
        return DefaultPlatform().MemoryFigures(totalRam, machine);
    }
    void SleepFor(int64_t nanoseconds) override {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(nanoseconds);
        // The log is copied at the moment of the sleep; read after the run it would already
        // contain the closes.
        logAtSleep = ReadText(probeLog_);
    }

    std::mutex mutex;
    std::vector<int64_t> sleeps;
    std::string logAtSleep;

private:
    std::string probeLog_;
};

// Collects the printed lines in memory, so a test can wait for a message while the core runs on
// another thread. PrintLog and Lines take the same mutex, and Lines returns a copy, so the text
// can be searched without holding it.
class CapturingCore final : public dvrcore {
public:
    using dvrcore::dvrcore;
    void PrintLog(uint64_t, uint64_t, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines += text ? text : "(null)";
        lines += "\n";
    }
    std::string Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::string lines;
};

// A private tree with plugins beside a would-be executable; the test process works inside it.
struct InProcessTree {
    Daemon tree;  // only its directories and plugin copies; the binary is not run
    // Must stay declared after tree: it is built from tree.WorkDir(), and members are destroyed in
    // reverse order, so it goes before the directory's owner does.
    WorkingDirectory inside{tree.WorkDir()};

    InProcessTree() {
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failure is thrown.
        if (!inside.Entered()) throw std::runtime_error("chdir");
    }
};

TEST(InProcessLoss, PluginsCloseOnlyAfterTheMinutesPauseAndUnsentPacketsAreReleased) {
    InProcessTree where;
    where.tree.AddProbe("p5", "id=0x50000\n");
    where.tree.AddPlugin("ipc_sender");
    // Packets keep coming while the channel goes away; the address sanitizer catches any not freed.
    where.tree.WriteFile("ipc_sender.conf", "count=20000\nsize=256\n");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    RecordingPlatform platform(where.tree.WorkDir() + "/p5.log");
    auto core = std::make_unique<CapturingCore>(where.tree.BinDir() + "/dvrcore");
    core->SetPlatform(platform);
    ASSERT_TRUE(CoreTestAccess::supervisorChannel(*core).OpenIpcChannel(pair[1]));
    std::thread run([&] { core->Start(); });

    ASSERT_TRUE(SendMessage(pair[0], IpcPacket(IpcPacketIdentity, 0, Bytes("sup\0" "1\0" "x"))));
    ASSERT_TRUE(WaitUntil([&] { return core->Lines().find("successfully started") != std::string::npos; }));
    close(pair[0]);
    run.join();

    const std::string lines = core->Lines();
    const size_t disconnected = lines.find("corvantd ipc pipe disconnected\n");
    const size_t sleeping = lines.find("sleeping for one minute to allow active watchdogs to expire...\n");
    ASSERT_NE(disconnected, std::string::npos) << lines;
    ASSERT_NE(sleeping, std::string::npos) << lines;
    EXPECT_LT(disconnected, sleeping);
    EXPECT_TRUE(CoreTestAccess::supervisorLost(*core).load());
    EXPECT_FALSE(CoreTestAccess::supervisorChannel(*core).IpcChannelOpen());
    {
        std::lock_guard<std::mutex> lock(platform.mutex);
        EXPECT_EQ(platform.sleeps, std::vector<int64_t>{60LL * 1000 * 1000 * 1000});
        EXPECT_NE(platform.logAtSleep.find("open\n"), std::string::npos) << platform.logAtSleep;
        EXPECT_EQ(platform.logAtSleep.find("close\n"), std::string::npos) << platform.logAtSleep;
    }
    EXPECT_NE(where.tree.ProbeLog("p5").find("close\n"), std::string::npos);
    core.reset();
}

TEST(InProcessLoss, StopPacketPausesNothing) {
    InProcessTree where;
    where.tree.AddProbe("p5", "id=0x50000\n");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    RecordingPlatform platform(where.tree.WorkDir() + "/p5.log");
    auto core = std::make_unique<CapturingCore>(where.tree.BinDir() + "/dvrcore");
    core->SetPlatform(platform);
    ASSERT_TRUE(CoreTestAccess::supervisorChannel(*core).OpenIpcChannel(pair[1]));
    std::thread run([&] { core->Start(); });
    ASSERT_TRUE(SendMessage(pair[0], IpcPacket(IpcPacketStop, 0)));
    run.join();
    EXPECT_TRUE(platform.sleeps.empty());
    EXPECT_FALSE(CoreTestAccess::supervisorLost(*core).load());
    EXPECT_TRUE(CoreTestAccess::supervisorChannel(*core).IpcChannelOpen());
    close(pair[0]);
}

struct StoredIdentity {
    std::string fileName;
    std::string version;
    bool background;
};

TEST(SupervisorIdentity, FieldsAreStoredAsTheSupervisorSentThem) {
    struct Case {
        const char* name;
        std::string payload;
        StoredIdentity expected;
    };
    // Each case follows an identity of "old", "0.9", background set.
    const std::vector<Case> cases = {
        {"three fields", Bytes("sup\0" "2.1\0" "Background:true"), {"sup", "2.1", true}},
        {"four fields, last empty", Bytes("sup\0" "2.1\0" "Background:true\0"), {"sup", "2.1", true}},
        {"wrong case", Bytes("sup\0" "2.1\0" "Background:TRUE"), {"sup", "2.1", false}},
        {"trailing blank", Bytes("sup\0" "2.1\0" "Background:true "), {"sup", "2.1", false}},
        {"empty version", Bytes("sup\0\0" "Background:false"), {"sup", "", false}},
        {"two fields keep the mode", Bytes("sup\0" "2.1"), {"sup", "2.1", true}},
        {"one field keeps version and mode", Bytes("sup"), {"sup", "0.9", true}},
        {"only separators", Bytes("\0\0\0"), {"", "", false}},
        {"bytes kept as sent", Bytes("s\xff\x01p\0" "v 1\0" "Background:true\0junk"), {"s\xff\x01p", "v 1", true}},
    };
    for (const Case& c : cases) {
        CapturingCore core("/nonexistent/dvrcore");
        const std::string first = IpcPacket(IpcPacketIdentity, 0, Bytes("old\0" "0.9\0" "Background:true"));
        CoreTestAccess::supervisorMessages(core).HandleIpcPacket(reinterpret_cast<const uint8_t*>(first.data()));
        const std::string packet = IpcPacket(IpcPacketIdentity, 0, c.payload);
        CoreTestAccess::supervisorMessages(core).HandleIpcPacket(reinterpret_cast<const uint8_t*>(packet.data()));
        std::lock_guard<std::mutex> lock(CoreTestAccess::queueMutex(core));
        EXPECT_EQ(CoreTestAccess::supervisorFileName(core), c.expected.fileName) << c.name;
        EXPECT_EQ(CoreTestAccess::supervisorVersion(core), c.expected.version) << c.name;
        EXPECT_EQ(CoreTestAccess::backgroundMode(core).load(), c.expected.background) << c.name;
        EXPECT_TRUE(CoreTestAccess::supervisorIdentified(core)) << c.name;
    }
}

TEST(SupervisorIdentity, HeaderOnlyIdentityIsNotAnIdentity) {
    CapturingCore core("/nonexistent/dvrcore");
    const std::string packet = IpcPacket(IpcPacketIdentity, 0);
    CoreTestAccess::supervisorMessages(core).HandleIpcPacket(reinterpret_cast<const uint8_t*>(packet.data()));
    std::lock_guard<std::mutex> lock(CoreTestAccess::queueMutex(core));
    EXPECT_FALSE(CoreTestAccess::supervisorIdentified(core));
}

TEST(SupervisorIdentity, ReadersNeverSeeATornStringWhilePacketsOverwriteIt) {
    CapturingCore core("/nonexistent/dvrcore");
    const std::string a = IpcPacket(IpcPacketIdentity, 0, Bytes("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\0" "1\0" "Background:true"));
    const std::string b = IpcPacket(IpcPacketIdentity, 0, Bytes("b\0" "2222222222222222222222222222\0" "no"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            std::string name, version;
            {
                std::lock_guard<std::mutex> lock(CoreTestAccess::queueMutex(core));
                name = CoreTestAccess::supervisorFileName(core);
                version = CoreTestAccess::supervisorVersion(core);
            }
            const bool consistent = (name.empty() && version.empty()) ||
                                    (name == std::string(30, 'a') && version == "1") ||
                                    (name == "b" && version == std::string(28, '2'));
            ASSERT_TRUE(consistent) << name << " " << version;
            (void)CoreTestAccess::backgroundMode(core).load();
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const std::string& packet = i % 2 ? a : b;
        CoreTestAccess::supervisorMessages(core).HandleIpcPacket(reinterpret_cast<const uint8_t*>(packet.data()));
    }
    done.store(true);
    reader.join();
}

// The number of fields is the number of separators plus one, so empty input gives one empty field
// and "\0a\0\0b\0", with four separators, gives five. Blanks and tabs are kept.
TEST(SplitFields, EverySeparatorMakesAField) {
    struct Case {
        std::string bytes;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"abc", {"abc"}},
        {Bytes("\0"), {"", ""}},
        {Bytes("a\0b"), {"a", "b"}},
        {Bytes("\0a\0\0b\0"), {"", "a", "", "b", ""}},
        {Bytes(" a \0\t"), {" a ", "\t"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitFields(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0), c.fields)
            << Hex(c.bytes);
    const std::string commas = "x,,y";
    EXPECT_EQ(SplitFields(reinterpret_cast<const uint8_t*>(commas.data()), commas.size(), ','),
              (std::vector<std::string>{"x", "", "y"}));
}

// The sequence numbers that reached one probe, from its forwarded packets' payloads.
std::vector<uint32_t> ForwardedSequence(const std::string& log) {
    std::vector<uint32_t> sequence;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // 20 bytes are 16 in front of the payload and the 4-byte sequence number, so 32 hex digits
        // are skipped and the next 8 are read. Lines with another code or length are passed over.
        const std::string prefix = "ioctl code=4 len=20 data=";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string hex = line.substr(prefix.size() + 32, 8);
        uint32_t value = 0;
        // The number is stored lowest byte first, so the bytes are taken from last to first:
        // "c8000000" gives 200.
        for (int byte = 3; byte >= 0; --byte) value = (value << 8) | std::stoul(hex.substr(byte * 2, 2), nullptr, 16);
        sequence.push_back(value);
    }
    return sequence;
}

TEST(ForwardDuringClose, EachPacketReachesTheFirstPluginOfItsIndexAsTheListIsReordered) {
    Daemon daemon;
    // Closing sorts by the sixth interest mask, descending: b5 moves ahead of a5, so the first
    // plugin of index 5 changes while forwards keep arriving. Slow closes keep that window open.
    daemon.AddProbe("a5", "id=0x50000\nclose_delay_ms=300\n");
    // Has the same index 5 as a5, since the ids differ only in the low 16 bits. c7 has the larger
    // mask and sorts ahead of both, but its index is 7, so it must get nothing.
    daemon.AddProbe("b5", "id=0x50001\nmask5=0x1\nclose_delay_ms=300\n");
    daemon.AddProbe("c7", "id=0x70000\nmask5=0x2\nclose_delay_ms=300\n");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    const int fd = daemon.SupervisorFd();
    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketIdentity, 0, Bytes("sup\0" "1\0" "x"))));
    ASSERT_TRUE(daemon.WaitStarted());

    std::atomic<uint32_t> sent{0};
    std::thread flood([&] {
        // The loop normally ends when a send fails because the core's end is gone; the count is
        // only an upper limit.
        for (uint32_t seq = 0; seq < 2000000; ++seq) {
            std::string payload(4, '\0');
            std::memcpy(&payload[0], &seq, sizeof seq);
            if (!SendMessage(fd, IpcPacket(3, TargetOfIndex(5), payload))) return;
            sent.store(seq + 1);
            // A short pause after every 64 packets spreads the flood over time, so that it is
            // still going when the list is reordered.
            if (seq % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    // Gives a5 time to receive a first stretch of packets before the stop begins.
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > 200; }));
    daemon.Signal(SIGTERM);
    // Under the thread sanitizer a race in the core makes the exit status nonzero.
    EXPECT_EQ(daemon.WaitExit(30s), 0) << daemon.Errors();
    flood.join();

    const std::vector<uint32_t> a = ForwardedSequence(daemon.ProbeLog("a5"));
    const std::vector<uint32_t> b = ForwardedSequence(daemon.ProbeLog("b5"));
    ASSERT_FALSE(a.empty());
    EXPECT_FALSE(b.empty()) << "no forward arrived after closing reordered the list";
    // a5 was first until the reorder and b5 after it: a5 has a prefix, b5 the rest, no overlap.
    std::vector<uint32_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    // The joined list must count 0, 1, 2 and so on: with a5 ending at 249, b5 has to begin at 250.
    // A lost, repeated or misdirected packet breaks the count at its place, while packets sent
    // after the core stopped reading merely make the list end earlier.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i) << "a5 " << a.size() << " b5 " << b.size();
    EXPECT_EQ(ForwardedSequence(daemon.ProbeLog("c7")), std::vector<uint32_t>{});
}

}  // namespace
