// The health monitor in process, with the wall clock, the core's clock, the heap reading and the
// machine's memory under the test's control.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "harness/daemon.h"

namespace {

constexpr uint64_t GiB = 1ULL << 30;
constexpr int64_t Second = 1000000000LL;

class FakePlatform : public Platform {
public:
    int64_t wall = 1700000000;
    bool heapAnswers = true;
    uint64_t heap = 0;
    int heapReads = 0;
    bool figuresAnswer = true;
    uint64_t totalRam = 8 * GiB;
    std::string machine = "x86_64";
    int figureReads = 0;

    int64_t WallTime() override { return wall; }
    bool HeapAllocatedBytes(uint64_t* bytes) override {
        ++heapReads;
        *bytes = heap;
        return heapAnswers;
    }
    bool MemoryFigures(uint64_t* total, std::string* name) override {
        ++figureReads;
        *total = totalRam;
        *name = machine;
        return figuresAnswer;
    }
    void SleepFor(int64_t) override {}
};

struct Line {
    uint64_t id;
    uint64_t level;
    std::string text;
};

class MonitorCore : public dvrcore {
public:
    MonitorCore() : dvrcore("/nonexistent/bin/dvrcore") { SetPlatform(fake); }

    int64_t Now() override { return now; }
    void PublishMemoryStatus() override { documents.push_back(memoryOverLimit.load()); }
    void PrintLog(uint64_t id, uint64_t level, const char* text) override {
        lines.push_back({id, level, text ? text : ""});
    }

    // One tick at wall-clock second `wall` and core clock `at` with the heap at `heap`.
    void TickAt(int64_t wallSecond, int64_t at, uint64_t heapBytes) {
        fake.wall = wallSecond;
        now = at;
        fake.heap = heapBytes;
        MonitorTick();
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& line : lines) texts.push_back(line.text);
        return texts;
    }
    // A throttleable log-class event as a plugin's worker would raise it.
    int32_t RaiseThrottleable() {
        _EventParmsIn in{};
        in.recordSize = sizeof in;
        in.version = 1;
        in.sourceId = 0x10000;
        in.kind = KindMask0;
        in.classBits = ClassThrottleable;
        _EventParmsOut out{sizeof out, 1, 0};
        EventCallback(&in, &out);
        return out.result;
    }

    FakePlatform fake;
    int64_t now = 1000 * Second;
    std::vector<bool> documents;  // memoryOverLimit as each document saw it
    std::vector<Line> lines;
};

TEST(HeapLimit, DerivedOnceFromMachineMemoryAndName) {
    struct Case {
        const char* name;
        bool answers;
        uint64_t total;
        const char* machine;
        uint64_t limit;
    };
    const std::vector<Case> cases = {
        {"1.5 GiB", true, 3 * GiB / 2, "x86_64", 3 * GiB / 2},
        {"exactly 2 GiB", true, 2 * GiB, "x86_64", 2 * GiB},
        {"2.5 GiB", true, 5 * GiB / 2, "x86_64", 2 * GiB},
        {"exactly 3 GiB", true, 3 * GiB, "x86_64", 2 * GiB},
        {"8 GiB x86_64", true, 8 * GiB, "x86_64", 3 * GiB},
        {"8 GiB other machine", true, 8 * GiB, "aarch64", 2 * GiB},
        {"8 GiB, name only starts alike", true, 8 * GiB, "x86_64_v2", 2 * GiB},
        {"beyond 32-bit products", true, 1ULL << 40, "x86_64", 3 * GiB},
        {"sysinfo or uname failing", false, 8 * GiB, "x86_64", 2 * GiB},
    };
    for (const auto& c : cases) {
        MonitorCore core;
        core.fake.figuresAnswer = c.answers;
        core.fake.totalRam = c.total;
        core.fake.machine = c.machine;
        core.TickAt(100, 0, 0);
        EXPECT_EQ(core.heapLimit, c.limit) << c.name;
        core.fake.totalRam = 1 * GiB;
        core.TickAt(101, 0, 0);
        EXPECT_EQ(core.heapLimit, c.limit) << c.name << ": computed again";
        EXPECT_EQ(core.fake.figureReads, 1) << c.name;
    }
}

TEST(HeapLimit, ZeroResultIsComputedAgainAtTheNextTick) {
    MonitorCore core;
    core.fake.totalRam = 0;
    core.TickAt(100, 0, 0);
    EXPECT_EQ(core.heapLimit, 0u);
    core.fake.totalRam = 1 * GiB;
    core.TickAt(100, 0, 0);
    EXPECT_EQ(core.heapLimit, 1 * GiB);
}

