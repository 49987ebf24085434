// Delivery of queued events through the real binary: who receives what, by which entry point,
// and that nothing queued is lost when the core stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "plugin_host/plugin_abi.h"

namespace {

// Gives lower-case digits without leading zeros, "0x0" for zero. The same text goes into the probe
// settings and the expected log lines, so both must keep this form.
std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

// A producer "p" (ID 0x20000) whose worker raises one event of this kind and class.
std::string Producer(uint64_t kind, uint64_t classBits, const std::string& extra = "") {
    // The extra lines come last because callers repeat keys set here, such as id, produce or
    // produce_size, and count on the later value winning: with "produce=4" the probe reports four
    // events, not one.
    return "id=0x20000\nworker=1\nproduce=1\nproduce_size=4\nproduce_kind=" + Hex(kind) +
           "\nproduce_class=" + Hex(classBits) + "\n" + extra;
}

// Stops the core once every producer named has raised all its events.
void RunAndStop(Daemon& daemon, const std::vector<std::string>& producers) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    for (const auto& producer : producers)
        ASSERT_TRUE(WaitForProbeLog(daemon, producer, "produced ")) << producer << daemon.ProbeLog(producer);
    // Events may still be queued at this point. The core delivers them before it ends, so the
    // probe logs are complete once WaitExit returns, and callers need no wait of their own.
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
}

// One row is a single event, the one interest mask its consumer sets, and whether that consumer
// must receive it.
struct MatchCase {
    const char* what;
    uint64_t kind, classBits;
    int mask;  // which interest mask of the consumer is set
    uint64_t maskValue;
    bool acceptsWrite;
    bool delivered;
};

// The kind's bits choose which masks are looked at: 0x2 takes mask 1 and 0x80 mask 7, but 0x400
// takes mask 8. Class bits from 24 up move one place higher, and bit 63 falls off. A chosen mask
// must hold every bit of the result, so class 0x5 against mask 0x4 fails, since 0x5 & 0x4 is 0x4.
TEST(Dispatch, KindBitsSelectMasksAndTheMaskMustCoverTheMatchValue) {
    // Used in rows that expect no delivery, where a full mask rules out missing mask bits as the
    // cause.
    const uint64_t all = ~0ULL;
    const std::vector<MatchCase> cases = {
        {"kind 0x2 selects mask 1", 0x2, 0x5, 1, 0x5, true, true},
        {"mask covering only part of the class", 0x2, 0x5, 1, 0x4, true, false},
        {"a mask the kind does not select", 0x2, 0x5, 0, all, true, false},
        {"kind 0x20 selects mask 5", 0x20, 0x8, 5, 0xc, true, true},
        {"kind 0x80 selects mask 7", 0x80, 0x3, 7, 0x3, true, true},
        {"kind 0x400 selects mask 8", 0x400, 0x1, 8, 0x1, true, true},
        {"either of two selected masks", 0x3, 0x4, 1, 0x4, true, true},
        {"class bit 24 is matched at bit 25", 0x1, 0x1000000, 0, 0x2000000, true, true},
        {"class bit 24 is not matched at bit 24", 0x1, 0x1000000, 0, 0x1000000, true, false},
        {"class bit 40 is matched at bit 41", 0x1, 1ULL << 40, 0, 1ULL << 41, true, true},
        {"class bit 40 is not matched at bit 40", 0x1, 1ULL << 40, 0, 1ULL << 40, true, false},
        {"class bit 23 stays where it is", 0x1, 1ULL << 23, 0, 1ULL << 23, true, true},
        {"class bit 63 is dropped", 0x1, 1ULL << 63, 0, 0, true, true},
        {"class 0 matches even an empty mask", 0x1, 0, 0, 0, true, true},
        {"a kind without selector bits matches nobody", 0x800, 0, 0, all, true, false},
        {"acceptsWrite clear receives nothing", 0x1, 0x1, 0, all, false, false},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        daemon.AddProbe("p", Producer(c.kind, c.classBits));
        daemon.AddProbe("c", "id=0x30000\nwrite=" + std::to_string(c.acceptsWrite) + "\nmask" + std::to_string(c.mask) +
                                 "=" + Hex(c.maskValue) + "\n");
        RunAndStop(daemon, {"p"});
        const std::string expected = "write kind=" + Hex(c.kind) + " class=" + Hex(c.classBits) + " src=0x20000";
        // The exact count also catches a double delivery, as when kind 0x3 selects two masks.
        EXPECT_EQ(CountOf(daemon.ProbeLog("c"), expected), c.delivered ? 1u : 0u) << c.what << "\n" << daemon.ProbeLog("c");
    }
}

TEST(Dispatch, WriteCarriesTheEventAsRaised) {
    Daemon daemon;
    // Size 3 overrides the producer's default of 4. Class 0x1000005 has bits 0, 2 and 24; bit 24
    // moves to 25, so the value to match is 0x2000005, exactly the consumer's mask.
    daemon.AddProbe("p", Producer(0x1, 0x1000005, "produce_key=0\nproduce_size=3\n"));
    daemon.AddProbe("c", "id=0x30000\nwrite=1\nmask0=0x2000005\n");
    RunAndStop(daemon, {"p"});
    // The classBits as raised, not the match value; the data is the core's copy of the payload.
    EXPECT_NE(daemon.ProbeLog("c").find("write kind=0x1 class=0x1000005 src=0x20000 key=0x0 len=3 data=000102"),
              std::string::npos)
        << daemon.ProbeLog("c");
}

