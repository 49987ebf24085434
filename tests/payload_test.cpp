// Payload holds: the registry's rules in-process, and what plugins of the real binary observe
// when they keep, release, re-release and never release payloads. The address sanitizer build
// turns any early or second free here into a failed run.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdlib.h>

#include <regex>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "plugin_host/payload_registry.h"

namespace {

// --- In-process.

int payloadA, payloadB;
// The registry only answers whether its caller should free, so the addresses of static variables
// can stand in for allocated payloads.
const void* const A = &payloadA;
const void* const B = &payloadB;

// One registry call of a scripted sequence. Add returns nothing to compare, so the answer in its
// rows is only a filler.
struct Step {
    enum Op { Add, Release } op;
    const void* address;
    uint64_t holder;
    bool answer;  // for Release
};

// Steps run in order on a fresh registry. Besides giving the listed answers, each sequence must
// end with no hold left.
struct RegistryCase {
    const char* what;
    std::vector<Step> steps;
};

// A true answer tells the caller to free the payload, so it may come once per payload. Holds of
// one holder go together: after Add 1, Add 1, a single Release 1 answers true and nothing remains
// to report.
TEST(PayloadRegistry, OnlyTheReleaseThatRemovesTheLastHoldAnswersTrue) {
    const std::vector<RegistryCase> cases = {
        {"two holders, the second release frees",
         {{Step::Add, A, 1, false}, {Step::Add, A, 2, false}, {Step::Release, A, 1, false}, {Step::Release, A, 2, true}}},
        {"a release under an ID that holds nothing changes nothing",
         {{Step::Add, A, 1, false}, {Step::Release, A, 9, false}, {Step::Release, A, 1, true}}},
        {"a repeated release after the last frees nothing",
         {{Step::Add, A, 1, false}, {Step::Release, A, 1, true}, {Step::Release, A, 1, false}}},
        {"a release of an address never held frees nothing", {{Step::Release, B, 1, false}}},
        {"one holder twice goes with one release", {{Step::Add, A, 1, false}, {Step::Add, A, 1, false}, {Step::Release, A, 1, true}}},
        {"addresses are independent",
         {{Step::Add, A, 1, false}, {Step::Add, B, 1, false}, {Step::Release, A, 1, true}, {Step::Release, B, 1, true}}},
        {"null is ignored", {{Step::Add, nullptr, 1, false}, {Step::Release, nullptr, 1, false}}},
    };
    for (const auto& c : cases) {
        PayloadRegistry registry;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.op == Step::Add)
                registry.AddHold(step.address, step.holder);
            else
                EXPECT_EQ(registry.ReleaseHold(step.address, step.holder), step.answer) << c.what << ", step " << i;
        }
        std::vector<std::pair<const void*, uint64_t>> left;
        // ReportLeaks calls back once for each hold still recorded, which makes it the way to look
        // at what a sequence left behind.
        registry.ReportLeaks([&](const void* address, uint64_t holder) { left.emplace_back(address, holder); });
        EXPECT_TRUE(left.empty()) << c.what;
    }
}

TEST(PayloadRegistry, LeaksAreReportedInAddressOrderThenInTheOrderTaken) {
    PayloadRegistry registry;
    // Elements of one array have a defined address order, which separate variables would not have.
    static char block[3];
    registry.AddHold(block + 2, 5);
    registry.AddHold(block, 7);
    registry.AddHold(block + 2, 3);
    registry.AddHold(block + 1, 4);
    // Holder 5 takes the same address a second time. The report lists both holds, in the order 5,
    // 3, 5, although one release by holder 5 would remove the two together.
    registry.AddHold(block + 2, 5);
    std::vector<std::pair<const void*, uint64_t>> left;
    registry.ReportLeaks([&](const void* address, uint64_t holder) { left.emplace_back(address, holder); });
    const std::vector<std::pair<const void*, uint64_t>> expected = {
        {block, 7}, {block + 1, 4}, {block + 2, 5}, {block + 2, 3}, {block + 2, 5}};
    EXPECT_EQ(left, expected);
    left.clear();
    // Reporting also clears the registry, so a second report finds nothing.
    registry.ReportLeaks([&](const void* address, uint64_t holder) { left.emplace_back(address, holder); });
    EXPECT_TRUE(left.empty());
}