TEST(ClockJump, ReportedOnceWithTheSignedDifferenceAboveOneSecond) {
    struct Case {
        const char* name;
        std::vector<int64_t> seconds;
        std::vector<std::string> messages;
    };
    const int64_t t = 1700000000;
    const std::vector<Case> cases = {
        {"ahead 10 s", {t, t + 10, t + 10, t + 10}, {"system time changed by 10 seconds"}},
        {"back 10 s", {t, t - 10, t - 10}, {"system time changed by -10 seconds"}},
        {"exactly 1 s either way", {t, t + 1, t + 2, t + 1}, {}},
        {"2 s held up", {t, t + 2}, {"system time changed by 2 seconds"}},
        {"same second", {t, t, t}, {}},
        {"jump beyond 32 bits saturates", {t, t + (1LL << 40)}, {"system time changed by 2147483647 seconds"}},
    };
    for (const auto& c : cases) {
        MonitorCore core;
        core.throttlingEnabled = false;
        for (int64_t second : c.seconds) core.TickAt(second, 0, 0);
        EXPECT_EQ(core.Texts(), c.messages) << c.name;
        for (const auto& line : core.lines) {
            EXPECT_EQ(line.id, CoreId) << c.name;
            EXPECT_EQ(line.level, 50u) << c.name;
        }
    }
}

TEST(Throttling, AllocatorAskedOnlyWhenTheWallSecondChanges) {
    MonitorCore core;
    for (int64_t second : {100, 100, 100, 101, 101, 103, 103}) core.TickAt(second, 0, 0);
    EXPECT_EQ(core.fake.heapReads, 3);
}

TEST(Throttling, FirstTickPublishesTheStartingStateAndAHighReadingStartsThrottling) {
    MonitorCore core;
    core.fake.totalRam = 1 * GiB;
    core.TickAt(100, 0, 1 * GiB);  // at the limit: not over
    EXPECT_EQ(core.documents, std::vector<bool>{false});
    EXPECT_TRUE(core.lines.empty());
    EXPECT_FALSE(core.memoryOverLimit.load());

    core.TickAt(101, 1 * Second, 1 * GiB + 1);
    EXPECT_EQ(core.documents, (std::vector<bool>{false, true}));
    EXPECT_EQ(core.Texts(), std::vector<std::string>{"available system memory is low, throttling video"});
    EXPECT_EQ(core.lines.at(0).level, 50u);
    EXPECT_EQ(core.RaiseThrottleable(), EventThrottled);
}

