// Configuration reading, configuration updates and the status documents, on a core object built
// in a temporary working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/dvrcore.h"
#include "documents/xml_store.h"
#include "harness/core_test_access.h"
#include "harness/event_batch.h"
#include "harness/files.h"

namespace {

// Makes time and memory figures independent of the machine. The core keeps using the fixture's
// object after SetPlatform, so a test sets wallTime at any point and the next document carries it.
// The memory queries report failure without touching their outputs, and a sleep returns at once.
class FixedClock final : public Platform {
public:
    int64_t WallTime() override { return wallTime; }
    bool HeapAllocatedBytes(uint64_t*) override { return false; }
    bool MemoryFigures(uint64_t*, std::string*) override { return false; }
    void SleepFor(int64_t) override {}
    int64_t wallTime = 0;
};

// A core object whose working directory is a fresh temporary directory.
class CoreInTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/documents_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Given a null buffer, getcwd allocates the result, which is why it is copied and freed.
        char* cwd = getcwd(nullptr, 0);
        previous_ = cwd;
        std::free(cwd);
        // The tests name core.xml, plugins.xml and product.xml without a directory, so they all
        // depend on this change of the current directory.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        core_ = std::make_unique<dvrcore>("/opt/corv/bin/dvrcore");
        CoreTestAccess::productVersion(*core_) = "20.03.8.0";
        core_->SetPlatform(clock_);
    }
    // Goes back to the earlier directory before the temporary one is removed, so the process is
    // not left standing in a deleted directory. The events are freed here because taken_ holds
    // their data as plain pointers.
    void TearDown() override {
        FreeTaken();
        core_.reset();
        if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    dvrcore& Core() { return *core_; }
    // Replaces the core but leaves the directory and its files alone. That lets a test save with
    // one core and read the result with the next, and it obliges the table tests to remove old
    // files themselves. Events taken from the old core are dropped; the clock keeps its time.
    void Reset() {
        FreeTaken();
        core_.reset();
        core_ = std::make_unique<dvrcore>("/opt/corv/bin/dvrcore");
        CoreTestAccess::productVersion(*core_) = "20.03.8.0";
        core_->SetPlatform(clock_);
    }
    // Puts a plugin record straight into the core's list without loading a library. It sets no log
    // levels: those sit in separate arrays, and a test that wants them stores them by index.
    void AddPlugin(uint64_t id, const std::string& filename, int64_t loadMs, int64_t openMs, int32_t openCode) {
        PLUGININFO plugin;
        plugin.loadOut.pluginId = id;
        plugin.filename = filename;
        plugin.loadTimeMs = loadMs;
        plugin.openTimeMs = openMs;
        plugin.openCode = openCode;
        CoreTestAccess::plugins(*core_).push_back(std::move(plugin));
    }
    // Levels that differ from -1, by index.
    std::map<unsigned, int> Levels() {
        // Leaving out -1 makes the comparison complete: an expected map of one entry also asserts
        // that every other index is still at -1, and an empty map that no level is set at all.
        std::map<unsigned, int> levels;
        for (unsigned i = 0; i < LogLevelArraySize; ++i)
            if (CoreTestAccess::logLevel(*core_)[i].load() != -1)
                levels[i] = CoreTestAccess::logLevel(*core_)[i].load();
        return levels;
    }
    // The events queued so far, in order; they stay here until the core goes.
    const EventBatch& Queued() {
        // What is taken is added to taken_, so an earlier call does not hide events from a later
        // one: a test may call Events first and still look at Queued().front().
        CoreTestAccess::TakeQueuedEvents(*core_, taken_);
        return taken_;
    }
    // Once taken, the event data belongs to the fixture and is released with free. The batch is
    // cleared as well, because both Reset and TearDown come through here and a pointer left behind
    // would be freed twice.
    void FreeTaken() {
        for (const _EventParmsIn& event : taken_) std::free(event.data);
        taken_.clear();
    }
    // Texts of the queued events of one kind, in order.
    std::vector<std::string> Events(uint64_t kind) {
        std::vector<std::string> texts;
        for (const _EventParmsIn& event : Queued()) {
            if (event.kind != kind) continue;
            // The length decides where the text ends, as the data carries no terminator. Events of
            // other kinds are passed over but stay in taken_.
            texts.emplace_back(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
        }
        return texts;
    }

    // Declared before core_ and so destroyed after it; the core refers to this object for as long
    // as it lives.
    FixedClock clock_;
    EventBatch taken_;

private:
    std::string dir_;
    std::string previous_;
    std::unique_ptr<dvrcore> core_;
};

// One row of the reading table. The levels are the full set of indexes that differ from -1 after
// reading, so a row with an empty map claims that nothing was set.
struct ConfigurationCase {
    const char* name;
    const char* product;  // nullptr: no file
    const char* core;     // nullptr: no file
    const char* family;
    const char* version;
    bool throttling;
    std::map<unsigned, int> levels;
};

using Configuration = CoreInTempDir;

// The expected index is the ID divided by 65536: 4653056 is 0x470000 and gives 0x47. The rows for
// 255 and 4095 use 0xFF0000 and 0xFFF0000, which are skipped, while 0xFE0000 gives 254 and is
// kept. In the row on later elements, index 1 receives 10, 11 and then 13, and ID 196608 is absent
// from the result because it stands in a second Modules element, which is not read.
TEST_F(Configuration, ReadsProductAndCoreFilesAndSkipsWhatDoesNotApply) {
    const std::vector<ConfigurationCase> cases = {
        {"no files", nullptr, nullptr, "Corvantis", "20.03.8.0", true, {}},
        {"version only", "<Corv><Product Version=\"9.1\" /></Corv>", nullptr, "Corvantis", "9.1", true, {}},
        {"both, any root name",
         "<X><Other/><Product Family=\"Fam &amp; Co\" Version=\"V\" /></X>",
         nullptr,
         "Fam & Co",
         "V",
         true,
         {}},
        {"product not below the root", "<Product Family=\"F\" />", nullptr, "Corvantis", "20.03.8.0", true, {}},
        {"malformed product", "<Corv><Product Family=\"F\" ", nullptr, "Corvantis", "20.03.8.0", true, {}},
        {"throttling 0", nullptr, "<Corv><Memory Throttling=\"0\" /></Corv>", "Corvantis", "20.03.8.0", false, {}},
        {"throttling yes", nullptr, "<Corv><Memory Throttling=\"yes\" /></Corv>", "Corvantis", "20.03.8.0", true, {}},
        {"throttling 7", nullptr, "<Corv><Memory Throttling=\"7\" /></Corv>", "Corvantis", "20.03.8.0", true, {}},
        {"plugin level 50",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"50\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {{0x47, 50}}},
        {"plugin level 101",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"101\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
        {"plugin level -2",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"-2\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
        {"no ID",
         nullptr,
         "<Corv><Modules><Module><Plugin LogLevel=\"50\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
        {"ID not a number",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"x\" LogLevel=\"50\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
        {"hexadecimal ID reads as 0",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"0x470000\" LogLevel=\"30\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {{0, 30}}},
        {"core's own ID",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"25\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {{0, 25}}},
        {"index 255 and 4095 skipped, 254 kept",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"16711680\" LogLevel=\"1\" /><Plugin ID=\"268369920\" LogLevel=\"2\" />"
         "<Plugin ID=\"16646144\" LogLevel=\"3\" /></Module></Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {{254, 3}}},
        {"later elements win, every module counts",
         nullptr,
         "<Corv><Modules><Module><Plugin ID=\"65536\" LogLevel=\"10\" /><Plugin ID=\"65536\" LogLevel=\"11\" />"
         "</Module><Other/><Module><Plugin ID=\"131072\" LogLevel=\"12\" /><Library /><Plugin ID=\"65536\" "
         "LogLevel=\"13\" /></Module></Modules><Modules><Module><Plugin ID=\"196608\" LogLevel=\"14\" /></Module>"
         "</Modules></Corv>",
         "Corvantis",
         "20.03.8.0",
         true,
         {{1, 13}, {2, 12}}},
        {"malformed core keeps defaults",
         nullptr,
         "<Corv><Memory Throttling=\"0\" ",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
        {"binary core keeps defaults",
         nullptr,
         "\x7f"
         "ELF\x02\x01\x01\xff\xfe",
         "Corvantis",
         "20.03.8.0",
         true,
         {}},
    };
    for (const ConfigurationCase& c : cases) {
        // Rows must not affect each other: the core is new, and both files of the row before are
        // removed. Removing a file that is not there merely fails, so the result is ignored.
        Reset();
        std::remove("product.xml");
        std::remove("core.xml");
        if (c.product) WriteText("product.xml", c.product);
        if (c.core) WriteText("core.xml", c.core);
        CoreTestAccess::ReadConfiguration(Core());
        EXPECT_EQ(CoreTestAccess::productFamily(Core()), c.family) << c.name;
        EXPECT_EQ(CoreTestAccess::productVersion(Core()), c.version) << c.name;
        EXPECT_EQ(CoreTestAccess::throttlingEnabled(Core()), c.throttling) << c.name;
        EXPECT_EQ(Levels(), c.levels) << c.name;
    }
}

// The Memory element stands before the nesting gets too deep, yet throttling must stay on: a
// core.xml that fails to parse contributes nothing, not even its readable beginning. A
// configuration update behaves differently and keeps what came before the error.
TEST_F(Configuration, TooDeepCoreFileFallsBackToItsBackup) {
    std::string deep = "<Corv><Memory Throttling=\"0\" />";
    for (int i = 0; i < 200; ++i) deep += "<a>";
    WriteText("core.xml", deep);
    WriteText("core.xml.bak",
              "<Corv><Modules><Module><Plugin ID=\"65536\" LogLevel=\"40\" /></Module></Modules></Corv>");
    CoreTestAccess::ReadConfiguration(Core());
    EXPECT_TRUE(CoreTestAccess::throttlingEnabled(Core()));
    // ID 65536 is index 1, and level 40 is found only in the backup.
    EXPECT_EQ(Levels(), (std::map<unsigned, int>{{1, 40}}));
    // A backup that has been used is no longer there under its own name.
    EXPECT_FALSE(PathExists("core.xml.bak"));
}

// Saves with one core and reads with another in the same directory. The default of 30 differs from
// the level of 50 so that reading back the wrong attribute would show.
TEST_F(Configuration, StatusWrittenCoreFileIsReadBackAndFailedPluginsResetTheCoreEntry) {
    CoreTestAccess::throttlingEnabled(Core()) = false;
    CoreTestAccess::logLevel(Core())[0].store(25);
    CoreTestAccess::logLevel(Core())[0x47].store(50);
    CoreTestAccess::logLevelDefault(Core())[0x47].store(30);
    // Its ID falls on index 0x47, which gives the level of 50 stored above an entry in the file.
    AddPlugin(0x470000, "p.so", 1, 2, 0);
    CoreTestAccess::failedPlugins(Core())["bad.so"] = "bad.so: invalid ELF header";
    CoreTestAccess::WriteStatusDocuments(Core());

    Reset();
    CoreTestAccess::ReadConfiguration(Core());
    EXPECT_FALSE(CoreTestAccess::throttlingEnabled(Core()));
    // The failed plugin's entry carries ID 1 (index 0) and LogLevel -1, after the core's own 25.
    EXPECT_EQ(Levels(), (std::map<unsigned, int>{{0x47, 50}}));

    // The same without a failed plugin: no later entry falls on index 0, so the core's 25 survives
    // the round trip.
    Reset();
    CoreTestAccess::logLevel(Core())[0].store(25);
    CoreTestAccess::WriteStatusDocuments(Core());
    Reset();
    CoreTestAccess::ReadConfiguration(Core());
    EXPECT_EQ(Levels(), (std::map<unsigned, int>{{0, 25}}));
}

// One row of the update table. The flag stands for three results together: core.xml written,
// plugins.xml written and one event queued, or none of them.
struct UpdateCase {
    const char* name;
    std::string text;
    std::map<unsigned, int> levels;  // starting from index 0x47 at 20
    bool rewritten;
};

using ConfigurationUpdate = CoreInTempDir;

// The attributes are joined directly to the element name, so they must begin with a space or be
// empty: " Delta=\"1\"" gives <Cfg Delta="1">.
std::string Update(const std::string& rootAttributes, const std::string& inside) {
    return "<Cfg" + rootAttributes + "><Modules><Module>" + inside + "</Module></Modules></Cfg>";
}

// An update counts only with Delta 1, and only a level that really changes leads to a rewrite;
// setting 20 over 20 writes nothing. Text that breaks off or nests too deeply still applies the
// plugins completed before the error. The row that goes back to -1 expects an empty map because
// Levels leaves that value out.
TEST_F(ConfigurationUpdate, AppliesChangedLevelsOfDeltaOneAndRewritesTheStatusOnce) {
    const std::string to50 = "<Plugin ID=\"4653056\" LogLevel=\"50\" />";
    // 500 elements opened and never closed, for the row that nests too deeply after a valid
    // plugin.
    const std::string deep = [] {
        std::string t;
        for (int i = 0; i < 500; ++i) t += "<d>";
        return t;
    }();
    const std::vector<UpdateCase> cases = {
        {"changes a level", Update(" Delta=\"1\"", to50), {{0x47, 50}}, true},
        {"same level", Update(" Delta=\"1\"", "<Plugin ID=\"4653056\" LogLevel=\"20\" />"), {{0x47, 20}}, false},
        {"Delta 0", Update(" Delta=\"0\"", to50), {{0x47, 20}}, false},
        {"no Delta", Update("", to50), {{0x47, 20}}, false},
        {"Delta not a number", Update(" Delta=\"yes\"", to50), {{0x47, 20}}, false},
        {"Delta 2", Update(" Delta=\"2\"", to50), {{0x47, 20}}, false},
        {"any root name",
         "<Whatever Delta=\"1\"><Modules><Module>" + to50 + "</Module></Modules></Whatever>",
         {{0x47, 50}},
         true},
        {"two changes, one rewrite",
         Update(" Delta=\"1\"", to50 + "<Plugin ID=\"65536\" LogLevel=\"5\" />"),
         {{0x47, 50}, {1, 5}},
         true},
        {"following Module siblings count",
         "<C Delta=\"1\"><Modules><Module/><x/><Module>" + to50 + "</Module></Modules></C>",
         {{0x47, 50}},
         true},
        {"only the first Modules counts",
         "<C Delta=\"1\"><Modules><Module/></Modules><Modules><Module>" + to50 + "</Module></Modules></C>",
         {{0x47, 20}},
         false},
        {"level out of range",
         Update(" Delta=\"1\"", "<Plugin ID=\"4653056\" LogLevel=\"101\" />"),
         {{0x47, 20}},
         false},
        {"index 255", Update(" Delta=\"1\"", "<Plugin ID=\"16711680\" LogLevel=\"5\" />"), {{0x47, 20}}, false},
        {"back to no threshold", Update(" Delta=\"1\"", "<Plugin ID=\"4653056\" LogLevel=\"-1\" />"), {}, true},
        {"truncated after the plugin", "<C Delta=\"1\"><Modules><Module>" + to50 + "<Plugin ID=", {{0x47, 50}}, true},
        {"too deep after the plugin", "<C Delta=\"1\"><Modules><Module>" + to50 + deep, {{0x47, 50}}, true},
        {"not XML", "\x01\x02garbage\xff", {{0x47, 20}}, false},
        {"empty", "", {{0x47, 20}}, false},
    };
    for (const UpdateCase& c : cases) {
        Reset();
        // With both files gone beforehand, their existence after the update tells whether this row
        // wrote them.
        std::remove("core.xml");
        std::remove("plugins.xml");
        // Stored directly, which writes no document, so any file or event found below comes from
        // the update.
        CoreTestAccess::logLevel(Core())[0x47].store(20);
        CoreTestAccess::ApplyConfigurationUpdate(Core(), c.text);
        EXPECT_EQ(Levels(), c.levels) << c.name;
        EXPECT_EQ(PathExists("core.xml"), c.rewritten) << c.name;
        EXPECT_EQ(PathExists("plugins.xml"), c.rewritten) << c.name;
        // One event even where two levels change: the documents are written once per update, not
        // once per plugin.
        EXPECT_EQ(Events(KindConfigUpdate).size(), c.rewritten ? 1u : 0u) << c.name;
    }
}

// The Plugin element is there to force a rewrite; without a changed level no core.xml would be
// written to look at. Throttling is taken from core.xml when the configuration is read, and an
// update leaves it as it is.
TEST_F(ConfigurationUpdate, MemoryElementDoesNotChangeThrottling) {
    CoreTestAccess::ApplyConfigurationUpdate(
        Core(),
        "<C Delta=\"1\"><Memory Throttling=\"0\" /><Modules><Module><Plugin ID=\"65536\" LogLevel=\"5\" />"
        "</Module></Modules></C>");
    EXPECT_TRUE(CoreTestAccess::throttlingEnabled(Core()));
    EXPECT_NE(ReadText("core.xml").find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"), std::string::npos);
}

// Three different values keep the sources apart: the level starts at 20, the default is 30 and the
// update brings 50. The file must then show 50 beside 30.
TEST_F(ConfigurationUpdate, ChangedLevelShowsInTheRewrittenFileWhileTheDefaultStays) {
    AddPlugin(0x470000, "p.so", 0, 0, 0);
    CoreTestAccess::logLevel(Core())[0x47].store(20);
    CoreTestAccess::logLevelDefault(Core())[0x47].store(30);
    CoreTestAccess::ApplyConfigurationUpdate(Core(),
                                             Update(" Delta=\"1\"", "<Plugin ID=\"4653056\" LogLevel=\"50\" />"));
    EXPECT_NE(ReadText("core.xml")
                  .find("<Plugin ID=\"4653056\" Filename=\"p.so\" Opened=\"1\" LoadTimeMs=\"0\" "
                        "OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"30\" />"),
              std::string::npos)
        << ReadText("core.xml");
}

using StatusDocuments = CoreInTempDir;

// The core's own entry as long as index 0 is at -1 in both the level and the default array. A test
// that changes either has to spell out its own line.
const std::string CorePluginLine =
    "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
    "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n";

// Compares whole files, so indentation, attribute order and the final line feed are all fixed by
// this text.
TEST_F(StatusDocuments, NoPluginsGivesTheCoreModuleAlone) {
    CoreTestAccess::WriteStatusDocuments(Core());
    const std::string expected =
        "<?xml ?>\n"
        "<Corv Delta=\"0\">\n"
        "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
        "    <Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
        "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"20.03.8.0\">\n" +
        CorePluginLine +
        "        </Module>\n"
        "    </Modules>\n"
        "</Corv>\n";
    EXPECT_EQ(ReadText("core.xml"), expected);
    EXPECT_EQ(ReadText("plugins.xml"), expected);
    // A first save into an empty directory leaves nothing behind but the two documents.
    EXPECT_FALSE(PathExists("core.xml.bak"));
    EXPECT_FALSE(PathExists("core.xml.pending"));
    EXPECT_FALSE(PathExists("plugins.xml.bak"));
}

// Values are cut to 32 bits and printed signed. The second plugin's ID 0x100480000 becomes
// 4718592, its load time 0x100000002 becomes 2 and its open time 0xFFFFFFFF becomes -1. The totals
// follow the same rule: 3 + 0x100000002 ends in 5, and 4 + 0xFFFFFFFF is 0x100000003, which ends
// in 3.
TEST_F(StatusDocuments, PluginsFailedPluginsAndSupervisorAppearInOrderByteForByte) {
    AddPlugin(0x470000, "p.so", 3, 4, 5);
    // The quotes and the ampersand exercise the escaping: the value is written in single quotes,
    // with &quot; and &amp; inside.
    AddPlugin(0x480000ULL | (0x1ULL << 32), "q&\"x\".so", 0x100000002LL, 0xFFFFFFFFLL, -7);
    // Added as b before a, but the document lists a first: failed plugins come in order of file
    // name and are numbered from 1 in that order. Each appears twice, as a Plugin within the
    // core's module and as a Module whose Version holds the load error.
    CoreTestAccess::failedPlugins(Core())["b.so"] = "/bin/plugins/b.so: file too short";
    CoreTestAccess::failedPlugins(Core())["a.so"] = "/bin/plugins/a.so: invalid ELF header";
    CoreTestAccess::supervisorFileName(Core()) = "corvantd";
    CoreTestAccess::supervisorVersion(Core()) = "4.2";
    CoreTestAccess::productFamily(Core()) = "Fam";
    CoreTestAccess::throttlingEnabled(Core()) = false;
    CoreTestAccess::logLevel(Core())[0].store(25);
    CoreTestAccess::logLevelDefault(Core())[0].store(0);
    CoreTestAccess::logLevel(Core())[0x47].store(50);
    CoreTestAccess::logLevelDefault(Core())[0x47].store(30);
    CoreTestAccess::WriteStatusDocuments(Core());

    // Ends before the closing root tag, because the files and the event continue differently from
    // here: the files close at once, the event first adds a Product element.
    const std::string body =
        "<Corv Delta=\"0\">\n"
        "    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n"
        "    <Modules TotalLoadTimeMs=\"5\" TotalOpenTimeMs=\"3\">\n"
        "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"20.03.8.0\">\n"
        "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"0\" LogLevel=\"25\" LogLevelDefault=\"0\" />\n"
        "            <Plugin ID=\"4653056\" Filename=\"p.so\" Opened=\"1\" LoadTimeMs=\"3\" OpenTimeMs=\"4\" "
        "OpenCode=\"5\" LogLevel=\"50\" LogLevelDefault=\"30\" />\n"
        "            <Plugin ID=\"4718592\" Filename='q&amp;&quot;x&quot;.so' Opened=\"1\" LoadTimeMs=\"2\" "
        "OpenTimeMs=\"-1\" OpenCode=\"-7\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "            <Library Name=\"corvantd\" Filename=\"corvantd\" Version=\"4.2\" />\n"
        "            <Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "            <Plugin ID=\"2\" Filename=\"b.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "        </Module>\n"
        "        <Module ID=\"1\" Name=\"a.so\" Version=\"/bin/plugins/a.so: invalid ELF header\" />\n"
        "        <Module ID=\"2\" Name=\"b.so\" Version=\"/bin/plugins/b.so: file too short\" />\n"
        "    </Modules>\n";
    const std::string expected = "<?xml ?>\n" + body + "</Corv>\n";
    EXPECT_EQ(ReadText("core.xml"), expected);
    EXPECT_EQ(ReadText("plugins.xml"), expected);

    const std::vector<std::string> events = Events(KindConfigUpdate);
    ASSERT_EQ(events.size(), 1u);
    // The compact form: the same lines without their indentation and line feeds.
    std::string squeezed;
    std::istringstream lines(body);
    // Drops the line feed and the leading spaces of each line. The body has no blank lines, so a
    // first character that is not a space is found each time.
    for (std::string line; std::getline(lines, line);) squeezed += line.substr(line.find_first_not_of(' '));
    // Family and version of the product appear in the event alone; the files compared above do not
    // have this element.
    EXPECT_EQ(events[0], "<?xml ?>" + squeezed + "<Product Family=\"Fam\" Version=\"20.03.8.0\" /></Corv>");
}

// Writing two files queues a single event. Its length covers the text and nothing more, which the
// search for a zero character confirms: a counted terminator would be found at the end.
TEST_F(StatusDocuments, EventRecordCarriesTheCompactTextUnterminated) {
    CoreTestAccess::WriteStatusDocuments(Core());
    ASSERT_EQ(Queued().size(), 1u);
    const _EventParmsIn& event = Queued().front();
    const std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
    EXPECT_EQ(event.recordSize, 224u);
    EXPECT_EQ(event.version, 1u);
    EXPECT_EQ(event.sourceId, CoreId);
    EXPECT_EQ(event.key, 0u);
    EXPECT_EQ(event.kind, KindConfigUpdate);
    EXPECT_EQ(event.classBits, 0x1000010u);
    EXPECT_EQ(event.level, 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.rfind("<?xml ?><Corv Delta=\"0\">", 0), 0u);
    const std::string tail = "<Product Family=\"Corvantis\" Version=\"20.03.8.0\" /></Corv>";
    // Checked first because the subtraction below would wrap if the text were shorter than the
    // tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(StatusDocuments, FilesAreReadableByTheirOwnerOnly) {
    // The mask applies to the whole process, so it is put back right after the save and before the
    // first assertion that could leave the test.
    const mode_t previous = umask(077);
    CoreTestAccess::WriteStatusDocuments(Core());
    umask(previous);
    struct stat info {};
    ASSERT_EQ(stat("core.xml", &info), 0);
    // The mask 0777 strips the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("plugins.xml", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Throttling here reports whether the monitor has memory over its limit, not the configured
// switch. The time is cut to 32 bits: 0x100000005 is written as 5, while 1700000000 fits and is
// written unchanged. The clock is moved between the two calls, so each document must take the time
// at which it was published.
TEST_F(StatusDocuments, MemoryDocumentCarriesThrottlingAndTheTimeAndIsNotSaved) {
    clock_.wallTime = 0x100000005LL;
    CoreTestAccess::healthMonitor(Core()).SetMemoryOverLimit(true);
    CoreTestAccess::PublishMemoryStatus(Core());
    clock_.wallTime = 1700000000;
    CoreTestAccess::healthMonitor(Core()).SetMemoryOverLimit(false);
    CoreTestAccess::PublishMemoryStatus(Core());
    EXPECT_EQ(Events(4), (std::vector<std::string>{
                             "<?xml ?><Corv><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"5\" /></Corv>",
                             "<?xml ?><Corv><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1700000000\" /></Corv>",
                         }));
    // The events were already taken by the call above, but the fixture keeps them, so the first
    // one can still be examined.
    EXPECT_EQ(Queued().front().classBits, 0x1000010u);
    // This document goes out as an event only; publishing it must not create or replace the saved
    // status.
    EXPECT_FALSE(PathExists("core.xml"));
}

// Both kinds of document are requested after the stop flag is set. Neither may queue an event, yet
// the status must still reach the disk, so a save made during shutdown is not lost.
TEST_F(StatusDocuments, NothingIsRaisedWhileStoppingButTheFilesAreStillWritten) {
    CoreTestAccess::stopRequested(Core()).store(true);
    CoreTestAccess::WriteStatusDocuments(Core());
    CoreTestAccess::PublishMemoryStatus(Core());
    EXPECT_TRUE(Queued().empty());
    EXPECT_TRUE(PathExists("core.xml"));
}

}  // namespace
