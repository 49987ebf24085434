// The control socket's answers, byte for byte, in both forms, over a core view of fixed state:
// every field in its place, names from plugins and the supervisor made safe for a terminal and
// for JSON, tables cut and padded, and each monitor line of every record type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "live_view/answers.h"
#include "live_view/statistics.h"

namespace {

// Checks the text and JSON answers about the core against exact expected strings, with no running
// core behind them. FixedView implements CoreView over plain public members, so a test sets a
// state by assigning to them. The fixture fills that view with two plugins, two failed files and a
// few statistics calls, and builds one Answers object on it. Each test then changes what it needs
// in the view, asks Answers for a rendering and compares all of it. Since the figures all start
// from the fixture's constructor, a change there shifts the expected strings of several tests at
// once.
class FixedView final : public CoreView {
public:
    // Hands out a copy in the order the fixture added the plugins. Status and Metrics are expected
    // to keep that order, while Stats is expected to sort by time, so the order of adding matters
    // to the expected strings.
    std::vector<PluginEntry> Plugins() const override { return plugins; }
    // Looks up by the full plugin id, not by its index. find is used because the method is const
    // and a miss must not add an entry. The ids 0x00440000 and 0 are never added, so they get the
    // question mark that the expected monitor lines show.
    std::string PluginName(uint64_t id) const override {
        const auto found = names.find(id);
        return found == names.end() ? "?" : found->second;
    }
    // Returns a reference into the view, as the family, version and statistics getters do, so the
    // result lives only as long as the view and shows later changes to it. The map sorts by file
    // name, which is why the bad file comes before garbage.so in the expected output.
    const std::map<std::string, std::string>& FailedPlugins() const override { return failed; }
    SupervisorIdentity Supervisor() const override { return supervisor; }
    // Value-initialised figures: the expected answers show 0 packets, 0 bytes and 0 refused for
    // the supervisor queue.
    SupervisorQueueFigures SupervisorQueue() const override { return {}; }
    const std::string& ProductFamily() const override { return family; }
    const std::string& ProductVersion() const override { return version; }
    bool Throttling() const override { return throttling; }
    // The fixture's indexes, 33 and 51, both lie below this bound, so each has an entry even when
    // its level is -1.
    bool HasLogLevelEntry(unsigned index) const override { return index < 255; }
    // Levels are keyed by plugin index, where names are keyed by id. The first of the pair is the
    // current level and the second the default: {40, 30} must come out as LEVEL 40 and DEFAULT 30.
    // An index with no pair gives -1, the same value the second plugin stores explicitly.
    int LogLevel(unsigned index) const override {
        const auto found = levels.find(index);
        return found == levels.end() ? -1 : found->second.first;
    }
    int LogLevelDefault(unsigned index) const override {
        const auto found = levels.find(index);
        return found == levels.end() ? -1 : found->second.second;
    }
    const CoreStatistics& Statistics() const override { return statistics; }
    // This and the next two getters describe plugins that hold nothing and run no reader threads.
    // The maps are empty and do not list the plugins with zeros, so the 0 expected in the HELD
    // column and in the held and readers metrics also covers a plugin that is missing from the
    // map.
    size_t HeldBy(uint64_t) const override { return 0; }
    std::unordered_map<uint64_t, size_t> HeldByHolder() const override { return {}; }
    std::map<uint64_t, int> RunningReaders() const override { return {}; }
    // The queue is empty now, while the peak comes from the statistics. The expected answers
    // therefore show a depth of 0 beside a peak of 17.
    size_t QueuedEvents() const override { return 0; }
    // Two decimals, so that the two forms round it differently: the text answer is expected to
    // show 123/s and the JSON answer 123.5.
    double EventsPerSecond() const override { return 123.45; }
    // 1u << 30 is 1073741824 bytes, the heapLimit expected in the JSON statistics. The text
    // statistics and the metrics do not show the limit.
    uint64_t HeapLimit() const override { return 1u << 30; }
    // 5u << 20 is 5242880 bytes. JSON and metrics show it in bytes, the text form divides it by
    // 1024 and shows 5120 KiB.
    bool HeapBytes(uint64_t* bytes) const override {
        *bytes = 5u << 20;
        // True tells the caller that a figure was written through the pointer; the expected
        // answers all contain one.
        return true;
    }

