// The plugin test harness against small plugins: one that keeps every rule, and ones that break
// one rule each, which the harness must name without hanging or crashing the test.
#include "dvrcore/plugin_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/files.h"

using namespace dvrcore_harness;
using namespace std::chrono_literals;

namespace {

std::set<Rule> RulesOf(const std::vector<Violation>& violations) {
    std::set<Rule> rules;
    for (const Violation& violation : violations) rules.insert(violation.rule);
    return rules;
}

std::string Names(const std::set<Rule>& rules) {
    std::string names;
    for (Rule rule : rules) names += std::string(RuleName(rule)) + " ";
    return names;
}

bool AnyLog(const Harness& bench, const std::string& text, Thread thread) {
    for (const LogLine& line : bench.Logs())
        if (line.text == text && line.thread == thread) return true;
    return false;
}

}  // namespace

// Open, Close and Unload are optional: one the plugin does without counts as returning 0, as in
// the core, so a test asserting Ok() on them holds for such a plugin too.
TEST(PluginHarness, MissingOptionalLifeCallsCountAsReturningZero) {
    Harness bench(TestPluginPath("only_load"));
    ASSERT_TRUE(bench.Load().Ok());
    const CallResult results[] = {bench.Open(), bench.Close(), bench.Unload()};
    const char* const names[] = {"Open", "Close", "Unload"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(results[k].Ok()) << names[k] << ": " << results[k].note;
        EXPECT_TRUE(results[k].absent && !results[k].called) << names[k];
        EXPECT_NE(results[k].note.find("exports no"), std::string::npos) << names[k] << ": " << results[k].note;
    }
    EXPECT_TRUE(bench.Clean()) << bench.Report();
}

TEST(PluginHarness, WellBehavedPluginPassesCleanlyWithEachCallOnTheCoresThread) {
    Options options;
    options.logLevel = 25;
    Harness bench(TestPluginPath("well_behaved"), options);
    ASSERT_TRUE(bench.Load().Ok());
    EXPECT_EQ(bench.Declared().pluginId, 0x2A0000u);
    // The worker starts right after Load, before Open.
    ASSERT_TRUE(bench.WaitUntil([&] { return AnyLog(bench, "worker running", Thread::Worker); }));
    ASSERT_TRUE(bench.Open().Ok());
    EXPECT_TRUE(AnyLog(bench, "open at level 25", Thread::Main));

    // A kept payload, given back by the next Write.
    const CallResult keep = bench.Deliver(Event{KindMask0, 0x10, "keep"});
    EXPECT_TRUE(keep.Ok() && keep.kept) << keep.note;
    const CallResult echo = bench.Deliver(Event{KindMask0, 0x10, "frame"});
    EXPECT_TRUE(echo.Ok() && !echo.kept) << echo.note;
    // Kept again: Close gives it back.
    EXPECT_TRUE(bench.Deliver(Event{KindMask0, 0x1, "keep"}).kept);

    EXPECT_TRUE(bench.UpdateConfig("<Core Delta=\"1\"/>").Ok());
    EXPECT_TRUE(AnyLog(bench, "config <Core Delta=\"1\"/>", Thread::Main));

    ASSERT_TRUE(bench.SendPacket(40, "ping").Ok());
    ASSERT_TRUE(bench.WaitUntil([&] { return !bench.Packets().empty(); }));
    const Packet answer = bench.Packets().front();
    EXPECT_EQ(answer.thread, Thread::Io);
    ASSERT_EQ(answer.bytes.size(), 20u);
    IpcPacketHeader header;
    std::memcpy(&header, answer.bytes.data(), sizeof header);
    EXPECT_EQ(header.type, 41u);
    EXPECT_EQ(header.target >> 20, 0x2Au);
    EXPECT_EQ(answer.bytes.substr(16), "ping");

    ASSERT_TRUE(bench.Request(0x77, KindMask0, 0x4, "ask"));
    ASSERT_TRUE(bench.WaitUntil([&] { return bench.Events().size() >= 3; }));

    EXPECT_TRUE(bench.Close().Ok());
    EXPECT_TRUE(bench.Unload().Ok());

    std::vector<std::string> raised;
    for (const RaisedEvent& event : bench.Events()) {
        EXPECT_EQ(event.result, EventAccepted) << event.payload;
        raised.push_back(event.payload + (event.thread == Thread::Main            ? " on main"
                                          : event.thread == Thread::RequestReader ? " on request reader"
                                                                                  : " elsewhere"));
    }
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(raised,
              (std::vector<std::string>{"ask#1 on request reader", "ask#2 on request reader", "echo:frame on main"}));
    EXPECT_TRUE(bench.Clean()) << bench.Report();
}

