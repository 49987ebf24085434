// The bound on the event queue: the counting rule alone, and the real binary with raisers that
// outpace a slow sink on a machine that reports little memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "harness/daemon.h"
#include "harness/files.h"
#include "plugin_host/event_backlog.h"
#include "plugin_host/plugin_abi.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(EventBacklogRule, TheBytesBoundIsAnEighthOfTheMachineWithinItsLimits) {
    struct Case {
        uint64_t totalRam;
        uint64_t bound;
    };
    for (const Case c : {Case{0, GiB}, Case{1 * MiB, 4 * MiB}, Case{64 * MiB, 8 * MiB}, Case{2 * GiB, 256 * MiB},
                         Case{8 * GiB, GiB}, Case{512 * GiB, GiB}}) {
        EXPECT_EQ(EventBacklog::BytesBoundFor(c.totalRam), c.bound) << c.totalRam;
    }
}

TEST(EventBacklogRule, RefusesPastEitherBoundInOneEpisodeThatEndsBelowHalf) {
    struct Case {
        const char* name;
        uint64_t maxBytes, maxEvents, payload;
        uint64_t fits;  // events taken before the first refusal
    };
    const uint64_t perEvent = 1000 + EventBacklog::EventOverhead;
    for (const Case c : {Case{"bytes", 10 * perEvent, 1000, 1000, 10}, Case{"events", GiB, 7, 0, 7}}) {
        SCOPED_TRACE(c.name);
        EventBacklog backlog;
        backlog.SetBounds(c.maxBytes, c.maxEvents);
        for (uint64_t i = 0; i < c.fits; ++i) ASSERT_EQ(backlog.Take(c.payload), EventBacklog::Charge::Taken) << i;
        EXPECT_EQ(backlog.Take(c.payload), EventBacklog::Charge::RefusedFirst);
        EXPECT_EQ(backlog.Take(c.payload), EventBacklog::Charge::Refused);
        EXPECT_EQ(backlog.Events(), c.fits);
        uint64_t refused = 0;
        // Back down to just above half: still the same episode, and room for one again.
        const uint64_t aboveHalf = c.fits / 2 + 1;
        EXPECT_FALSE(backlog.Taken(c.fits - aboveHalf, (c.fits - aboveHalf) * c.payload, &refused));
        EXPECT_EQ(backlog.Take(c.payload), EventBacklog::Charge::Taken);
        EXPECT_FALSE(backlog.Taken(1, c.payload, &refused));
        // Below half the episode ends, once, with its count.
        EXPECT_TRUE(backlog.Taken(1, c.payload, &refused));
        EXPECT_EQ(refused, 2u);
        EXPECT_FALSE(backlog.Taken(1, c.payload, &refused));
        // A refusal after that begins the next episode.
        EventBacklog::Charge charge;
        while ((charge = backlog.Take(c.payload)) == EventBacklog::Charge::Taken) {
        }
        EXPECT_EQ(charge, EventBacklog::Charge::RefusedFirst);
        EXPECT_EQ(backlog.Events(), c.fits);
    }
}

TEST(EventBacklogRule, ConcurrentRaisersNeverPassTheBoundTogether) {
    EventBacklog backlog;
    backlog.SetBounds(GiB, 1000);
    std::atomic<uint64_t> taken{0};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 8; ++t) {
        raisers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (backlog.Take(64) == EventBacklog::Charge::Taken) taken.fetch_add(1);
            }
        });
    }
    for (std::thread& raiser : raisers) raiser.join();
    EXPECT_EQ(taken.load(), 1000u);
    EXPECT_EQ(backlog.Events(), 1000u);
    EXPECT_EQ(backlog.Bytes(), 1000u * (64 + EventBacklog::EventOverhead));
}

// --- The real binary.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeasurable = false;  // the sanitizers' own heaps keep freed memory
#else
constexpr bool MemoryIsMeasurable = true;
#endif

struct WaveResult {
    unsigned long accepted = 0, nomem = 0, refused = 0, other = 0;
};