    // The state the getters above read. It is public so that the fixture and the tests can set it
    // directly, and nothing keeps the members consistent with each other: a plugin needs its entry
    // here, its name in names and its pair in levels, which AddPlugin puts in together.
    std::vector<PluginEntry> plugins;
    std::map<uint64_t, std::string> names;
    std::map<std::string, std::string> failed;
    SupervisorIdentity supervisor;
    std::string family = "Corvantis", version = "7.1";
    // Set by hand and not worked out from the heap figures. Tests turn it on although 5 MiB is far
    // below the 1 GiB limit, so the answers must take the flag from the view.
    bool throttling = false;
    // Plugin index to current level and default level.
    std::map<unsigned, std::pair<int, int>> levels;
    // A real CoreStatistics, not a table of ready results: the fixture feeds it single calls, so
    // the sums, maxima, percentiles and histogram buckets in the expected strings test its
    // arithmetic as well as the rendering.
    CoreStatistics statistics;
};

// Two plugins, one named and filed with what a terminal would act on, and two failed files.
class AnswersTest : public ::testing::Test {
protected:
    // Runs after view, tap and answers have been constructed, so Answers is created over an empty
    // view and sees what is filled in here when a test calls it.
    AnswersTest() {
        // The plain plugin. Its index is 0x21, that is 33, and the numbers are the open code 0, a
        // load time of 12 ms, an open time of 3 ms, then level 40 with default 30.
        AddPlugin(0x00210000, "talker.so", "talker", 0, 12, 3, {40, 30});
        // The awkward plugin, index 0x33 or 51. Its name has a two-byte UTF-8 letter, which must
        // survive, a control byte, which must be escaped, and more characters than the 16 of the
        // NAME column. The file name holds the escape sequence that clears a terminal. The load
        // time 1234567 is exactly as wide as its column heading, and -5 and -1 check negative
        // numbers.
        AddPlugin(0x00330000, "odd\x1b[2J.so", "caf\xc3\xa9 \x01long-name-over-sixteen", -5, 1234567, 0, {-1, -1});
        view.failed = {{"bad\xff.so", "x\ny"}, {"garbage.so", "invalid ELF header"}};
        CoreStatistics& s = view.statistics;
        // The statistics take the plugin index, not the id. The duration is given in nanoseconds
        // and converted to ticks, and the last argument says whether the call failed. Two Writes
        // of 1.5 ms and one IOCTL of 0.25 ms make 3.250 ms in total with a longest call of 1.500
        // ms. One failed Write and one failed IOCTL make the 2 in the FAILED column, which the
        // JSON form splits by call.
        s.Delivered(0x21, DeliveryCall::Write, DeliveryTicksFor(1500000), false);
        s.Delivered(0x21, DeliveryCall::Write, DeliveryTicksFor(1500000), true);
        s.Delivered(0x21, DeliveryCall::Ioctl, DeliveryTicksFor(250000), true);
        // One slow Write of 40 ms puts this plugin ahead of talker in the statistics, although it
        // was added second. It has no IOCTL, so its zero rows are checked too.
        s.Delivered(0x33, DeliveryCall::Write, DeliveryTicksFor(40000000), false);
        // Three events taken from the queue that this plugin raised: RAISED 3. This count is kept
        // apart from the total of dispatched events, which comes from the batches below.
        for (int i = 0; i < 3; ++i) s.Dispatched(0x21);
        // A refusal is counted for the plugin that raised the event. The two with index 0 go to
        // the core's own figure, so JSON shows 2 refused for the core and 1 for talker; the
        // figures are not added together.
        s.Refused(0x21);
        s.Refused(0);
        s.Refused(0);
        // Each batch adds its size to the events dispatched and may raise the peak: 17 + 5 gives
        // 22 events, and the peak stays 17 because the second batch is smaller.
        s.Batch(17);
        s.Batch(5);
        // One message for each of two level bands: 30 falls in the band 25 to 49 and 100 in the
        // band 100 and above. The other two bands must be printed with 0, not left out.
        s.Logged(30);
        s.Logged(100);
    }
    // Enters one plugin in the three places the view looks it up: the list, the names by id and
    // the levels by index. If one were left out, PluginName would answer with a question mark or
    // LogLevel with -1, without any error here.
    void AddPlugin(uint64_t id, const char* file, const std::string& name, int32_t openCode, int64_t loadMs,
                   int64_t openMs, std::pair<int, int> levels) {
        PluginEntry entry;
        entry.id = id;
        entry.name = name;
        entry.file = file;
        entry.openCode = openCode;
        entry.loadTimeMs = loadMs;
        entry.openTimeMs = openMs;
        view.plugins.push_back(entry);
        view.names[id] = name;
        // The index is the 12 bits above the low 16 of the id: 0x00330000 >> 16 is 0x33, or 51.
        // The statistics calls in the constructor and the delivered lists of the monitor records
        // use the same index.
        view.levels[(id >> 16) & 0xFFF] = levels;
    }
    // What varies from run to run, put in.
    static std::string Expected(std::string text) {
        // The first pair spells out its type because the loop's list takes its element type from
        // it; the second, in bare braces, could not supply one. The marks are replaced by the
        // process id and the core's version, which cannot be written into a fixed string.
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@PID@", std::to_string(getpid())},
                                          {"@VERSION@", CoreVersion()}}) {
            // Replaces every occurrence, searching from the front again each time. A value must
            // therefore not contain its own mark, or the loop would never end. Text without marks
            // passes through unchanged.
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
        }
        return text;
    }
    // Gives the whole status answer as one string. The same Answers call serves both forms, and
    // Rendered is told which one is wanted, so the two expected strings of a case come from one
    // state of the view.
    std::string Status(bool json) {
        return Rendered(json, [&](Reply& reply) { answers.Status(reply); });
    }
    // The counterpart of Status for the statistics. Its expected strings need no marks, since the
    // answer contains neither the process id nor the version.
    std::string Stats(bool json) {
        return Rendered(json, [&](Reply& reply) { answers.Stats(reply); });
    }

    // Must stay declared before answers, which is constructed from it. Members are built in order
    // of declaration and destroyed in reverse, so the view and the tap outlive the object that
    // refers to them.
    FixedView view;
    // Nothing subscribes to it in these tests, which is why the expected statistics and metrics
    // show 0 monitors.
    EventTap tap;
    // One object serves all calls of a test. Tests change the view between calls and expect the
    // next answer to show the change.
    Answers answers{view, tap, nullptr};
};

