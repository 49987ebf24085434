// Finding, ordering and loading plugin files: the real binary with real plugin files, and the
// loader in-process where its tables are not visible from outside.
#include "plugin_host/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/probe_sequence.h"

namespace fs = boost::filesystem;

namespace {

// Console lines of the core about loading, in the order printed.
std::vector<std::string> LoadedOrder(const std::string& output) {
    std::vector<std::string> names;
    const std::string marker = "Core: Loaded plugin: ";
    // Going on from at + 1 finds the next marker and leaves the current one behind.
    for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        // The name ends at the first carriage return or line feed, whichever the console output
        // has.
        names.push_back(output.substr(start, output.find_first_of("\r\n", start) - start));
    }
    return names;
}

// For cases that need the start-up alone: the daemon is stopped as soon as it is up. An exit
// status of 0 is required, so a refused plugin must not disturb the shutdown either.
void RunUntilStarted(Daemon& daemon) {
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
}

// place puts one entry into the daemon's tree, and candidate says whether the core must pick it up
// as x.so.
struct CandidateCase {
    const char* what;
    std::function<void(Daemon&)> place;
    bool candidate;
};

TEST(PluginDiscovery, OnlyRegularFilesEndingExactlyInDotSoBesideTheBinaryAreCandidates) {
    const std::vector<CandidateCase> cases = {
        {"upper-case extension", [](Daemon& d) { d.AddPlugin("probe", "x.SO"); }, false},
        {"versioned name", [](Daemon& d) { d.AddPlugin("probe", "x.so.1"); }, false},
        {"file in a subdirectory", [](Daemon& d) { d.AddPlugin("probe", "sub/x.so"); }, false},
        {"directory named like a plugin", [](Daemon& d) { fs::create_directories(d.PluginDir() + "/x.so"); }, false},
        {"dangling symbolic link",
         [](Daemon& d) {
             // AddPlugin is not called in this case, so the directory has to be made by hand
             // before the link can be placed in it.
             fs::create_directories(d.PluginDir());
             fs::create_symlink(d.Root() + "/missing.so", d.PluginDir() + "/x.so");
         },
         false},
        {"symbolic link to a plugin elsewhere",
         [](Daemon& d) {
             fs::create_directories(d.PluginDir());
             // The real file lies outside the plugin directory under another name. The plugin is
             // then known by the link's name, x, and not as real.
             fs::copy_file(TestPluginPath("probe"), d.Root() + "/real.so");
             fs::create_symlink(d.Root() + "/real.so", d.PluginDir() + "/x.so");
         },
         true},
        {"plain file", [](Daemon& d) { d.AddPlugin("probe", "x.so"); }, true},
        {"protected directory", [](Daemon& d) { d.AddPlugin("probe", "x.so", Daemon::Dir::Protected); }, true},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        c.place(daemon);
        // Written for the cases that must not load as well, so a file picked up by mistake would
        // run as a working probe and leave x.log behind.
        daemon.WriteFile("x.conf", "id=0x20000\n");
        RunUntilStarted(daemon);
        const auto loaded = LoadedOrder(daemon.Output());
        if (c.candidate) {
            EXPECT_EQ(loaded, std::vector<std::string>{"x.so"}) << c.what;
            EXPECT_EQ(ProbeSequence(daemon, "open"), std::vector<std::string>{"x"}) << c.what;
        } else {
            EXPECT_TRUE(loaded.empty()) << c.what << daemon.Output();
            // The missing log shows that no code of the file ran, which the missing console line
            // alone would not prove.
            EXPECT_FALSE(daemon.FileExists("x.log")) << c.what;
        }
    }
}

TEST(PluginDiscovery, KCorvpPathsComeFirstThenPluginsThenProtectedEachByName) {
    Daemon daemon;
    daemon.AddProbe("b", "id=0x20000\n");
    daemon.AddProbe("a", "id=0x30000\n", Daemon::Dir::Protected);
    daemon.AddProbe("zkCorvp", "id=0x40000\n");
    daemon.AddProbe("c", "id=0x50000\n");
    daemon.AddProbe("akCorvp", "id=0x70000\n", Daemon::Dir::Protected);
    daemon.AddProbe("B", "id=0x80000\n");  // upper case sorts before lower case, byte by byte
    RunUntilStarted(daemon);
    // kCorvp in the path outranks the directory, so akCorvp.so comes before B.so although it is
    // protected. Between the two kCorvp files the directory decides, and zkCorvp.so wins over
    // akCorvp.so.
    const std::vector<std::string> expected = {"zkCorvp.so", "akCorvp.so", "B.so", "b.so", "c.so", "a.so"};
    EXPECT_EQ(LoadedOrder(daemon.Output()), expected) << daemon.Output();
}

