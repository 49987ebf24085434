// The health monitor in process, with the wall clock, the core's clock, the heap reading and the
// machine's memory under the test's control.
#include "health/health_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/daemon.h"
#include "live_view/control_client.h"
#include "live_view/statistics.h"

namespace {

constexpr uint64_t GiB = 1ULL << 30;
constexpr int64_t Second = 1000000000LL;

class FakePlatform : public Platform {
public:
    int64_t wall = 1700000000;
    int wallReads = 0;
    bool heapAnswers = true;
    uint64_t heap = 0;
    int heapReads = 0;
    bool figuresAnswer = true;
    uint64_t totalRam = 8 * GiB;
    std::string machine = "x86_64";
    int figureReads = 0;

    int64_t WallTime() override {
        ++wallReads;
        return wall;
    }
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
    void PublishMemoryStatus() override { documents.push_back(MemoryOverLimit()); }
    void PrintLog(uint64_t id, uint64_t level, const char* text) override {
        lines.push_back({id, level, text ? text : ""});
    }

    // One tick at wall-clock second `wall` and core clock `at` with the heap at `heap`.
    void TickAt(int64_t wallSecond, int64_t at, uint64_t heapBytes) {
        fake.wall = wallSecond;
        now = at;
        fake.heap = heapBytes;
        CoreTestAccess::healthMonitor(*this).MonitorTick();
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
        EXPECT_EQ(CoreTestAccess::healthMonitor(core).HeapLimit(), c.limit) << c.name;
        core.fake.totalRam = 1 * GiB;
        core.TickAt(101, 0, 0);
        EXPECT_EQ(CoreTestAccess::healthMonitor(core).HeapLimit(), c.limit) << c.name << ": computed again";
        EXPECT_EQ(core.fake.figureReads, 1) << c.name;
    }
}

TEST(HeapLimit, ZeroResultIsComputedAgainAtTheNextTick) {
    MonitorCore core;
    core.fake.totalRam = 0;
    core.TickAt(100, 0, 0);
    EXPECT_EQ(CoreTestAccess::healthMonitor(core).HeapLimit(), 0u);
    core.fake.totalRam = 1 * GiB;
    core.TickAt(100, 0, 0);
    EXPECT_EQ(CoreTestAccess::healthMonitor(core).HeapLimit(), 1 * GiB);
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
        CoreTestAccess::throttlingEnabled(core) = false;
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
    EXPECT_FALSE(core.MemoryOverLimit());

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
        ASSERT_FALSE(core.MemoryOverLimit()) << at;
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
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(true);
    core.now = 30 * Second;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(false);
    core.now = 45 * Second;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(true);
    core.now = 50 * Second;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(true);
    EXPECT_EQ(core.documents, std::vector<bool>{true});
    EXPECT_EQ(core.lines.size(), 1u);

    core.now = 109 * Second;  // 60 s after the first high reading, 59 s after the last
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(false);
    EXPECT_EQ(core.documents.size(), 1u);
    core.now = 110 * Second;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(false);
    EXPECT_EQ(core.documents, (std::vector<bool>{true, false}));
    EXPECT_EQ(core.lines.size(), 2u);
}

TEST(Throttling, ExtremeClockValuesDoNotOverflowTheDelay) {
    MonitorCore core;
    core.now = INT64_MIN + 1;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(true);
    core.now = INT64_MAX - 1;  // far more than 60 s later
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(false);
    EXPECT_EQ(core.documents, (std::vector<bool>{true, false}));

    core.now = INT64_MAX - 1;
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(true);
    core.now = INT64_MIN + 1;  // a clock that went back releases nothing
    CoreTestAccess::healthMonitor(core).SetMemoryThrottling(false);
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
    EXPECT_FALSE(core.MemoryOverLimit());
}

TEST(Throttling, DisabledRaisesNoDocumentAndNeverThrottles) {
    MonitorCore core;
    CoreTestAccess::throttlingEnabled(core) = false;
    core.fake.totalRam = 1 * GiB;
    for (int64_t second = 100; second < 200; ++second) core.TickAt(second, second * Second, 4 * GiB);
    EXPECT_TRUE(core.documents.empty());
    EXPECT_TRUE(core.lines.empty());
    EXPECT_EQ(core.fake.heapReads, 0);
    EXPECT_FALSE(core.MemoryOverLimit());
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
        if (c.stopFirst) CoreTestAccess::healthMonitor(core).StopMonitor();
        CoreTestAccess::healthMonitor(core).OnMonitorTimer(boost::system::error_code());
        EXPECT_EQ(core.fake.wallReads != 0, c.ticks) << c.name;
        EXPECT_EQ(core.documents.size(), c.ticks ? 1u : 0u) << c.name;
        // The stop cancels what is armed: a handler to run only if the completion armed the timer again.
        CoreTestAccess::healthMonitor(core).StopMonitor();
        EXPECT_EQ(CoreTestAccess::ioService(core).poll(), c.ticks ? 1u : 0u) << c.name;
    }
}

// The monitor alone, through a peer whose clock, event count and dispatch call the test sets.
struct Look {
    bool busy = false;
    bool ended = false;
    WatchedCall call{};
};

class ScriptedPeer final : public HealthPeer {
public:
    int64_t Now() override { return now; }
    Platform& Surroundings() override { return platform; }
    bool ThrottlingEnabled() override { return throttling; }
    void PublishMemoryStatus() override { ++documents; }
    void Warn(const char* text) override { warnings.push_back(text); }
    bool LookAtDispatchCall(WatchedCall* ended, bool* busy) override {
        ++looks;
        const Look look = script.empty() ? Look{} : script.front();
        if (!script.empty()) script.pop_front();
        *busy = look.busy;
        if (look.ended) *ended = look.call;
        return look.ended;
    }
    void ReportSlowDelivery(unsigned index, const char* what, int64_t ns) override {
        named.push_back(std::to_string(index) + " " + what + " " + std::to_string(ns));
    }
    uint64_t DispatchedEvents() override { return events; }