// The dispatch loop's side: one payload, deliveries to holders 1, 2, 3 with the keep flags given,
// and releases raised from inside a delivery (by `releaser` under `releasedAs`).
struct DispatchCase {
    const char* what;
    std::vector<bool> keep;   // per holder 1, 2, 3
    // Holders are numbered from 1, so 0 matches no delivery and releasedAs is then unused.
    int releaseDuring;        // 0: none; n: during the delivery to holder n
    uint64_t releasedAs;
    // The expected answer of EndDispatch: true means the dispatch loop frees the payload, false
    // that the free is left to the last keeper's release.
    bool freedAtEnd;
    std::vector<uint64_t> left;  // holds left after the dispatch
};

// Follows the order of calls the dispatch loop makes: BeginDispatch, a BeginDelivery and
// EndDelivery pair per holder, then EndDispatch. When holder 1 keeps and releases during the call
// to holder 3, that release answers false, no hold is left, and EndDispatch answers true.
TEST(PayloadRegistry, DispatchHoldsBehaveAsIfEveryHoldWereRecorded) {
    // Releases under this ID must have no effect: the dispatch goes on to its end and a keeper's
    // hold stays.
    const uint64_t CoreHolder = 0x80000000;
    const std::vector<DispatchCase> cases = {
        {"nobody keeps", {false, false, false}, 0, 0, true, {}},
        {"one keeps", {false, true, false}, 0, 0, false, {2}},
        {"two keep, in delivery order", {true, false, true}, 0, 0, false, {1, 3}},
        {"a keeper releasing during its own call", {false, true, false}, 2, 2, true, {}},
        {"a keeper releasing during a later call", {true, false, false}, 3, 1, true, {}},
        {"a release under another ID during a call", {false, true, false}, 2, 3, false, {2}},
        {"a release under the core's ID cannot end the dispatch", {false, false, false}, 1, CoreHolder, true, {}},
        {"a release under the core's ID leaves keepers alone", {true, false, false}, 2, CoreHolder, false, {1}},
    };
    for (const auto& c : cases) {
        PayloadRegistry registry;
        registry.BeginDispatch(A);
        for (uint64_t holder = 1; holder <= 3; ++holder) {
            registry.BeginDelivery(holder);
            if (c.releaseDuring == static_cast<int>(holder)) {
                // Even a release that removes the only keeper answers false here, because later
                // holders are still to be given the payload. The duty to free it passes to
                // EndDispatch.
                EXPECT_FALSE(registry.ReleaseHold(A, c.releasedAs)) << c.what << ": nothing is freed while dispatching";
            }
            // The keep flag arrives after a release made inside the same call. With holder 2
            // releasing during its own delivery and then keeping, the two must cancel out;
            // otherwise a hold would remain that nobody releases again.
            registry.EndDelivery(c.keep[holder - 1]);
        }
        EXPECT_EQ(registry.EndDispatch(), c.freedAtEnd) << c.what;
        std::vector<uint64_t> left;
        registry.ReportLeaks([&](const void* address, uint64_t holder) {
            EXPECT_EQ(address, A);
            left.push_back(holder);
        });
        // Compares order as well as content: holders 1 and 3 keeping must be reported as 1, 3.
        EXPECT_EQ(left, c.left) << c.what;
    }
}

// Once the dispatch has ended, the releases decide. They come here in the reverse of delivery
// order, so being the last to release counts, not being the last to receive.
TEST(PayloadRegistry, KeptPayloadIsFreedByTheLastKeepersRelease) {
    PayloadRegistry registry;
    registry.BeginDispatch(A);
    for (uint64_t holder : {1, 2}) {
        registry.BeginDelivery(holder);
        registry.EndDelivery(true);
    }
    EXPECT_FALSE(registry.EndDispatch());
    EXPECT_EQ(registry.HoldCount(A), 2u);
    // Two holds are left: releasing 2 leaves one and answers false, releasing 1 removes the last
    // and answers true, and repeating 1 finds nothing.
    EXPECT_FALSE(registry.ReleaseHold(A, 2));
    EXPECT_TRUE(registry.ReleaseHold(A, 1));
    EXPECT_FALSE(registry.ReleaseHold(A, 1));
    // A later payload at the same address starts afresh; a stale release does not touch it.
    registry.BeginDispatch(A);
    registry.BeginDelivery(1);
    registry.EndDelivery(true);
    // Holder 2 kept the earlier payload at this address but was never given this one, so its
    // release must leave the hold of holder 1 in place.
    EXPECT_FALSE(registry.ReleaseHold(A, 2));
    EXPECT_FALSE(registry.EndDispatch());
    EXPECT_TRUE(registry.ReleaseHold(A, 1));
}

// --- The real binary.