// The core, told by the preloaded small_machine library that it runs on 64 MiB: its queue takes
// 8 MiB of events. flooder.so raises, sink.so (a copy of it) receives.
class FloodCore {
public:
    FloodCore() {
        daemon.AddPlugin("flooder", "flooder.so");
        daemon.AddPlugin("flooder", "sink.so");
        // 128 MiB a wave, sixteen times the bound.
        daemon.WriteFile("flooder.conf", "id=0x90000\nrole=1\nthreads=8\ncount=4096\nsize=4096\n");
        daemon.WriteFile("sink.conf", "id=0xa0000\nrole=2\nwrite_us=100\n");
        daemon.WriteFile("sink.hold", "");
        Daemon::Options options;
        // Under the address sanitizer the library comes before the sanitizer's runtime, which must
        // be told to accept that. The harness adds its own after these, and the first of a name counts.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        const std::string saved = inherited ? inherited : "";
        options.env = {"LD_PRELOAD=" DVR_TEST_PRELOAD_DIR "/small_machine.so",
                       "ASAN_OPTIONS=" + saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0"};
        unsetenv("ASAN_OPTIONS");
        daemon.Start(options);
        if (inherited) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }

    bool Wave(unsigned wave, WaveResult* result) {
        daemon.WriteFile("flooder.wave" + std::to_string(wave), "");
        const std::string needle = "wave " + std::to_string(wave) + " ";
        if (!WaitFor([&] { return daemon.ReadFile("flooder.log").find(needle) != std::string::npos; })) return false;
        const std::string log = daemon.ReadFile("flooder.log");
        return std::sscanf(log.c_str() + log.find(needle), "wave %*u accepted %lu nomem %lu refused %lu other %lu",
                           &result->accepted, &result->nomem, &result->refused, &result->other) == 4;
    }

    template <typename Done>
    static bool WaitFor(Done&& done, std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    Daemon daemon;
};

TEST(EventBacklog, RaisersOutpacingASlowSinkAreRefusedAtTheBoundAndEveryAcceptedEventIsDelivered) {
    FloodCore core;
    Daemon& daemon = core.daemon;
    ASSERT_TRUE(daemon.WaitForOutput("successfully started", 60s)) << daemon.Output() << daemon.Errors();
    const long idleKb = PeakResidentKb(daemon.Pid());

    // The sink holds the dispatch thread: the queue fills to its bound and stays there.
    WaveResult first;
    ASSERT_TRUE(core.Wave(1, &first)) << daemon.ReadFile("flooder.log");
    const long fullKb = PeakResidentKb(daemon.Pid());
    EXPECT_GT(first.nomem, 0u);
    EXPECT_EQ(first.refused + first.other, 0u);
    EXPECT_EQ(first.accepted + first.nomem, 8u * 4096);
    // 8 MiB of 4 KiB events, less what the sink has taken.
    EXPECT_LE(first.accepted, 8 * MiB / 4096 + 1);
    if (MemoryIsMeasurable) {
        EXPECT_LT(fullKb - idleKb, 32 * 1024) << "idle " << idleKb << " KiB, full " << fullKb << " KiB";
    }
    ASSERT_TRUE(daemon.WaitForOutput("event queue full (", 30s)) << daemon.Output();
    EXPECT_EQ(CountOf(daemon.Output(), "event queue full ("), 1u) << daemon.Output();

    // Once the sink takes them, the queue empties and says it takes events again, once.
    std::remove((daemon.WorkDir() + "/sink.hold").c_str());
    ASSERT_TRUE(daemon.WaitForOutput("event queue accepts events again, ", 60s)) << daemon.Output();
    const std::string output = daemon.Output();
    unsigned long refusedInEpisode = 0;
    ASSERT_EQ(std::sscanf(output.c_str() + output.find("event queue accepts events again, "),
                          "event queue accepts events again, %lu were refused", &refusedInEpisode),
              1);
    // The core's own line about it may have been refused too.
    EXPECT_GE(refusedInEpisode, first.nomem);
    EXPECT_LE(refusedInEpisode, first.nomem + 4);

    // A second flood is a second episode; the stop then delivers the whole backlog.
    daemon.WriteFile("sink.hold", "");
    WaveResult second;
    ASSERT_TRUE(core.Wave(2, &second));
    EXPECT_GT(second.nomem, 0u);
    ASSERT_TRUE(FloodCore::WaitFor([&] { return CountOf(daemon.Output(), "event queue full (") == 2; }, 30s))
        << daemon.Output();
    std::remove((daemon.WorkDir() + "/sink.hold").c_str());
    daemon.Signal(SIGTERM);
    // About two thousand events at 100 us: well inside the limit on any machine.
    EXPECT_EQ(daemon.WaitExit(30s), 0);
    const std::string sink = daemon.ReadFile("sink.log");
    EXPECT_EQ(sink, "received " + std::to_string(first.accepted + second.accepted) + " out_of_order 0\n");
    EXPECT_EQ(CountOf(daemon.Output(), "event queue full ("), 2u);
}

}  // namespace