// Covers the states of the supervisor link by its three flags. With the first flag false there is
// none, and JSON gives null. After that, the second decides whether name and version are shown,
// and the third marks the link as lost: alone it replaces "not identified" by "lost", together
// with an identity it appends "(lost)" after the version. The plugin table and the failed files
// stay the same in each case, so a difference there points to a state leaking between calls.
TEST_F(AnswersTest, StatusInBothFormsForEachStateOfTheSupervisorLink) {
    const std::string sup = "sup\x1b]0;X\x07", version = "1.0\n<2>x";
    // In the expected tables the NAME column is cut to 16 characters after escaping: the four
    // letters of the first word, a space, the four characters of \x01 and the seven of "long-na"
    // make 16. The accented letter counts as one character although it is two bytes, or the
    // columns after it would shift. JSON keeps the full name.
    const struct {
        const char* what;
        SupervisorIdentity supervisor;
        bool throttling;
        const char* text;
        const char* json;
    } cases[] = {
        {"none",
         {false, false, false, "", ""},
         true,
         "core @VERSION@ (Corvantis 7.1), process @PID@, throttling video\n"
         "supervisor: none\n"
         "ID         INDEX NAME              OPEN LEVEL DEFAULT  LOAD_MS  OPEN_MS  FILE\n"
         "0x00210000    33 talker               0    40      30       12        3  talker.so\n"
         "0x00330000    51 caf\xc3""\xa9"" \\x01long-na    -5    -1      -1  1234567        0  odd\\x1b[2J.so\n"
         "failed: bad\\xff.so: x\\x0ay\n"
         "failed: garbage.so: invalid ELF header",
         "{\"core\":{\"version\":\"@VERSION@\",\"product\":\"Corvantis\",\"productVersion\":\"7.1\",\"pid\":@PID@,\"throttling\":true},\"supervisor\":null,\"plugins\":[{\"id\":\"0x00210000\",\"index\":33,\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,\"logLevel\":40,\"logLevelDefault\":30,\"loadTimeMs\":12,\"openTimeMs\":3},{\"id\":\"0x00330000\",\"index\":51,\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"file\":\"odd\\u001b[2J.so\",\"openCode\":-5,\"logLevel\":-1,\"logLevelDefault\":-1,\"loadTimeMs\":1234567,\"openTimeMs\":0}],\"failed\":[{\"file\":\"bad\\ufffd.so\",\"reason\":\"x\\ny\"},{\"file\":\"garbage.so\",\"reason\":\"invalid ELF header\"}],\"previousRun\":null,\"longCalls\":[]}"},
        {"unidentified",
         {true, false, false, "", ""},
         true,
         "core @VERSION@ (Corvantis 7.1), process @PID@, throttling video\n"
         "supervisor: not identified\n"
         "ID         INDEX NAME              OPEN LEVEL DEFAULT  LOAD_MS  OPEN_MS  FILE\n"
         "0x00210000    33 talker               0    40      30       12        3  talker.so\n"
         "0x00330000    51 caf\xc3""\xa9"" \\x01long-na    -5    -1      -1  1234567        0  odd\\x1b[2J.so\n"
         "failed: bad\\xff.so: x\\x0ay\n"
         "failed: garbage.so: invalid ELF header",
         "{\"core\":{\"version\":\"@VERSION@\",\"product\":\"Corvantis\",\"productVersion\":\"7.1\",\"pid\":@PID@,\"throttling\":true},\"supervisor\":{\"identified\":false,\"name\":\"\",\"version\":\"\",\"lost\":false},\"plugins\":[{\"id\":\"0x00210000\",\"index\":33,\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,\"logLevel\":40,\"logLevelDefault\":30,\"loadTimeMs\":12,\"openTimeMs\":3},{\"id\":\"0x00330000\",\"index\":51,\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"file\":\"odd\\u001b[2J.so\",\"openCode\":-5,\"logLevel\":-1,\"logLevelDefault\":-1,\"loadTimeMs\":1234567,\"openTimeMs\":0}],\"failed\":[{\"file\":\"bad\\ufffd.so\",\"reason\":\"x\\ny\"},{\"file\":\"garbage.so\",\"reason\":\"invalid ELF header\"}],\"previousRun\":null,\"longCalls\":[]}"},
        {"unidentified, lost",
         {true, false, true, "", ""},
         true,
         "core @VERSION@ (Corvantis 7.1), process @PID@, throttling video\n"
         "supervisor: lost\n"
         "ID         INDEX NAME              OPEN LEVEL DEFAULT  LOAD_MS  OPEN_MS  FILE\n"
         "0x00210000    33 talker               0    40      30       12        3  talker.so\n"
         "0x00330000    51 caf\xc3""\xa9"" \\x01long-na    -5    -1      -1  1234567        0  odd\\x1b[2J.so\n"
         "failed: bad\\xff.so: x\\x0ay\n"
         "failed: garbage.so: invalid ELF header",
         nullptr},
        {"identified, lost",
         {true, true, true, sup, version},
         true,
         "core @VERSION@ (Corvantis 7.1), process @PID@, throttling video\n"
         "supervisor: sup\\x1b]0;X\\x07 1.0\\x0a<2>x (lost)\n"
         "ID         INDEX NAME              OPEN LEVEL DEFAULT  LOAD_MS  OPEN_MS  FILE\n"
         "0x00210000    33 talker               0    40      30       12        3  talker.so\n"
         "0x00330000    51 caf\xc3""\xa9"" \\x01long-na    -5    -1      -1  1234567        0  odd\\x1b[2J.so\n"
         "failed: bad\\xff.so: x\\x0ay\n"
         "failed: garbage.so: invalid ELF header",
         nullptr},
        {"identified",
         {true, true, false, sup, version},
         false,
         "core @VERSION@ (Corvantis 7.1), process @PID@\n"
         "supervisor: sup\\x1b]0;X\\x07 1.0\\x0a<2>x\n"
         "ID         INDEX NAME              OPEN LEVEL DEFAULT  LOAD_MS  OPEN_MS  FILE\n"
         "0x00210000    33 talker               0    40      30       12        3  talker.so\n"
         "0x00330000    51 caf\xc3""\xa9"" \\x01long-na    -5    -1      -1  1234567        0  odd\\x1b[2J.so\n"
         "failed: bad\\xff.so: x\\x0ay\n"
         "failed: garbage.so: invalid ELF header",
         "{\"core\":{\"version\":\"@VERSION@\",\"product\":\"Corvantis\",\"productVersion\":\"7.1\",\"pid\":@PID@,\"throttling\":false},\"supervisor\":{\"identified\":true,\"name\":\"sup\\u001b]0;X\\u0007\",\"version\":\"1.0\\n<2>x\",\"lost\":false},\"plugins\":[{\"id\":\"0x00210000\",\"index\":33,\"name\":\"talker\",\"file\":\"talker.so\",\"openCode\":0,\"logLevel\":40,\"logLevelDefault\":30,\"loadTimeMs\":12,\"openTimeMs\":3},{\"id\":\"0x00330000\",\"index\":51,\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"file\":\"odd\\u001b[2J.so\",\"openCode\":-5,\"logLevel\":-1,\"logLevelDefault\":-1,\"loadTimeMs\":1234567,\"openTimeMs\":0}],\"failed\":[{\"file\":\"bad\\ufffd.so\",\"reason\":\"x\\ny\"},{\"file\":\"garbage.so\",\"reason\":\"invalid ELF header\"}],\"previousRun\":null,\"longCalls\":[]}"},
    };
    for (const auto& c : cases) {
        // The view is changed in place, and answers already refers to it, so no new object is
        // needed for each case. Both members are set in each round, so nothing is carried over
        // from the case before.
        view.supervisor = c.supervisor;
        view.throttling = c.throttling;
        // The whole answer is compared, so spacing, line order and the missing newline at the end
        // are part of the contract. The case's name is printed on failure, as the strings alone
        // are hard to tell apart.
        EXPECT_EQ(Status(false), Expected(c.text)) << c.what;
        // A null here means the case checks the text form only; the two lost cases do so.
        if (c.json) {
            EXPECT_EQ(Status(true), Expected(c.json)) << c.what;
        }
    }
}