// One event with a 64-byte payload from "p", delivered to the consumers in list order.
const std::string Producer = "id=0x20000\nworker=1\nproduce=1\nproduce_size=64\nproduce_kind=0x1\nproduce_class=0x1\n";
// The produced payload as the probe's log prints it: byte i has the value i, so the text runs 00,
// 01 and so on up to 3f, 128 digits in all.
const std::string ProducedHex = [] {
    std::string hex;
    char byte[3];
    for (int i = 0; i < 64; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", i);
        hex += byte;
    }
    return hex;
}();

// Plugins must be added before this call. It waits until the producer reports its event as
// accepted, since stopping earlier could end the run before there was a payload to hold. Releases
// made on close happen during the stop, so logs and output are complete only after it returns.
void RunAndStop(Daemon& daemon) {
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    ASSERT_TRUE(WaitForProbeLog(daemon, "p", "produced 1 refused 0")) << daemon.ProbeLog("p");
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output() << daemon.Errors();
}

// Between the two closes the hold of b alone keeps the payload alive. After both have released,
// the core must have no leak to report.
TEST(PayloadHolds, KeptByTwoPluginsTheFirstReleaseLeavesThePayloadIntact) {
    Daemon daemon;
    daemon.AddProbe("p", Producer);
    // a is closed first (larger mask 5) and releases; b then checks what it kept, then releases.
    daemon.AddProbe("a", "id=0x30000\nwrite=1\nmask0=0x1\nmask5=0x2\nkeep_writes=1\nrelease_on_close=1\n");
    daemon.AddProbe("b", "id=0x40000\nwrite=1\nmask0=0x1\nmask5=0x1\nkeep_writes=1\ncheck_kept=1\nrelease_on_close=1\n");
    RunAndStop(daemon);
    EXPECT_NE(daemon.ProbeLog("b").find("kept intact 1 changed 0"), std::string::npos) << daemon.ProbeLog("b");
    EXPECT_EQ(daemon.Output().find("leaked by plugin"), std::string::npos) << daemon.Output();
}

TEST(PayloadHolds, NeverReleasedPayloadIsReportedOnceAtStop) {
    // The payload is reported, not freed; the leak checker of a sanitizer build would agree.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    Daemon daemon;
    daemon.AddProbe("p", Producer);
    daemon.AddProbe("a", "id=0x30000\nwrite=1\nmask0=0x1\nkeep_writes=1\n");
    // This plugin receives the same event without keeping it, so the single report has to name a,
    // 00030000, and not every receiver.
    daemon.AddProbe("b", "id=0x40000\nwrite=1\nmask0=0x1\n");
    RunAndStop(daemon);
    const std::string output = daemon.Output();
    EXPECT_EQ(CountOf(output, "leaked by plugin"), 1u) << output;
    // The carriage return is optional because terminal output ends its lines with one.
    EXPECT_TRUE(std::regex_search(output, std::regex("address 0x[0-9a-f]+ leaked by plugin 00030000\r?\n"))) << output;
}

struct ReleaseCase {
    const char* what;
    std::string keeper;  // extra configuration of the one keeping plugin "a"
};

// Each case has a misuse the release calls in its own way, while b only receives. Both directions
// are checked: b must still see the whole payload, and no hold may be left over at the stop.
TEST(PayloadHolds, StrayRepeatedAndEarlyReleasesFreeNothingTwice) {
    const std::vector<ReleaseCase> cases = {
        {"released twice", "keep_writes=1\nrelease_on_close=1\nrelease_twice=1\n"},
        {"addresses never delivered released", "keep_writes=1\nrelease_on_close=1\nrelease_stray=1\n"},
        {"released inside its own Write, then kept", "keep_writes=1\nrelease_in_write=1\n"},
        {"released under the core's ID inside Write", "release_as_core_in_write=1\n"},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        daemon.AddProbe("p", Producer);
        // The case's lines are appended to a common configuration. The last case sets no
        // keep_writes, so there a releases under the core's ID without holding anything itself.
        daemon.AddProbe("a", "id=0x30000\nwrite=1\nmask0=0x1\n" + c.keeper);
        daemon.AddProbe("b", "id=0x40000\nwrite=1\nmask0=0x1\n");  // served after a
        RunAndStop(daemon);
        // Since b is served after a, finding all 64 bytes unchanged in its log shows that a
        // release inside a's Write did not free the payload in the middle of the dispatch.
        EXPECT_NE(daemon.ProbeLog("b").find("len=64 data=" + ProducedHex), std::string::npos)
            << c.what << "\n" << daemon.ProbeLog("b");
        EXPECT_EQ(daemon.Output().find("leaked by plugin"), std::string::npos) << c.what << daemon.Output();
    }
}

}  // namespace