// The harness opens and checks a file with the core's own loading steps: what the core leaves out
// never reaches Load (nor, cut short, takes the test down with SIGBUS).
TEST(PluginHarness, RefusesAtLoadWhatTheCoreLeavesOut) {
    TempDir dir("harness-load");
    ASSERT_TRUE(dir.Made());
    const std::string cut = dir / "cut.so";
    WriteText(cut, ReadText(TestPluginPath("probe")).substr(0, 3000));
    struct Case {
        std::string path;
        const char* note;
        bool called;  // Load
    };
    const Case cases[] = {
        {cut, "file too short for its segments", false},
        {TestPluginPath("declares_next_major"), "the core refuses it: built for plugin boundary", false},
        {TestPluginPath("declares_malformed"), "declare the plugin with DVR_PLUGIN_DECLARE", false},
        {TestPluginPath("no_load"), "(missing symbol)", false},
        {TestPluginPath("index_300"), "above 255", true},
        {TestPluginPath("declares_same"), "", true},
    };
    for (const Case& c : cases) {
        Harness bench(c.path);
        const CallResult result = bench.Load();
        EXPECT_EQ(result.called, c.called) << c.path << ": " << result.note;
        EXPECT_NE(result.note.find(c.note), std::string::npos) << c.path << ": " << result.note;
        EXPECT_EQ(result.Ok(), *c.note == '\0') << c.path << ": " << result.note;
    }
}

TEST(PluginHarness, DeliversOnlyWhatTheDispatchLoopWouldDeliver) {
    // well_behaved: interest mask 0 is 0xFF, the others 0; it accepts Write and exports IOCTL.
    struct Case {
        const char* name;
        Event event;
        bool called;
        const char* note;
    };
    const Case cases[] = {
        {"covered class", Event{KindMask0, 0x81, "a"}, true, ""},
        {"class outside the mask", Event{KindMask0, 0x100, "a"}, false, "covers class 0x100"},
        {"kind selecting an empty mask", Event{KindMask1, 0x1, "a"}, false, "covers class 0x1"},
        {"kind selecting no mask", Event{KindRelease, 0x1, "a"}, false, "selects no interest mask"},
        {"configuration update of another plugin", Event{KindConfigUpdate, 0, "text"}, true, ""},
    };
    Harness bench(TestPluginPath("well_behaved"));
    ASSERT_TRUE(bench.Load().Ok());
    ASSERT_TRUE(bench.Open().Ok());
    for (const Case& c : cases) {
        const CallResult result = bench.Deliver(c.event);
        EXPECT_EQ(result.called, c.called) << c.name;
        EXPECT_NE(result.note.find(c.note), std::string::npos) << c.name << ": " << result.note;
    }
    // A request whose class no mask of the reader covers starts no reader, nor one once closing.
    EXPECT_FALSE(bench.Request(0x5, KindMask0, 0x100, "x"));
    bench.Close();
    EXPECT_FALSE(bench.Request(0x6, KindMask0, 0x4, "x"));
    bench.Unload();
    EXPECT_TRUE(bench.Clean()) << bench.Report();
}