// The rows must run from the most time spent to the least: 40.000 ms before 3.250 ms, the reverse
// of the order in which the plugins were added. The text form adds Writes and IOCTLs together for
// failures and times, while JSON gives each kind its own count, failures, total and maximum. The
// refusals that belong to no plugin appear in JSON only.
TEST_F(AnswersTest, StatsSortPluginsByTimeAndShowTotalsInTextDetailsInJson) {
    // Both settings of the flag run over the same figures. Only the word after "throttling" in the
    // text and the boolean in JSON may differ.
    for (const bool throttling : {false, true}) {
        view.throttling = throttling;
        // P99_MS is the upper bound of a histogram bucket, not a measured time, and the bounds are
        // powers of two microseconds. 1.5 ms lies between 1.024 and 2.048, so talker shows 2.048;
        // 40 ms lies between 32.768 and 65.536, so the other shows 65.536. This is why the
        // percentile may be larger than MAX_MS.
        EXPECT_EQ(Stats(false), throttling ? "events 22 (123/s)  queue 0 (peak 17)  supervisor queue 0 packets 0 bytes  heap 5120 KiB  throttling on\n"
                                           "NAME             ID            WRITES    IOCTLS FAILED    TIME_MS    MAX_MS    P99_MS    RAISED REFUSED   HELD\n"
                                           "caf\xc3""\xa9"" \\x01long-na 0x00330000         1         0      0     40.000    40.000    65.536         0       0      0\n"
                                           "talker           0x00210000         2         1      2      3.250     1.500     2.048         3       1      0"
                                           : "events 22 (123/s)  queue 0 (peak 17)  supervisor queue 0 packets 0 bytes  heap 5120 KiB  throttling off\n"
                                           "NAME             ID            WRITES    IOCTLS FAILED    TIME_MS    MAX_MS    P99_MS    RAISED REFUSED   HELD\n"
                                           "caf\xc3""\xa9"" \\x01long-na 0x00330000         1         0      0     40.000    40.000    65.536         0       0      0\n"
                                           "talker           0x00210000         2         1      2      3.250     1.500     2.048         3       1      0");
        EXPECT_EQ(Stats(true), throttling ? "{\"core\":{\"events\":22,\"eventsPerSecond\":123.5,\"queueDepth\":0,\"queuePeak\":17,\"supervisorQueuePackets\":0,\"supervisorQueueBytes\":0,\"heapBytes\":5242880,\"heapLimit\":1073741824,\"throttling\":true,\"refused\":2,\"monitors\":0},\"plugins\":[{\"id\":\"0x00330000\",\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"writes\":1,\"writeFailures\":0,\"writeMs\":40.000,\"writeMaxMs\":40.000,\"ioctls\":0,\"ioctlFailures\":0,\"ioctlMs\":0.000,\"ioctlMaxMs\":0.000,\"p99Ms\":65.536,\"raised\":0,\"refused\":0,\"held\":0},{\"id\":\"0x00210000\",\"name\":\"talker\",\"writes\":2,\"writeFailures\":1,\"writeMs\":3.000,\"writeMaxMs\":1.500,\"ioctls\":1,\"ioctlFailures\":1,\"ioctlMs\":0.250,\"ioctlMaxMs\":0.250,\"p99Ms\":2.048,\"raised\":3,\"refused\":1,\"held\":0}],\"longCalls\":[]}"
                                          : "{\"core\":{\"events\":22,\"eventsPerSecond\":123.5,\"queueDepth\":0,\"queuePeak\":17,\"supervisorQueuePackets\":0,\"supervisorQueueBytes\":0,\"heapBytes\":5242880,\"heapLimit\":1073741824,\"throttling\":false,\"refused\":2,\"monitors\":0},\"plugins\":[{\"id\":\"0x00330000\",\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"writes\":1,\"writeFailures\":0,\"writeMs\":40.000,\"writeMaxMs\":40.000,\"ioctls\":0,\"ioctlFailures\":0,\"ioctlMs\":0.000,\"ioctlMaxMs\":0.000,\"p99Ms\":65.536,\"raised\":0,\"refused\":0,\"held\":0},{\"id\":\"0x00210000\",\"name\":\"talker\",\"writes\":2,\"writeFailures\":1,\"writeMs\":3.000,\"writeMaxMs\":1.500,\"ioctls\":1,\"ioctlFailures\":1,\"ioctlMs\":0.250,\"ioctlMaxMs\":0.250,\"p99Ms\":2.048,\"raised\":3,\"refused\":1,\"held\":0}],\"longCalls\":[]}");
    }
}