TEST(PluginDiscovery, PluginWithId60000GoesFirstWhereverItLoads) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\n");
    daemon.AddProbe("m", "id=0x60000\n");
    daemon.AddProbe("z", "id=0x30000\n");
    RunUntilStarted(daemon);
    // Loading keeps the order of the names; the ID, known only after Load, moves m to the front
    // for the opening.
    EXPECT_EQ(ProbeSequence(daemon, "load"), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(ProbeSequence(daemon, "open"), (std::vector<std::string>{"m", "a", "z"}));
}

struct RejectionCase {
    const char* what;
    std::string conf;  // of the second plugin, "r"; the first, "a", loads with ID 0x20000
    std::string message;
    // Refused after a successful Load: it may have started threads there, which its Unload ends
    // before its object is closed.
    bool unloaded;
};

TEST(PluginLoading, EachRejectionIsLoggedAfterTheLoadedLineAndLeavesThePluginOut) {
    // The rows 256 and 4095 are the first index above the limit and the largest that 12 bits hold:
    // 0x1000000 >> 16 is 0x100, and 0xfff0000 >> 16 is 0xfff. Both must give the same advice.
    const std::vector<RejectionCase> cases = {
        {"duplicate ID", "id=0x20000\n", "plugin r.so ID 0x00020000 already loaded", true},
        {"index 256", "id=0x1000000\n",
         "plugin r.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff", true},
        {"index 4095", "id=0xfff0000\n",
         "plugin r.so ID 0x0FFF0000 exceeds the log level array size, set LogLevelArraySize to 0xfff", true},
        {"Load fails", "id=0x30000\nload_ret=3\nload_error=4\n", "plugin r.so load returned 3 error 4", false},
        {"Load succeeds with an error", "id=0x30000\nload_error=9\n", "plugin r.so load returned 0 error 9", false},
    };
    for (const auto& c : cases) {
        Daemon daemon;
        daemon.AddProbe("a", "id=0x20000\n");
        // r sorts after a, so a already holds ID 0x20000 when the duplicate arrives.
        daemon.AddProbe("r", c.conf);
        RunUntilStarted(daemon);
        const std::string output = daemon.Output();
        const size_t loaded = output.find("Core: Loaded plugin: r.so");
        EXPECT_NE(loaded, std::string::npos) << c.what << output;
        // The search starts at the loaded line, so the reason for the refusal has to come after
        // it.
        EXPECT_NE(output.find(c.message, loaded), std::string::npos) << c.what << output;
        EXPECT_EQ(ProbeSequence(daemon, "load"), (std::vector<std::string>{"a", "r"})) << c.what;
        // Rejected plugins are neither opened nor closed; their object is closed.
        EXPECT_EQ(ProbeSequence(daemon, "open"), std::vector<std::string>{"a"}) << c.what;
        // A refused r is unloaded while the others are still loading or running, a not before the
        // stop; hence r stands first.
        const std::vector<std::string> unloaded =
            c.unloaded ? std::vector<std::string>{"r", "a"} : std::vector<std::string>{"a"};
        EXPECT_EQ(ProbeSequence(daemon, "unload"), unloaded) << c.what;
        const auto unmapped = ProbeSequence(daemon, "unmapped");
        // r must be unmapped before a, which shows that its object is released at the refusal and
        // not kept until the end.
        EXPECT_TRUE(!unmapped.empty() && unmapped.front() == "r") << c.what;
    }
}

TEST(PluginLoading, IndexTwoFiftyFiveLoads) {
    Daemon daemon;
    // 0xff0000 >> 16 is 255, the largest index accepted. The probe declares level 50 and asks for
    // its own level when run.
    daemon.AddProbe("top", "id=0xff0000\nlevel_default=50\nquery_level=1\n");
    RunUntilStarted(daemon);
    EXPECT_EQ(ProbeSequence(daemon, "open"), std::vector<std::string>{"top"});
    // The level tables have no entry 255: its default is not recorded anywhere.
    EXPECT_NE(daemon.ProbeLog("top").find("level -1"), std::string::npos) << daemon.ProbeLog("top");
}