TEST(Throttling, ReleasedOnlySixtySecondsAfterTheLastHighReading) {
    MonitorCore core;
    core.fake.totalRam = 1 * GiB;
    const uint64_t high = 2 * GiB, low = GiB / 2;
    int64_t second = 100;
    core.TickAt(second++, 0, low);
    core.TickAt(second++, 10 * Second, high);
    ASSERT_EQ(core.documents.size(), 2u);

    // Low readings for the next 59 s: the flag follows each reading, the state does not.
    for (int64_t at = 11; at <= 69; ++at) {
        core.TickAt(second++, at * Second, low);
        ASSERT_FALSE(core.memoryOverLimit.load()) << at;
        ASSERT_EQ(core.documents.size(), 2u) << at;
        ASSERT_EQ(core.lines.size(), 1u) << at;
    }
    EXPECT_EQ(core.RaiseThrottleable(), EventAccepted);
    core.TickAt(second++, 70 * Second - 1, low);
    EXPECT_EQ(core.documents.size(), 2u);

    core.TickAt(second++, 70 * Second, low);
    EXPECT_EQ(core.documents, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(core.Texts().back(), "available system memory ok, not throttling video");
    EXPECT_EQ(core.lines.back().level, 50u);

    // Not throttling any more: further low readings stay quiet, a high one starts again.
    core.TickAt(second++, 200 * Second, low);
    EXPECT_EQ(core.documents.size(), 3u);
    core.TickAt(second++, 201 * Second, high);
    EXPECT_EQ(core.documents, (std::vector<bool>{false, true, false, true}));
}

TEST(Throttling, EachHighReadingRestartsTheReleaseDelayWithoutNewMessages) {
    MonitorCore core;
    core.SetMemoryThrottling(true);
    core.now = 30 * Second;
    core.SetMemoryThrottling(false);
    core.now = 45 * Second;
    core.SetMemoryThrottling(true);
    core.now = 50 * Second;
    core.SetMemoryThrottling(true);
    EXPECT_EQ(core.documents, std::vector<bool>{true});
    EXPECT_EQ(core.lines.size(), 1u);

    core.now = 109 * Second;  // 60 s after the first high reading, 59 s after the last
    core.SetMemoryThrottling(false);
    EXPECT_EQ(core.documents.size(), 1u);
    core.now = 110 * Second;
    core.SetMemoryThrottling(false);
    EXPECT_EQ(core.documents, (std::vector<bool>{true, false}));
    EXPECT_EQ(core.lines.size(), 2u);
}

TEST(Throttling, ExtremeClockValuesDoNotOverflowTheDelay) {
    MonitorCore core;
    core.now = INT64_MIN + 1;
    core.SetMemoryThrottling(true);
    core.now = INT64_MAX - 1;  // far more than 60 s later
    core.SetMemoryThrottling(false);
    EXPECT_EQ(core.documents, (std::vector<bool>{true, false}));

    core.now = INT64_MAX - 1;
    core.SetMemoryThrottling(true);
    core.now = INT64_MIN + 1;  // a clock that went back releases nothing
    core.SetMemoryThrottling(false);
    EXPECT_EQ(core.documents.size(), 3u);
}

TEST(Throttling, SilentWhenTheAllocatorGivesNoFigure) {
    MonitorCore core;
    core.fake.totalRam = 1 * GiB;
    core.fake.heapAnswers = false;
    core.TickAt(100, 0, 4 * GiB);
    core.TickAt(101, Second, 4 * GiB);
    EXPECT_EQ(core.documents, std::vector<bool>{false});
    EXPECT_TRUE(core.lines.empty());
    EXPECT_FALSE(core.memoryOverLimit.load());
}

TEST(Throttling, DisabledRaisesNoDocumentAndNeverThrottles) {
    MonitorCore core;
    core.throttlingEnabled = false;
    core.fake.totalRam = 1 * GiB;
    for (int64_t second = 100; second < 200; ++second) core.TickAt(second, second * Second, 4 * GiB);
    EXPECT_TRUE(core.documents.empty());
    EXPECT_TRUE(core.lines.empty());
    EXPECT_EQ(core.fake.heapReads, 0);
    EXPECT_FALSE(core.memoryOverLimit.load());
    EXPECT_EQ(core.RaiseThrottleable(), EventAccepted);
}

// The stop's cancellation runs as a task on the I/O thread. A wait that expired while that thread
// was busy has its completion queued behind the task, where cancelling finds nothing left to
// cancel: that completion must neither tick nor re-arm, or the monitor runs on through the stop.
TEST(MonitorStop, CompletionQueuedBehindTheCancellationNeitherTicksNorReArms) {
    struct Case {
        const char* name;
        bool stopFirst;
        bool ticks;
    };
    const std::vector<Case> cases = {
        {"running monitor", false, true},
        {"completion overtaken by the stop", true, false},
    };
    for (const auto& c : cases) {
        MonitorCore core;
        core.fake.wall = 100;
        if (c.stopFirst) core.StopMonitor();
        core.OnMonitorTimer(boost::system::error_code());
        EXPECT_EQ(core.lastWallTime != 0, c.ticks) << c.name;
        EXPECT_EQ(core.documents.size(), c.ticks ? 1u : 0u) << c.name;
        // cancel() answers how many waits it ended: one only if the completion armed the timer again.
        EXPECT_EQ(core.monitorTimer.cancel(), c.ticks ? 1u : 0u) << c.name;
    }
}

// Memory documents a probe received, decoded from the hex of its "write" lines.
std::vector<std::string> MemoryDocuments(const std::string& log) {
    std::vector<std::string> documents;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(" data=");
        if (line.rfind("write kind=0x4 ", 0) != 0 || at == std::string::npos) continue;
        std::string text;
        for (size_t i = at + 6; i + 1 < line.size(); i += 2) text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        if (text.find("<Memory ") != std::string::npos) documents.push_back(text);
    }
    return documents;
}

TEST(Throttling, RealCoreRaisesTheStartingMemoryDocumentOnlyWhenThrottlingIsConfigured) {
    struct Case {
        const char* name;
        const char* coreXml;  // nullptr: none
        size_t documents;
    };
    const std::vector<Case> cases = {
        {"default", nullptr, 1},
        {"Throttling 1", "<Corv><Memory Throttling=\"1\" /></Corv>", 1},
        {"Throttling 0", "<Corv><Memory Throttling=\"0\" /></Corv>", 0},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        daemon.AddProbe("watcher", "id=0x470000\nwrite=1\nmask2=0xffffffffffffffff\n");
        if (c.coreXml) daemon.WriteFile("core.xml", c.coreXml);
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted()) << c.name << daemon.Output();
        // The first tick runs as soon as the monitor is armed; later ones raise nothing while the
        // small heap of an idle core stays far below the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(), 0) << c.name;
        const auto documents = MemoryDocuments(daemon.ProbeLog("watcher"));
        ASSERT_EQ(documents.size(), c.documents) << c.name << "\n" << daemon.ProbeLog("watcher");
        for (const auto& text : documents)
            EXPECT_NE(text.find("<Memory ID=\"-2147483648\" Throttling=\"0\" Time=\""), std::string::npos) << text;
    }
}

}  // namespace