// Holds the metrics text to the byte, help texts and order included, because scrapers and
// dashboards depend on the metric and label names. Plugins come in the order they were added, not
// sorted by time as in the statistics. A metric with no activity is still printed with 0, so a
// series exists from the start.
TEST_F(AnswersTest, MetricsKeepTheirExpositionText) {
    // Makes the throttling gauge 1. The heap gauge beside it stays at 5242880, well under the
    // limit.
    view.throttling = true;
    // The delivery counters are exact, but the Write histogram is scaled by 16 for sampling: two
    // Writes of 1.5 ms become a count of 32 and a sum of 2 x 16 x 0.0015 = 0.048 s. The one of 40
    // ms becomes 16 and 0.64 s. IOCTLs are not scaled, so 0.25 ms counts once, from the bound
    // 0.000256 on. Buckets are cumulative: each includes those below it, and +Inf equals the
    // count. Label values hold the control bytes 0x01 and ESC unescaped, unlike the status and
    // monitor answers.
    EXPECT_EQ(answers.Metrics(), Expected("# HELP dvrcore_plugin_deliveries_total Calls the core made into the plugin to deliver something: Write for events, IOCTL for configuration updates and supervisor packets. Exact.\n"
                                          "# TYPE dvrcore_plugin_deliveries_total counter\n"
                                          "dvrcore_plugin_deliveries_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\"} 2\n"
                                          "dvrcore_plugin_deliveries_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\"} 1\n"
                                          "dvrcore_plugin_deliveries_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\"} 1\n"
                                          "dvrcore_plugin_deliveries_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\"} 0\n"
                                          "# HELP dvrcore_plugin_failed_calls_total Deliveries the plugin answered with a status or an error other than 0. Exact.\n"
                                          "# TYPE dvrcore_plugin_failed_calls_total counter\n"
                                          "dvrcore_plugin_failed_calls_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\"} 1\n"
                                          "dvrcore_plugin_failed_calls_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\"} 1\n"
                                          "dvrcore_plugin_failed_calls_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\"} 0\n"
                                          "dvrcore_plugin_failed_calls_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\"} 0\n"
                                          "# HELP dvrcore_plugin_call_duration_seconds Time of the deliveries. IOCTL calls are all timed. Write is sampled 1 in 16: each timed Write counts as 16, and every Write that ran long enough for the watchdog to see it is counted by the watchdog's measure; so Write counts and times are estimates. Bucket bounds are powers of two microseconds.\n"
                                          "# TYPE dvrcore_plugin_call_duration_seconds histogram\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000001\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000002\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000004\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000008\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000016\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000032\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000064\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000128\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000256\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.000512\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.001024\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.002048\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.004096\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.008192\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.016384\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.032768\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.065536\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.131072\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.262144\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"0.524288\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"1.048576\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"2.097152\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"4.194304\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\",le=\"+Inf\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_sum{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\"} 0.048000000\n"
                                          "dvrcore_plugin_call_duration_seconds_count{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\"} 32\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000001\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000002\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000004\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000008\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000016\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000032\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000064\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000128\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000256\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.000512\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.001024\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.002048\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.004096\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.008192\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.016384\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.032768\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.065536\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.131072\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.262144\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"0.524288\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"1.048576\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"2.097152\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"4.194304\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\",le=\"+Inf\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_sum{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\"} 0.000250000\n"
                                          "dvrcore_plugin_call_duration_seconds_count{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\"} 1\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000001\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000002\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000004\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000008\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000016\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000032\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000064\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000128\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000256\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.000512\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.001024\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.002048\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.004096\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.008192\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.016384\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.032768\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.065536\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.131072\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.262144\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"0.524288\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"1.048576\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"2.097152\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"4.194304\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\",le=\"+Inf\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_sum{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\"} 0.640000000\n"
                                          "dvrcore_plugin_call_duration_seconds_count{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\"} 16\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000001\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000002\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000004\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000008\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000016\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000032\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000064\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000128\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000256\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.000512\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.001024\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.002048\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.004096\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.008192\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.016384\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.032768\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.065536\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.131072\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.262144\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"0.524288\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"1.048576\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"2.097152\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"4.194304\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_bucket{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\",le=\"+Inf\"} 0\n"
                                          "dvrcore_plugin_call_duration_seconds_sum{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\"} 0.000000000\n"
                                          "dvrcore_plugin_call_duration_seconds_count{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\"} 0\n"
                                          "# HELP dvrcore_plugin_call_longest_seconds The longest delivery since the start: of the timed Writes and those the watchdog measured, and of all IOCTL calls.\n"
                                          "# TYPE dvrcore_plugin_call_longest_seconds gauge\n"
                                          "dvrcore_plugin_call_longest_seconds{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"write\"} 0.001500000\n"
                                          "dvrcore_plugin_call_longest_seconds{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\",call=\"ioctl\"} 0.000250000\n"
                                          "dvrcore_plugin_call_longest_seconds{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"write\"} 0.040000000\n"
                                          "dvrcore_plugin_call_longest_seconds{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\",call=\"ioctl\"} 0.000000000\n"
                                          "# HELP dvrcore_plugin_events_raised_total Events the plugin raised that the dispatch loop took from the queue. Exact.\n"
                                          "# TYPE dvrcore_plugin_events_raised_total counter\n"
                                          "dvrcore_plugin_events_raised_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\"} 3\n"
                                          "dvrcore_plugin_events_raised_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\"} 0\n"
                                          "# HELP dvrcore_plugin_events_refused_total Events of the plugin the core refused (stopping, throttling, no memory, a bad record, a full supervisor queue). Exact.\n"
                                          "# TYPE dvrcore_plugin_events_refused_total counter\n"
                                          "dvrcore_plugin_events_refused_total{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\"} 1\n"
                                          "dvrcore_plugin_events_refused_total{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\"} 0\n"
                                          "# HELP dvrcore_plugin_payloads_held Payloads the plugin keeps beyond the call that delivered them.\n"
                                          "# TYPE dvrcore_plugin_payloads_held gauge\n"
                                          "dvrcore_plugin_payloads_held{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\"} 0\n"
                                          "dvrcore_plugin_payloads_held{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\"} 0\n"
                                          "# HELP dvrcore_plugin_request_readers Request reader threads of the plugin, from their start until they are joined.\n"
                                          "# TYPE dvrcore_plugin_request_readers gauge\n"
                                          "dvrcore_plugin_request_readers{plugin=\"talker\",id=\"0x00210000\",file=\"talker.so\"} 0\n"
                                          "dvrcore_plugin_request_readers{plugin=\"caf\xc3""\xa9"" \x01""long-name-over-sixteen\",id=\"0x00330000\",file=\"odd\x1b""[2J.so\"} 0\n"
                                          "# HELP dvrcore_events_dispatched_total Events the dispatch loop delivered. Exact.\n"
                                          "# TYPE dvrcore_events_dispatched_total counter\n"
                                          "dvrcore_events_dispatched_total 22\n"
                                          "# HELP dvrcore_queue_events Events queued and not yet taken by the dispatch loop.\n"
                                          "# TYPE dvrcore_queue_events gauge\n"
                                          "dvrcore_queue_events 0\n"
                                          "# HELP dvrcore_queue_peak_events The most events the dispatch loop took from the queue at once since the start.\n"
                                          "# TYPE dvrcore_queue_peak_events gauge\n"
                                          "dvrcore_queue_peak_events 17\n"
                                          "# HELP dvrcore_supervisor_queue_packets Packets plugins handed over for the supervisor that are not yet written.\n"
                                          "# TYPE dvrcore_supervisor_queue_packets gauge\n"
                                          "dvrcore_supervisor_queue_packets 0\n"
                                          "# HELP dvrcore_supervisor_queue_bytes Bytes of the packets plugins handed over for the supervisor that are not yet written.\n"
                                          "# TYPE dvrcore_supervisor_queue_bytes gauge\n"
                                          "dvrcore_supervisor_queue_bytes 0\n"
                                          "# HELP dvrcore_supervisor_queue_refused_total Packets for the supervisor refused because the send queue was full. Exact.\n"
                                          "# TYPE dvrcore_supervisor_queue_refused_total counter\n"
                                          "dvrcore_supervisor_queue_refused_total 0\n"
                                          "# HELP dvrcore_heap_bytes Bytes the heap allocator has handed out and not taken back.\n"
                                          "# TYPE dvrcore_heap_bytes gauge\n"
                                          "dvrcore_heap_bytes 5242880\n"
                                          "# HELP dvrcore_throttling 1 while the heap is over its limit and throttleable events are refused, else 0.\n"
                                          "# TYPE dvrcore_throttling gauge\n"
                                          "dvrcore_throttling 1\n"
                                          "# HELP dvrcore_log_messages_total Log messages that passed their threshold, by level band: 100 and above, 50 to 99, 25 to 49, below 25 (label 0). Exact.\n"
                                          "# TYPE dvrcore_log_messages_total counter\n"
                                          "dvrcore_log_messages_total{level=\"100\"} 1\n"
                                          "dvrcore_log_messages_total{level=\"50\"} 0\n"
                                          "dvrcore_log_messages_total{level=\"25\"} 1\n"
                                          "dvrcore_log_messages_total{level=\"0\"} 0\n"
                                          "# HELP dvrcore_control_clients Clients connected to the control socket, this one included.\n"
                                          "# TYPE dvrcore_control_clients gauge\n"
                                          "dvrcore_control_clients 0\n"
                                          "# HELP dvrcore_monitors Clients watching events through the control socket.\n"
                                          "# TYPE dvrcore_monitors gauge\n"
                                          "dvrcore_monitors 0\n"
                                          "# HELP dvrcore_previous_run_crashed 1 when the previous run ended by a fatal signal, with its signal, the plugin whose code ran (or core) and the call in progress as labels, from its crash report; else 0.\n"
                                          "# TYPE dvrcore_previous_run_crashed gauge\n"
                                          "dvrcore_previous_run_crashed 0\n"
                                          "# HELP dvrcore_build_info The core's release, as a label; always 1.\n"
                                          "# TYPE dvrcore_build_info gauge\n"
                                          "dvrcore_build_info{version=\"@VERSION@\"} 1"));
}