TEST(PluginLoading, UnopenableFilesAndMissingLoadAreReportedAndTheRestStillLoads) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\n");
    {
        // The braces close the stream before the daemon starts, so the bytes are in the file by
        // then.
        fs::create_directories(daemon.PluginDir());
        std::ofstream garbage(daemon.PluginDir() + "/garbage.so", std::ios::binary);
        // The literal is split because a hex escape takes as many digits as follow: in one piece,
        // the E of ELF would become part of \x7f.
        garbage << "\x7f"
                   "ELF but not really, just bytes";
    }
    // This file opens as a shared object, so the loaded line appears for it first and the missing
    // symbol is reported after that.
    daemon.AddPlugin("no_load");
    daemon.AddProbe("z", "id=0x30000\n");
    RunUntilStarted(daemon);
    const std::string output = daemon.Output();
    EXPECT_NE(output.find("Core: Failed to load plugin 'garbage.so': "), std::string::npos) << output;
    EXPECT_NE(output.find("Core: Loaded plugin: no_load.so"), std::string::npos) << output;
    EXPECT_NE(output.find("Core: Failed to load plugin: no_load.so (missing symbol)"), std::string::npos) << output;
    EXPECT_EQ(ProbeSequence(daemon, "open"), (std::vector<std::string>{"a", "z"}));
}

// A copy cut short keeps whole headers that name segments past its end; the dynamic loader maps
// them and faults (SIGBUS) on the first touch instead of refusing the file.
TEST(PluginLoading, AFileCutShortAfterItsHeadersIsListedAsFailedAndTheRestRun) {
    Daemon daemon;
    daemon.AddProbe("a", "id=0x20000\n");
    daemon.AddProbe("z", "id=0x30000\n");
    const std::string cut = daemon.PluginDir() + "/cut.so";
    WriteText(cut, ReadText(TestPluginPath("probe")).substr(0, 3000));
    daemon.Start();
    // The message operands are evaluated only when the assertion fails, so WaitExit does not wait
    // for a core that has started properly.
    ASSERT_TRUE(daemon.WaitStarted()) << "exit status " << daemon.WaitExit() << "\n" << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Output();
    // The text starts with the full path of the file, and the same text must appear in the log and
    // in the status document.
    const std::string text = cut + ": file too short for its segments";
    const std::string output = daemon.Output();
    EXPECT_NE(output.find("Core: Failed to load plugin 'cut.so': " + text), std::string::npos) << output;
    // The file is refused before it counts as opened, unlike no_load.so above, which does get its
    // loaded line.
    EXPECT_EQ(output.find("Core: Loaded plugin: cut.so"), std::string::npos) << output;
    EXPECT_EQ(ProbeSequence(daemon, "open"), (std::vector<std::string>{"a", "z"}));
    const std::string status = daemon.ReadFile("plugins.xml");
    EXPECT_NE(status.find("<Module ID=\"1\" Name=\"cut.so\" Version=\"" + text + "\" />"), std::string::npos) << status;
    EXPECT_NE(status.find("<Plugin ID=\"1\" Filename=\"cut.so\" Opened=\"1\""), std::string::npos) << status;
}

TEST(PluginLoading, DisplayNameIsTheLowerCasedStem) {
    Daemon daemon;
    daemon.AddProbe("Fo.Ba", "id=0x20000\nlog_on_open=1\n");
    RunUntilStarted(daemon);
    // Only the final extension is removed, so Fo.Ba.so is shown as fo.ba. The escape sequence
    // after the name resets the console colour.
    EXPECT_NE(daemon.Output().find(" fo.ba \033[0m probe opened"), std::string::npos) << daemon.Output();
}

// --- In-process: the loader's tables.

class RecordingCore : public dvrcore {
public:
    using dvrcore::dvrcore;
    // Keeps each message as its level, a space and the text, such as "50 plugin dup.so ...", so a
    // test can compare both at once. The source is dropped, and a null text is stored as empty.
    void PrintLog(uint64_t, uint64_t level, const char* text) override {
        lines.push_back(std::to_string(level) + " " + (text ? text : ""));
    }
    std::vector<std::string> lines;
};