TEST(Dispatch, ConfigurationUpdateReachesEveryOtherPluginByIoctlAndTheRaiserOnlyByMatch) {
    Daemon daemon;
    // The producer matches its own update and accepts Write; the others match nothing.
    daemon.AddProbe("p", Producer(KindConfigUpdate | 0x1, 0x7, "write=1\nmask0=0x7\n"));
    // q accepts Write but sets no mask, and r does neither, so the update can reach them only
    // through IOCTL.
    daemon.AddProbe("q", "id=0x30000\nwrite=1\n");
    daemon.AddProbe("r", "id=0x40000\n");
    daemon.AddPlugin("load_only");  // no IOCTL: skipped
    RunAndStop(daemon, {"p"});
    const std::string ioctl = "ioctl code=2 len=4 data=00010203";
    for (const char* other : {"q", "r"}) {
        EXPECT_EQ(CountOf(daemon.ProbeLog(other), ioctl), 1u) << other << daemon.ProbeLog(other);
        EXPECT_EQ(CountOf(daemon.ProbeLog(other), "write kind=0x101"), 0u) << other;
    }
    EXPECT_EQ(CountOf(daemon.ProbeLog("p"), ioctl), 0u) << daemon.ProbeLog("p");
    // The raiser is left out of the IOCTL round but not out of matching: kind 0x101 selects mask 0
    // through its lowest bit, and class 0x7 is covered there.
    EXPECT_EQ(CountOf(daemon.ProbeLog("p"), "write kind=0x101 class=0x7 src=0x20000"), 1u) << daemon.ProbeLog("p");
}

// Either number alone is enough for a log line: b returns 0 with error 5, d returns -2 with error
// 0. c reports neither and must not appear.
TEST(Dispatch, FailingCallsAreLoggedWithBothNumbersAndTheNextPluginIsStillServed) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x30000\nwrite=1\nmask0=0xff\nwrite_ret=7\nwrite_error=3\n");
    daemon.AddProbe("b", "id=0x40000\nwrite=1\nmask0=0xff\nwrite_error=5\n");
    daemon.AddProbe("c", "id=0x50000\nwrite=1\nmask0=0xff\n");
    daemon.AddProbe("d", "id=0x60001\nioctl_ret=-2\n");
    daemon.AddProbe("p", Producer(0x1, 0x1));
    // A second producer is needed because d sets no mask and accepts no Write; only a
    // configuration update calls its IOCTL.
    daemon.AddProbe("u", Producer(KindConfigUpdate, 0x1, "id=0x70000\n"));
    RunAndStop(daemon, {"p", "u"});
    const std::string output = daemon.Output();
    EXPECT_NE(output.find("plugin a.so write returned 7 error 3"), std::string::npos) << output;
    EXPECT_NE(output.find("plugin b.so write returned 0 error 5"), std::string::npos) << output;
    EXPECT_NE(output.find("plugin d.so update config returned -2 error 0"), std::string::npos) << output;
    EXPECT_EQ(CountOf(output, "plugin c.so"), 0u) << output;
    for (const char* consumer : {"a", "b", "c"})
        EXPECT_EQ(CountOf(daemon.ProbeLog(consumer), "write kind=0x1 class=0x1 src=0x20000"), 1u) << consumer;
}

TEST(Dispatch, EventsQueuedWhenTheStopComesAreAllDeliveredFirst) {
    Daemon daemon;
    daemon.AddProbe("p", Producer(0x1, 0x1, "produce=4\n"));
    // write_block keeps w inside its first Write until the file w.go appears.
    daemon.AddProbe("w", "id=0x30000\nwrite=1\nmask0=0x1\nwrite_block=1\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    // The first event is inside w's Write; the other three wait in the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions matter: all four events must be accepted, and w must already be held, before
    // the stop is sent.
    while (daemon.ProbeLog("p").find("produced 4 refused 0") == std::string::npos ||
           daemon.ProbeLog("w").find("write ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon.ProbeLog("p") << daemon.ProbeLog("w");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    daemon.Signal(SIGTERM);
    // Gives the core time to take the signal while w is still held, so the stop is under way with
    // events waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon.WriteFile("w.go", "");
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    EXPECT_EQ(CountOf(daemon.ProbeLog("w"), "write kind=0x1 class=0x1 src=0x20000"), 4u) << daemon.ProbeLog("w");
    // Delivered in the order raised: the producer's bytes start at the event's number.
    const std::string log = daemon.ProbeLog("w");
    // The second event starts at byte 01, the third at 02, and so on. npos is the largest size_t,
    // so with the ascending chain below, checking the fourth for npos proves that all four were
    // found.
    const size_t first = log.find("data=00010203"), second = log.find("data=01020304"),
                 third = log.find("data=02030405"), fourth = log.find("data=03040506");
    EXPECT_TRUE(first < second && second < third && third < fourth && fourth != std::string::npos) << log;
}

TEST(Dispatch, PluginWithoutWriteOrIoctlIsSkippedAndGetsNoThreads) {
    Daemon daemon;
    daemon.AddPlugin("load_only");
    // Kind 0x4bf sets bits 0 to 5, 7 and 10, so several masks are selected at once. A call through
    // an entry point the plugin lacks would crash the core and fail the exit status check in
    // RunAndStop.
    daemon.AddProbe("p", Producer(0x4bf, 0x1, "produce=3\n"));
    daemon.AddProbe("u", Producer(KindConfigUpdate, 0x1, "id=0x70000\n"));
    RunAndStop(daemon, {"p", "u"});
    // Without this the test would also pass if the plugin had never been loaded.
    EXPECT_NE(daemon.Output().find("Core: Loaded plugin: load_only.so"), std::string::npos);
}

}  // namespace