// Makes a record with the fields common to the monitor test, so that each case sets only what it
// is about. The length is passed apart from the preview because a record may describe a payload
// longer than the part it shows; nothing here checks one against the other. Level and
// deliveredCount are left as they are, and the expected lines show them as 0 and as delivered to
// nobody.
TapRecord Record(TapType type, uint64_t source, const std::string& preview, int64_t length) {
    TapRecord record;
    // Nanoseconds since the epoch. The lines are expected to show 22:13:20.123 in UTC, with the
    // digits below the millisecond dropped.
    record.wallNs = 1700000000123456789;
    record.type = type;
    record.sourceId = source;
    // Text lines show kind and class in hexadecimal, 0x40 and 0x10, and JSON shows the same values
    // in decimal, 64 and 16.
    record.kind = 64;
    record.classBits = 0x10;
    record.length = length;
    // The size is passed along, so a preview may contain a NUL byte; one of the records relies on
    // that.
    record.SetPreview(preview.data(), static_cast<int64_t>(preview.size()));
    return record;
}

// Renders one record after another in both forms and compares each line. The type decides which
// fields a line has: events end with the plugins they reached, packets show index and type in
// place of kind, class and preview, and refusals add reason and result. The records and the table
// of expected lines are matched by position, so a new record needs its line at the same place.
TEST_F(AnswersTest, MonitorLinesOfEveryRecordType) {
    std::vector<TapRecord> records;
    // A preview with quotes and backslashes, which would break the quoting of either form. The
    // text line writes a quote as \x22 and doubles each backslash; JSON puts a backslash before
    // both. The backslash and n in the preview are two separate characters and must not turn into
    // a newline.
    TapRecord event = Record(TapType::Event, 0x210000, "say \"hi\" \\n \\\\", 15);
    // The number of receivers is stored apart from the list of them, which has a fixed size. Only
    // the slots below this count are filled here.
    event.deliveredCount = 3;
    // Receivers are stored as plugin indexes, not ids: 0x33 stands for the plugin with the id
    // 0x00330000. The line names them in the order of the slots.
    event.delivered[0] = 0x33;
    event.delivered[1] = 0x21;
    event.delivered[2] = 99;  // gone since: shown by its index
    records.push_back(event);
    // The length is given explicitly because a string built from the literal alone would end
    // before the NUL. The line is expected to show the text without it, yet to keep len=4, and not
    // to fall back to hex because of that one byte.
    records.push_back(Record(TapType::Event, 0x330000, std::string("abc\0", 4), 4));  // a text's NUL, no one
    // A preview of one byte for a payload of 1000: the line must show the record's length, not the
    // preview's.
    TapRecord many = Record(TapType::Event, 0x210000, "x", 1000);
    // More receivers than there are slots. The expected line names 16 and ends with +4, as 20 - 16
    // = 4. JSON has no such suffix; its deliveredCount of 20 beside 16 names tells the same.
    many.deliveredCount = 20;
    // Fills the slots up to their fixed limit and no further, although the count above is larger.
    // Even slots get 0x33 and odd ones 0x21, so a slot that is skipped or shown twice would break
    // the alternation in the line.
    for (size_t i = 0; i < TapRecord::MaxDelivered; ++i) many.delivered[i] = i % 2 ? 0x21 : 0x33;
    records.push_back(many);
    // The 11 bytes include ESC, a lone 0x9b and a broken UTF-8 pair, 0xc3 followed by 0x28. The
    // whole preview is expected in hex, not only the bad bytes, and JSON then names the field
    // "hex" where it otherwise has "text".
    TapRecord unprintable = Record(TapType::Log, 0x330000, "sg \x9b\xc3\x28 \x1b[2J", 11);
    unprintable.level = 30;
    records.push_back(unprintable);
    TapRecord utf8 = Record(TapType::Log, 0x210000, "caf\xc3\xa9", 5);  // not ASCII: shown in hex
    // All bits set: the level is shown as a signed number, so both forms must print -1 and not
    // 4294967295.
    utf8.level = 0xFFFFFFFF;
    records.push_back(utf8);
    // A packet from the supervisor comes from no plugin, so its line has neither a source nor a
    // name.
    TapRecord in = Record(TapType::PacketIn, 0, "", 30);
    // The target's index is in the bits from 20 up: 0x00A00000 >> 20 is 10. That is a different
    // shift from the 16 used for the index within a plugin's id, so the two must not be mixed up.
    in.packetTarget = 0x00A00000;
    in.packetType = 7;
    records.push_back(in);
    // A packet on its way out has a sender, so the line shows its id and name before the index,
    // here 0x00B00000 >> 20 = 11.
    TapRecord out = Record(TapType::PacketOut, 0x330000, "", 16);
    out.packetTarget = 0x00B00000;
    out.packetType = 2;
    records.push_back(out);
    // Reason and result come after the fields a refusal shares with an event. No receivers are
    // listed, since a refused event reached nobody.
    TapRecord refusal = Record(TapType::Refusal, 0x210000, "", 0);
    refusal.reason = "full queue";
    refusal.result = 2;
    // Zero must be printed as 0x0 and 0, not left out. The preview is empty too, and the line
    // still shows its pair of quotes.
    refusal.kind = refusal.classBits = 0;
    records.push_back(refusal);
    TapRecord request = Record(TapType::Request, 0x440000, "req", 3);  // from no plugin listed
    // The largest 64-bit value. Text shows sixteen f digits and JSON 18446744073709551615; a
    // signed conversion on the way would give -1.
    request.kind = ~uint64_t{0};
    records.push_back(request);
    // Source 0 is not a plugin either. The id is still written with eight digits, and the name is
    // a question mark.
    records.push_back(Record(TapType::Cancel, 0, "", 0));
    TapRecord late = Record(TapType::Event, 0x210000, "nobody", 6);
    // 86399.999 seconds, the last millisecond of a day. It checks that the clock shows
    // 23:59:59.999 and does not round up into the next day.
    late.wallNs = 86399999000000;
    records.push_back(late);

    // The text line first, the JSON line second, in the order in which the records were added.
    // Names are escaped here as in the status answer but never cut, since the lines have no
    // columns after them.
    const char* const expected[][2] = {
        {"22:13:20.123 event   0x00210000 talker kind=0x40 class=0x10 level=0 len=15 \"say \\x22hi\\x22 \\\\n \\\\\\\\\" -> caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,99",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"event\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":64,\"class\":16,\"level\":0,\"length\":15,\"text\":\"say \\\"hi\\\" \\\\n \\\\\\\\\",\"deliveredCount\":3,\"deliveredTo\":[\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"99\"]}"},
        {"22:13:20.123 event   0x00330000 caf\xc3""\xa9"" \\x01long-name-over-sixteen kind=0x40 class=0x10 level=0 len=4 \"abc\" -> nobody",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"event\",\"source\":\"0x00330000\",\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"kind\":64,\"class\":16,\"level\":0,\"length\":4,\"text\":\"abc\",\"deliveredCount\":0,\"deliveredTo\":[]}"},
        {"22:13:20.123 event   0x00210000 talker kind=0x40 class=0x10 level=0 len=1000 \"x\" -> caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker,caf\xc3""\xa9"" \\x01long-name-over-sixteen,talker +4",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"event\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":64,\"class\":16,\"level\":0,\"length\":1000,\"text\":\"x\",\"deliveredCount\":20,\"deliveredTo\":[\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\",\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"talker\"]}"},
        {"22:13:20.123 log     0x00330000 caf\xc3""\xa9"" \\x01long-name-over-sixteen kind=0x40 class=0x10 level=30 len=11 7367209bc328201b5b324a",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"log\",\"source\":\"0x00330000\",\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"kind\":64,\"class\":16,\"level\":30,\"length\":11,\"hex\":\"7367209bc328201b5b324a\"}"},
        {"22:13:20.123 log     0x00210000 talker kind=0x40 class=0x10 level=-1 len=5 636166c3a9",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"log\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":64,\"class\":16,\"level\":-1,\"length\":5,\"hex\":\"636166c3a9\"}"},
        {"22:13:20.123 ipc-in  index=10 type=7 len=30",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"ipc-in\",\"index\":10,\"packetType\":7,\"length\":30}"},
        {"22:13:20.123 ipc-out 0x00330000 caf\xc3""\xa9"" \\x01long-name-over-sixteen index=11 type=2 len=16",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"ipc-out\",\"source\":\"0x00330000\",\"name\":\"caf\xc3""\xa9"" \\u0001long-name-over-sixteen\",\"index\":11,\"packetType\":2,\"length\":16}"},
        {"22:13:20.123 refused 0x00210000 talker kind=0x0 class=0x0 level=0 len=0 \"\" reason=full queue result=2",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"refused\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":0,\"class\":0,\"level\":0,\"length\":0,\"text\":\"\",\"reason\":\"full queue\",\"result\":2}"},
        {"22:13:20.123 request 0x00440000 ? kind=0xffffffffffffffff class=0x10 level=0 len=3 \"req\"",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"request\",\"source\":\"0x00440000\",\"name\":\"?\",\"kind\":18446744073709551615,\"class\":16,\"level\":0,\"length\":3,\"text\":\"req\"}"},
        {"22:13:20.123 cancel  0x00000000 ? kind=0x40 class=0x10 level=0 len=0 \"\"",
         "{\"time\":\"2023-11-14T22:13:20.123Z\",\"type\":\"cancel\",\"source\":\"0x00000000\",\"name\":\"?\",\"kind\":64,\"class\":16,\"level\":0,\"length\":0,\"text\":\"\"}"},
        {"23:59:59.999 event   0x00210000 talker kind=0x40 class=0x10 level=0 len=6 \"nobody\" -> nobody",
         "{\"time\":\"1970-01-01T23:59:59.999Z\",\"type\":\"event\",\"source\":\"0x00210000\",\"name\":\"talker\",\"kind\":64,\"class\":16,\"level\":0,\"length\":6,\"text\":\"nobody\",\"deliveredCount\":0,\"deliveredTo\":[]}"},
    };
    // Must stop the test, not merely note a failure: the loop below uses the records' count to
    // index the expected table, and a surplus record would read past its end.
    ASSERT_EQ(records.size(), std::size(expected));
    // Made after the fixture has filled the view, and used for each line in both forms. It
    // supplies the names for sources and receivers.
    const TapNames names(view);
    for (size_t i = 0; i < records.size(); ++i) {
        // TapLine is called on the class, not on the fixture's object: a line depends on the
        // record, the names and the form alone. The position is printed on failure because several
        // lines differ in small details.
        EXPECT_EQ(Answers::TapLine(records[i], names, false), expected[i][0]) << i;
        EXPECT_EQ(Answers::TapLine(records[i], names, true), expected[i][1]) << i;
    }
}