class InProcessLoader : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("loader-%%%%-%%%%");
        fs::create_directories(root / "bin" / "plugins");
        fs::create_directories(root / "work");
        previous = fs::current_path();
        fs::current_path(root / "work");  // the probes read their .conf from here
        core = std::make_unique<RecordingCore>((root / "bin" / "dvrcore").string());
    }
    void TearDown() override {
        CoreTestAccess::UnloadPlugins(*core);
        core.reset();
        fs::current_path(previous);
        fs::remove_all(root);
    }
    void AddProbe(const std::string& name, const std::string& conf) {
        fs::copy_file(TestPluginPath("probe"), root / "bin" / "plugins" / (name + ".so"));
        std::ofstream(root / "work" / (name + ".conf")) << conf;
    }
    int Level(unsigned index) const { return CoreTestAccess::logLevel(*core)[index].load(); }
    int Default(unsigned index) const { return CoreTestAccess::logLevelDefault(*core)[index].load(); }

    fs::path root, previous;
    std::unique_ptr<RecordingCore> core;
};

TEST_F(InProcessLoader, DefaultLevelsFillOnlyWhatTheRulesAllow) {
    CoreTestAccess::logLevel(*core)[0x31].store(30);  // as if set by the configuration
    AddProbe("a_first", "id=0x200000\nlevel_default=40\n");
    AddProbe("b_same_index", "id=0x200001\nlevel_default=-1\n");
    AddProbe("c_configured", "id=0x310000\nlevel_default=60\n");
    AddProbe("d_zero", "id=0x400000\nlevel_default=0\n");
    AddProbe("e_too_high", "id=0x500000\nlevel_default=101\n");
    AddProbe("f_too_low", "id=0x600000\nlevel_default=-2\n");
    AddProbe("g_index_255", "id=0xff0000\nlevel_default=70\n");
    AddProbe("h_hundred", "id=0x700000\nlevel_default=100\n");
    ASSERT_TRUE(CoreTestAccess::LoadPlugins(*core));
    ASSERT_EQ(CoreTestAccess::plugins(*core).size(), 8u);

    EXPECT_EQ(Default(0x20), -1);  // the later plugin of the index replaces the default...
    EXPECT_EQ(Level(0x20), 40);    // ...but the level keeps what it already had
    EXPECT_EQ(Default(0x31), 60);
    EXPECT_EQ(Level(0x31), 30);  // configuration wins
    EXPECT_EQ(Level(0x70), 100);
    EXPECT_EQ(Default(0x70), 100);
    for (unsigned index : {0x40u, 0x50u, 0x60u, 0u, 0xfeu}) {
        EXPECT_EQ(Level(index), -1) << index;
        EXPECT_EQ(Default(index), -1) << index;
    }
}

TEST_F(InProcessLoader, NamesAndFailuresAreRecordedForTheRightFilesOnly) {
    AddProbe("Foo.Bar", "id=0x20000\n");
    AddProbe("fails", "id=0x30000\nload_ret=1\n");
    AddProbe("dup", "id=0x20000\n");
    std::ofstream(root / "bin" / "plugins" / "garbage.so") << "not an object";
    std::ofstream(root / "bin" / "plugins" / "empty.so");
    ASSERT_TRUE(CoreTestAccess::LoadPlugins(*core));

    ASSERT_EQ(CoreTestAccess::plugins(*core).size(), 1u);
    EXPECT_EQ(CoreTestAccess::plugins(*core)[0].filename, "Foo.Bar.so");
    EXPECT_EQ(CoreTestAccess::pluginNames(*core), (std::map<uint64_t, std::string>{{0x20000, "foo.bar"}}));
    ASSERT_EQ(CoreTestAccess::failedPlugins(*core).size(), 2u);
    EXPECT_NE(CoreTestAccess::failedPlugins(*core)["garbage.so"].find("garbage.so"), std::string::npos)
        << CoreTestAccess::failedPlugins(*core)["garbage.so"];
    EXPECT_FALSE(CoreTestAccess::failedPlugins(*core)["empty.so"].empty());

    const auto has = [&](const std::string& line) {
        return std::find(core->lines.begin(), core->lines.end(), line) != core->lines.end();
    };
    EXPECT_TRUE(
        has("100 Core: Failed to load plugin 'garbage.so': " + CoreTestAccess::failedPlugins(*core)["garbage.so"]));
    EXPECT_TRUE(has("0 Core: Loaded plugin: dup.so"));
    EXPECT_TRUE(has("50 plugin dup.so ID 0x00020000 already loaded"));
    EXPECT_TRUE(has("100 plugin fails.so load returned 1 error 0"));
}