TEST(PluginHarness, ThrottlingRefusesOnlyThrottleableEventsWhileItIsOn) {
    struct Case {
        bool throttling;
        const char* payload;  // "t:..." is echoed as a throttleable event
        int32_t result;
    };
    const Case cases[] = {{true, "t:a", EventThrottled}, {true, "b", EventAccepted}, {false, "t:c", EventAccepted}};
    Harness bench(TestPluginPath("well_behaved"));
    ASSERT_TRUE(bench.Load().Ok());
    ASSERT_TRUE(bench.Open().Ok());
    for (const Case& c : cases) {
        bench.SetThrottling(c.throttling);
        ASSERT_TRUE(bench.Deliver(Event{KindMask0, 0x1, c.payload}).Ok());
        ASSERT_FALSE(bench.Events().empty());
        EXPECT_EQ(bench.Events().back().payload, std::string("echo:") + c.payload);
        EXPECT_EQ(bench.Events().back().result, c.result) << c.payload;
    }
    bench.Close();
    bench.Unload();
    EXPECT_TRUE(bench.Clean()) << bench.Report();
}

TEST(PluginHarness, LogMessagesAreJudgedByTheThresholdAsTheCoreJudgesThem) {
    struct Case {
        int32_t threshold;
        bool openLogged;    // "open at level N" at level 25
        bool configLogged;  // "config ..." at level 50
    };
    const Case cases[] = {{-1, true, true}, {25, true, true}, {50, false, true}, {100, false, false}};
    for (const Case& c : cases) {
        Options options;
        options.logLevel = c.threshold;
        Harness bench(TestPluginPath("well_behaved"), options);
        ASSERT_TRUE(bench.Load().Ok());
        ASSERT_TRUE(bench.Open().Ok());
        bench.UpdateConfig("x");
        bench.Close();
        bench.Unload();
        const std::string open = "open at level " + std::to_string(c.threshold);
        EXPECT_EQ(AnyLog(bench, open, Thread::Main), c.openLogged) << c.threshold;
        EXPECT_EQ(AnyLog(bench, "config x", Thread::Main), c.configLogged) << c.threshold;
        for (const LogLine& line : bench.Logs()) EXPECT_TRUE(line.queued) << line.text;
        EXPECT_TRUE(bench.Clean()) << bench.Report();
    }
}

// What the core answers once the stop has begun, and for a record it cannot answer, the harness
// answers too: a plugin tested against it meets no other core.
TEST(PluginHarness, AnswersRequestsAndLogMessagesAsTheCoreDoesOnceTheStopHasBegun) {
    Harness bench(TestPluginPath("raises_in_close"));
    ASSERT_TRUE(bench.Load().Ok());
    ASSERT_TRUE(bench.Open().Ok());
    ASSERT_TRUE(bench.Deliver(Event{KindMask0, 0, "go"}).Ok());
    ASSERT_TRUE(bench.Close().Ok());
    bench.Unload();

    // The unanswerable event is refused unheard: nothing of it is recorded.
    struct Expected {
        const char* what;
        std::string payload;
        int32_t result;
    };
    const Expected expected[] = {{"request from Write", "", EventAccepted},
                                 {"report from Write", "write log result=0", EventAccepted},
                                 {"request from Close", "", EventRefused},
                                 {"report from Close", "close log result=1", EventRefused}};
    const std::vector<RaisedEvent> events = bench.Events();
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].payload, expected[k].payload) << expected[k].what;
        EXPECT_EQ(events[k].result, expected[k].result) << expected[k].what;
    }
    EXPECT_EQ(bench.Logs().size(), 2u);
    EXPECT_EQ(Names(RulesOf(bench.Violations())), Names({Rule::BadRecord})) << bench.Report();
    EXPECT_NE(bench.Report().find("refuses an event it cannot answer"), std::string::npos) << bench.Report();
}