    FakePlatform platform;
    int64_t now = 0;
    bool throttling = false;
    uint64_t events = 0;
    int documents = 0;
    std::vector<std::string> warnings;
    std::deque<Look> script;
    int looks = 0;
    std::vector<std::string> named;
};

// Untimed Writes are measured only by the looks between ticks: they must go on while a call runs,
// stop when none does, name the slow ones and end with the stop.
TEST(DeliveryWatch, LooksEveryPeriodWhileACallRunsAndNamesTheSlowOnes) {
    enum class Stop { Never, BeforeTheFirstLook, WhileArmed };
    const Look busy{true, false, {}};
    const auto ended = [](unsigned index, DeliveryCall call, int64_t ns, bool slow, bool nextBusy) {
        return Look{nextBusy, true, {index, call, ns, slow}};
    };
    struct Case {
        const char* name;
        Stop stop;
        std::vector<Look> script;
        int looks;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"idle: one look, nothing armed", Stop::Never, {{}}, 1, {}},
        {"looked at until the call ends; a slow Write is named",
         Stop::Never,
         {busy, busy, ended(3, DeliveryCall::Write, 1500000000, true, false)},
         3,
         {"3 write 1500000000"}},
        {"an IOCTL is named as the update it carries",
         Stop::Never,
         {busy, ended(7, DeliveryCall::Ioctl, 2000000000, true, false)},
         2,
         {"7 update config 2000000000"}},
        {"a call under the threshold is not named",
         Stop::Never,
         {busy, ended(3, DeliveryCall::Write, 500000000, false, false)},
         2,
         {}},
        {"the next call already running keeps the looks going",
         Stop::Never,
         {busy, ended(3, DeliveryCall::Write, 1500000000, true, true), busy, {}},
         4,
         {"3 write 1500000000"}},
        {"stopped first: a busy look arms nothing", Stop::BeforeTheFirstLook, {busy, busy}, 1, {}},
        {"stopped while armed: no look follows", Stop::WhileArmed, {busy, busy}, 1, {}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context service;
        ScriptedPeer peer;
        HealthMonitor monitor(service, peer);
        peer.script.assign(c.script.begin(), c.script.end());
        if (c.stop == Stop::BeforeTheFirstLook) monitor.StopMonitor();
        EXPECT_EQ(monitor.WatchDeliveries(), c.script.front().busy) << c.name;
        if (c.stop == Stop::WhileArmed) monitor.StopMonitor();
        // Returns once nothing is armed any more; the script's end is an idle dispatch thread.
        service.run();
        EXPECT_EQ(peer.looks, c.looks) << c.name;
        EXPECT_EQ(peer.named, c.named) << c.name;
    }
}

// The rate the live view shows: events over the last whole second or more the ticks measured.
TEST(EventRate, MeasuredOverWholeSecondsAndRestartedByAClockThatWentBack) {
    struct Sample {
        int64_t nowMs;
        uint64_t events;
        double shown;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {"the first tick opens the window", {{10000, 100, 0}}},
        {"less than a second shows nothing yet", {{10000, 100, 0}, {10900, 1000, 0}}},
        {"a whole second", {{10000, 100, 0}, {10500, 300, 0}, {11000, 600, 500}}},
        {"a longer window is averaged", {{10000, 0, 0}, {12500, 1000, 400}}},
        {"the next window starts where the last ended", {{10000, 0, 0}, {11000, 100, 100}, {12000, 400, 300}}},
        {"a clock that went back restarts the window, the rate shown stays",
         {{10000, 0, 0}, {11000, 100, 100}, {5000, 200, 100}, {5999, 600, 100}, {6000, 700, 500}}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context service;
        ScriptedPeer peer;
        peer.platform.totalRam = 1 * GiB;
        HealthMonitor monitor(service, peer);
        for (const Sample& sample : c.samples) {
            peer.now = sample.nowMs * 1000000;
            peer.events = sample.events;
            monitor.MonitorTick();
            EXPECT_DOUBLE_EQ(monitor.EventsPerSecond(), sample.shown) << c.name << " at " << sample.nowMs << " ms";
        }
        EXPECT_EQ(monitor.HeapLimit(), 1 * GiB) << c.name;
        EXPECT_TRUE(peer.warnings.empty()) << c.name;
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

// Every tick publishes the heap limit for the live view, and the first one computes it: once the
// statistics show one, the first tick and whatever it raised are past.
bool FirstTickRan(Daemon& daemon) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        ControlConnection connection;
        std::string why, answer;
        if (connection.Connect(daemon.WorkDir(), "", &why) && connection.Request("stats --json", &answer)) {
            const size_t at = answer.find("\"heapLimit\":");
            if (at != std::string::npos && std::strtoull(answer.c_str() + at + 12, nullptr, 10) != 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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
        // Later ticks raise nothing while the small heap of an idle core stays far below the limit.
        ASSERT_TRUE(FirstTickRan(daemon)) << c.name << daemon.Output();
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(), 0) << c.name;
        const auto documents = MemoryDocuments(daemon.ProbeLog("watcher"));
        ASSERT_EQ(documents.size(), c.documents) << c.name << "\n" << daemon.ProbeLog("watcher");
        for (const auto& text : documents)
            EXPECT_NE(text.find("<Memory ID=\"-2147483648\" Throttling=\"0\" Time=\""), std::string::npos) << text;
    }
}

}  // namespace