TEST_F(InProcessLoader, NoPluginDirectoriesMeansNothingLoadedAndNothingFailed) {
    fs::remove_all(root / "bin" / "plugins");
    std::ofstream(root / "bin" / "protected-plugins") << "a file, not a directory";
    EXPECT_FALSE(CoreTestAccess::LoadPlugins(*core));
    EXPECT_TRUE(CoreTestAccess::plugins(*core).empty());
    EXPECT_TRUE(CoreTestAccess::failedPlugins(*core).empty());
}

// --- Opening a candidate: what is refused before the dynamic loader sees it.

// An x86-64 shared object's ELF header and one loadable segment past the end, changed by edit,
// padded to 4096 bytes.
std::string ElfFile(const std::function<void(Elf64_Ehdr&, Elf64_Phdr&)>& edit) {
    // Starts all zero, so fields not set below, such as the section header offset, count as
    // absent.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    // The program header table follows directly after the 64-byte header, where the segment is
    // copied below.
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_flags = PF_R;
    // With offset 0 the segment claims 0x2000 bytes, 8192, of a file that has 4096. Without an
    // edit the file is therefore too short.
    segment.p_filesz = segment.p_memsz = 0x2000;
    segment.p_align = 0x1000;
    // The edit comes before the copying, so its changes reach the file. The segment's bytes stay
    // behind the header even if the edit moves e_phoff.
    edit(header, segment);
    std::string bytes(4096, '\0');
    std::memcpy(&bytes[0], &header, sizeof header);
    std::memcpy(&bytes[sizeof header], &segment, sizeof segment);
    return bytes;
}

// Where the last loadable segment of a well-formed ELF file ends.
uint64_t SegmentsEnd(const std::string& bytes) {
    Elf64_Ehdr header;
    // Copying avoids reading a struct in place from a character buffer that may not be aligned for
    // it. The file must hold the whole header and table, since no bounds are checked.
    std::memcpy(&header, bytes.data(), sizeof header);
    uint64_t end = 0;
    for (unsigned k = 0; k < header.e_phnum; ++k) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + k * sizeof segment, sizeof segment);
        // Uses the size in the file and not the size in memory, because zero-filled data takes no
        // room in the file. The largest end counts, whatever the order of the table.
        if (segment.p_type == PT_LOAD) end = std::max(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

// Gives the dynamic loader's own text for a file, or an empty string if it opens. dlerror is read
// straight after the failed dlopen, before another call can replace the message.
std::string DynamicLoaderError(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        dlclose(handle);
        return "";
    }
    return dlerror();
}

// Opens expects success, TooShort the loader's own refusal, and LoaderText the same words that
// dlopen gives for the file.
struct OpenCase {
    const char* what;
    std::string bytes;
    enum { Opens, TooShort, LoaderText } outcome;
};