TEST(PluginHarness, JudgesByTheDeclaredDefaultLevelWhenNoneIsConfigured) {
    struct Case {
        int32_t configured;
        const char* answer;
    };
    const Case cases[] = {{-1, "level=30"}, {60, "level=60"}, {0, "level=0"}};
    for (const Case& c : cases) {
        Options options;
        options.logLevel = c.configured;
        Harness bench(TestPluginPath("raises_in_close"), options);
        ASSERT_TRUE(bench.Load().Ok());
        ASSERT_TRUE(bench.Open().Ok());
        ASSERT_TRUE(bench.Deliver(Event{KindMask0, 0, "query"}).Ok());
        ASSERT_EQ(bench.Events().size(), 1u) << c.configured;
        EXPECT_EQ(bench.Events()[0].payload, c.answer) << c.configured;
    }
}

TEST(PluginHarness, RecordsALogTextWithoutItsNulAsTheCorePrintsIt) {
    Harness bench(TestPluginPath("raises_in_close"));
    ASSERT_TRUE(bench.Load().Ok());
    ASSERT_TRUE(bench.Open().Ok());
    ASSERT_TRUE(bench.Deliver(Event{KindMask0, 0, "long-log"}).Ok());
    const std::vector<LogLine> logs = bench.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, std::string(511, 'x'));
    EXPECT_NE(bench.Report().find("no terminating NUL"), std::string::npos) << bench.Report();
}

TEST(PluginHarness, NamesEachRuleThatABrokenPluginBreaks) {
    // What blocks for good gets a short limit: it never returns, so no limit is too short.
    struct Case {
        const char* plugin;
        std::vector<std::string> commands;    // payloads delivered to Write, in order
        std::set<Rule> rules;                 // exactly the rules the harness must name
        std::vector<std::string> texts;       // each in the report
        std::chrono::milliseconds callLimit;  // for the commands
        std::chrono::milliseconds endLimit;
    };
    const Case cases[] = {
        {"misbehaving", {"keep"}, {Rule::PayloadNotReleased}, {"delivery 1 (kind 0x1 class 0x0, 4 bytes)"}, 30s, 30s},
        {"misbehaving", {"keep", "release-twice"}, {Rule::ReleaseNotHeld}, {"released twice"}, 30s, 30s},
        {"misbehaving", {"keep-release-twice"}, {Rule::ReleaseNotHeld}, {"a second time within the Write"}, 30s, 30s},
        {"misbehaving",
         {"keep", "release-as"},
         {Rule::ReleaseNotHeld, Rule::PayloadNotReleased},
         {"under ID 0x002c0000, not the plugin's own 0x002b0000"},
         30s,
         30s},
        {"misbehaving", {"hang"}, {Rule::CallHung}, {"Write of delivery 1"}, 300ms, 30s},
        {"stuck_worker",
         {},
         {Rule::ThreadAfterClose},
         {"the worker call (IOCTL code 1) had not returned 300 ms after Close",
          "the start-up Read call (reader thread) had not returned"},
         30s,
         300ms},
        {"misbehaving", {"stray-thread"}, {Rule::ThreadAfterUnload}, {"still ran 300 ms after Unload"}, 30s, 300ms},
        {"misbehaving", {"late-callback"}, {Rule::CallbackAfterUnload}, {"after its Unload returned"}, 30s, 30s},
        {"misbehaving", {"short-event"}, {Rule::BadRecord}, {"says size 100 version 1"}, 30s, 30s},
        {"misbehaving", {"small-answer"}, {Rule::BadRecord}, {"answer record says size 8"}, 30s, 30s},
        {"misbehaving", {"overrun"}, {Rule::BadRecord}, {"past the end of its 32-byte output record"}, 30s, 30s},
        {"misbehaving", {"resize"}, {Rule::BadRecord}, {"from 32, 1 to 64, 1"}, 30s, 30s},
        {"misbehaving", {"write-input"}, {Rule::BadRecord}, {"into its input record (byte 40)"}, 30s, 30s},
        {"misbehaving", {"log-no-nul"}, {Rule::BadRecord}, {"no terminating NUL"}, 30s, 30s},
        {"misbehaving", {"negative"}, {Rule::BadRecord}, {"negative length -4"}, 30s, 30s},
        {"declares_unmet",
         {},
         {Rule::BadRecord},
         {"asks for a worker thread, but the plugin exports no IOCTL",
          "declares a reader, but the plugin exports no Read", "accepts Write, but the plugin exports no Write",
          "default log level 200, outside -1 to 100"},
         30s,
         30s},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.plugin) + (c.commands.empty() ? "" : " " + c.commands.back());
        Options options;
        options.endLimit = c.endLimit;
        Harness bench(TestPluginPath(c.plugin), options);
        ASSERT_TRUE(bench.Load().Ok()) << name;
        bench.Open();
        bench.SetCallLimit(c.callLimit);
        for (const std::string& command : c.commands) bench.Deliver(Event{KindMask0, 0, command});
        bench.Close();
        bench.Unload();
        EXPECT_EQ(Names(RulesOf(bench.Violations())), Names(c.rules)) << name << "\n" << bench.Report();
        for (const std::string& text : c.texts)
            EXPECT_NE(bench.Report().find(text), std::string::npos) << name << ": " << text << "\n" << bench.Report();
    }
}