// Checks that a refused filter says which part was wrong, and that the forms users may type are
// accepted. An unknown source lists the names that exist, beginning with core. In a list of types,
// one unknown word refuses the whole filter, and the message names that word only. A word without
// an equals sign is refused as a whole.
TEST_F(AnswersTest, MonitorFiltersNameWhatIsWrong) {
    // Numbers are not read alike: level takes a decimal number that may be negative and refuses
    // 0x10, while kind accepts 0x40 and class accepts 16. A source may be given by name, by file
    // name or by id, and the id needs no leading zeros. The messages are expected to repeat the
    // ESC and 0x01 bytes as they are, where the status answer would escape them.
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"source=nobody"}, "no plugin nobody (there are: core, talker, caf\xc3\xa9 \x01long-name-over-sixteen)"},
        {{"source=x\x1by"}, "no plugin x\x1by (there are: core, talker, caf\xc3\xa9 \x01long-name-over-sixteen)"},
        {{"kind=q"}, "bad monitor filter kind=q"},
        {{"type=event,bogus"}, "unknown record type bogus"},
        {{"level=0x10"}, "bad monitor filter level=0x10"},
        {{"what"}, "bad monitor filter what"},
        {{"source=talker.so"}, ""},
        {{"source=0x330000"}, ""},
        {{"type=event,log", "level=-1", "kind=0x40", "class=16"}, ""},
    };
    for (const auto& c : cases) {
        // A fresh filter for each case, so that settings from an accepted one cannot reach the
        // next.
        TapFilter filter;
        // The first word identifies the case in a failure message; for the case with four words it
        // stands for all of them.
        EXPECT_EQ(answers.FilterOf(c.words, &filter), c.error) << c.words[0];
    }
    TapFilter filter;
    // The loop above checks only the messages, so one filter is looked at in detail. ASSERT is
    // used because the fields below mean nothing unless the words were accepted.
    ASSERT_EQ(answers.FilterOf({"source=talker.so"}, &filter), "");
    // Naming a source must also switch off the setting that lets each source through, or the id
    // stored beside it would have no effect.
    EXPECT_FALSE(filter.anySource);
    // The file name has been resolved to the plugin's id, so the filter can be compared with a
    // record's sourceId and needs no names later. The suffix keeps the comparison unsigned.
    EXPECT_EQ(filter.sourceId, 0x00210000u);
}

}  // namespace