TEST(CandidateOpen, RefusesSegmentsPastTheEndAndLeavesEverythingElseToTheDynamicLoader) {
    const std::string probe = ReadText(TestPluginPath("probe"));
    const uint64_t end = SegmentsEnd(probe);
    // The cuts below depend on these two bounds: 3000 bytes must fall inside the segments, and
    // cutting at end must really remove something and still leave a file that opens.
    ASSERT_GT(end, 3000u);
    ASSERT_LT(end, probe.size());  // the section headers follow the segments
    const auto edited = [](void (*edit)(Elf64_Ehdr&, Elf64_Phdr&)) { return ElfFile(edit); };
    // Seventy headers that are not loaded, but for one far down the table.
    std::string longTable = edited([](Elf64_Ehdr& h, Elf64_Phdr& s) {
        // The table takes 64 + 70 * 56 = 3984 bytes and fits into the 4096. The entries left at
        // zero have type PT_NULL, which is not loaded.
        h.e_phnum = 70;
        s.p_type = PT_NULL;
    });
    Elf64_Phdr late{};
    late.p_type = PT_LOAD;
    // Offset 0x1000 plus one byte ends at 4097, a single byte past the file.
    late.p_offset = 0x1000;
    late.p_filesz = late.p_memsz = 1;
    // Entry 66 starts at 64 + 66 * 56 = 3760. A check that looks at just the first part of the
    // table would miss it.
    std::memcpy(&longTable[sizeof(Elf64_Ehdr) + 66 * sizeof late], &late, sizeof late);
    // In the wrapping segment the offset is 2^64 - 0x1000, and adding 0x2000 gives 0x1000 in 64
    // bits, exactly the file's size. A plain comparison of the sum would let it pass. The header
    // table at 2^64 - 9 wraps in the same way: one entry of 56 bytes would seem to end at 47.
    const std::vector<OpenCase> cases = {
        {"a built plugin cut after its headers", probe.substr(0, 3000), OpenCase::TooShort},
        {"a built plugin one byte short of its last segment", probe.substr(0, end - 1), OpenCase::TooShort},
        {"a built plugin cut where its last segment ends", probe.substr(0, end), OpenCase::Opens},
        {"a loadable segment past the end", edited([](Elf64_Ehdr&, Elf64_Phdr&) {}), OpenCase::TooShort},
        {"a segment whose end wraps around",
         edited([](Elf64_Ehdr&, Elf64_Phdr& s) { s.p_offset = ~uint64_t{0} - 0xfff; }), OpenCase::TooShort},
        {"a segment past the end far down a long table", longTable, OpenCase::TooShort},
        {"only a segment that is not loaded lies past the end",
         edited([](Elf64_Ehdr&, Elf64_Phdr& s) { s.p_type = PT_NOTE; }), OpenCase::LoaderText},
        {"32-bit class", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
         OpenCase::LoaderText},
        {"big-endian", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
         OpenCase::LoaderText},
        {"another machine", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_machine = EM_AARCH64; }), OpenCase::LoaderText},
        {"an executable", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_type = ET_EXEC; }), OpenCase::LoaderText},
        {"program headers of another size", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_phentsize = 32; }),
         OpenCase::LoaderText},
        {"program headers past the end", edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_phoff = 4096 - 8; }),
         OpenCase::LoaderText},
        {"program headers at an offset that wraps around",
         edited([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_phoff = ~uint64_t{0} - 8; }), OpenCase::LoaderText},
        {"shorter than an ELF header", probe.substr(0, 40), OpenCase::LoaderText},
        {"not ELF at all", "just some text\n", OpenCase::LoaderText},
    };
    TempDir dir("candidate-open");
    ASSERT_TRUE(dir.Made());
    for (size_t k = 0; k < cases.size(); ++k) {
        const OpenCase& c = cases[k];
        // A file of its own each: an object that stays mapped must not change under the process.
        const std::string path = dir / (std::to_string(k) + ".so");
        WriteText(path, c.bytes);
        PluginCandidate candidate(path);
        const bool opened = candidate.Open();
        // Checked for all outcomes; the error text is shown with a failure to tell which refusal
        // took place.
        EXPECT_EQ(opened, c.outcome == OpenCase::Opens) << c.what << ": " << candidate.OpenError();
        if (c.outcome == OpenCase::TooShort) {
            EXPECT_EQ(candidate.OpenError(), path + ": file too short for its segments") << c.what;
        }
        // Just these files go to dlopen in the test itself. One that is cut short could fault
        // there and take the test process with it.
        if (c.outcome == OpenCase::LoaderText) {
            const std::string own = DynamicLoaderError(path);
            // The dynamic loader must refuse the file as well; otherwise the comparison below
            // would be against an empty text.
            EXPECT_FALSE(own.empty()) << c.what;
            EXPECT_EQ(candidate.OpenError(), own) << c.what;
        }
    }
}

TEST(PluginPathOrder, ComparesComponentByComponentAsBytes) {
    struct Case {
        std::string a, b;
        bool before;
    };
    // Some pairs appear in both directions, and equal paths must give false, since a sort needs a
    // strict order. Where both paths contain kCorvp, as in the sixth row, the plain comparison
    // decides again.
    const std::vector<Case> cases = {
        {"/x/plugins/a.so", "/x/plugins/b.so", true},
        {"/x/plugins/b.so", "/x/plugins/a.so", false},
        {"/x/plugins/z.so", "/x/protected-plugins/a.so", true},
        {"/x/protected-plugins/a.so", "/x/plugins/kCorvp.so", false},
        {"/x/plugins/kCorvp.so", "/x/protected-plugins/a.so", true},
        {"/x/plugins/akCorvpz.so", "/x/plugins/kCorvp.so", true},
        {"/x/protected-plugins/kCorvp.so", "/x/plugins/a.so", true},
        {"/x/plugins/B.so", "/x/plugins/a.so", true},
        {"/x/plugins/\xe9.so", "/x/plugins/z.so", false},  // bytes compare unsigned
        {"/x/a/b", "/x/a-b", true},                        // "a" < "a-b" although '/' > '-'
        {"/x/a", "/x/a/b", true},
        {"/x/a.so", "/x/a.so", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dvrcore::PluginPathBefore(c.a, c.b), c.before) << c.a << " < " << c.b;
}

}  // namespace