TEST(PluginHarness, IsolatedRunTurnsACrashOrAHangIntoAFailureOfOneTest) {
    struct Case {
        const char* plugin;
        const char* command;  // delivered once; empty: none
        bool finished;
        std::set<Rule> rules;
    };
    const Case cases[] = {
        {"well_behaved", "", true, {}},
        {"misbehaving", "crash", false, {Rule::Crashed}},
        // The child's own limit names the call; the child then ends with the plugin still in it.
        {"misbehaving", "hang", true, {Rule::CallHung}},
        {"misbehaving", "keep", true, {Rule::PayloadNotReleased}},
    };
    for (const Case& c : cases) {
        const std::string command = c.command;
        const Outcome outcome = RunIsolated(TestPluginPath(c.plugin), [&](Harness& bench) {
            if (!bench.Load().Ok()) bench.Fail("Load failed");
            bench.Open();
            if (command == "hang") bench.SetCallLimit(300ms);
            if (!command.empty()) bench.Deliver(Event{KindMask0, 0, command});
        });
        EXPECT_EQ(outcome.finished, c.finished) << c.command << "\n" << outcome.Report();
        EXPECT_EQ(Names(RulesOf(outcome.violations)), Names(c.rules)) << c.command << "\n" << outcome.Report();
    }
}

TEST(PluginHarness, IsolatedRunCarriesTheScenariosOwnFindingsAndKillsAScenarioPastItsLimit) {
    const Outcome failed = RunIsolated(TestPluginPath("well_behaved"), [](Harness& bench) {
        bench.Load();
        bench.Fail("line one\nline two \\ end");
    });
    ASSERT_EQ(failed.violations.size(), 1u) << failed.Report();
    EXPECT_EQ(failed.violations[0].rule, Rule::Check);
    EXPECT_EQ(failed.violations[0].text, "line one\nline two \\ end");
    EXPECT_TRUE(failed.finished);

    // A scenario stuck outside any call is only ended by the run's own limit.
    const Outcome stuck = RunIsolated(
        TestPluginPath("well_behaved"),
        [](Harness& bench) {
            bench.Load();
            bench.WaitUntil([] { return false; }, std::chrono::hours(1));
        },
        Options(), 500ms);
    EXPECT_FALSE(stuck.finished);
    EXPECT_EQ(Names(RulesOf(stuck.violations)), Names({Rule::CallHung})) << stuck.Report();
}
