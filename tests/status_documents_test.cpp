// The status documents of the real binary: the files it leaves in its working directory, the
// status event plugins receive, and the rewrite after a configuration update.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness/daemon.h"

namespace {

// Timings depend on the machine; everything else is compared byte for byte.
std::string WithoutTimes(const std::string& text) {
    static const std::regex times("(LoadTimeMs|OpenTimeMs)=\"[0-9]+\"");
    // The pattern is not anchored, so the module totals are covered too: TotalLoadTimeMs="12"
    // becomes TotalLoadTimeMs="T".
    return std::regex_replace(text, times, "$1=\"T\"");
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "3c41" gives "<A". The i + 1 bound drops an odd last digit, and
    // stoi throws if a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Payloads of the configuration updates a probe received, in order.
std::vector<std::string> UpdatesReceived(const std::string& log) {
    std::vector<std::string> texts;
    static const std::regex line("ioctl code=2 len=[0-9]+ data=([0-9a-f]*)");
    // Group 1 is the hex text after data=. It may be empty, so an update without payload still
    // counts as one entry.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        texts.push_back(FromHex((*it)[1].str()));
    return texts;
}

// What the dynamic loader says about a file, as the core records it.
std::string LoaderError(const std::string& path) {
    // The error text depends on the loader and on the path, so it is produced here instead of
    // being written into the expected document. dlerror must be read straight after the failed
    // dlopen, because it reports the latest failure once.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        dlclose(handle);
        return "loaded";
    }
    return dlerror();
}

void WriteBytes(const std::string& path, const std::string& content) {
    // The stream closes when the function returns, so the content is on disk before the daemon is
    // started.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// One probe opens with code 5 and two files cannot be loaded as libraries. The probe's id 0x470000
// appears in decimal as 4653056, while the failed files are numbered 1 and 2 and appear both as
// Plugin entries and as Modules whose Version is the loader's message.
TEST(StatusFiles, OwnerOnlyFilesListFailedPluginsByNameAndTheOpenCode) {
    Daemon daemon;
    daemon.AddProbe("probe1", "id=0x470000\nopen_ret=5\nlevel_default=30\n");
    const std::string badA = daemon.PluginDir() + "/a.so", badB = daemon.PluginDir() + "/b.so";
    // b.so is created before a.so, yet a.so is expected as number 1, so creation order cannot pass
    // for name order.
    WriteBytes(badB, "not a shared object");
    WriteBytes(badA, std::string(4096, '\x7f'));
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);

    const std::string expected =
        "<?xml ?>\n"
        "<Corv Delta=\"0\">\n"
        "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
        "    <Modules TotalLoadTimeMs=\"T\" TotalOpenTimeMs=\"T\">\n"
        "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"20.03.8.0\">\n"
        "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"T\" OpenTimeMs=\"T\" "
        "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "            <Plugin ID=\"4653056\" Filename=\"probe1.so\" Opened=\"1\" LoadTimeMs=\"T\" OpenTimeMs=\"T\" "
        "OpenCode=\"5\" LogLevel=\"30\" LogLevelDefault=\"30\" />\n"
        "            <Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" LoadTimeMs=\"T\" OpenTimeMs=\"T\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "            <Plugin ID=\"2\" Filename=\"b.so\" Opened=\"1\" LoadTimeMs=\"T\" OpenTimeMs=\"T\" "
        "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\" />\n"
        "        </Module>\n"
        "        <Module ID=\"1\" Name=\"a.so\" Version=\"" + LoaderError(badA) + "\" />\n"
        "        <Module ID=\"2\" Name=\"b.so\" Version=\"" + LoaderError(badB) + "\" />\n"
        "    </Modules>\n"
        "</Corv>\n";
    // Kept with its real times: plugins.xml and the event below must match it including those, and
    // only the comparison with the fixed text masks them.
    const std::string coreXml = daemon.ReadFile("core.xml");
    EXPECT_EQ(WithoutTimes(coreXml), expected);
    EXPECT_EQ(daemon.ReadFile("plugins.xml"), coreXml);
    for (const char* name : {"core.xml", "plugins.xml"}) {
        struct stat info {};
        ASSERT_EQ(stat((daemon.WorkDir() + "/" + name).c_str(), &info), 0) << name;
        // The mask leaves the permission bits and drops the file type that st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(daemon.FileExists("core.xml.bak"));
    EXPECT_FALSE(daemon.FileExists("core.xml.pending"));

    // The event carries the same tree without line breaks, with Product last.
    const std::vector<std::string> received = UpdatesReceived(daemon.ProbeLog("probe1"));
    ASSERT_EQ(received.size(), 1u) << daemon.ProbeLog("probe1");
    std::string compact;
    std::istringstream lines(coreXml);
    // Strips the indentation of each line. A blank line would make find_first_not_of return npos
    // and substr throw, so this also relies on the document having none.
    for (std::string line; std::getline(lines, line);) compact += line.substr(line.find_first_not_of(' '));
    // The 7 characters cut off are the closing "</Corv>", which is put back after Product.
    const std::string withProduct =
        compact.substr(0, compact.size() - 7) + "<Product Family=\"Corvantis\" Version=\"20.03.8.0\" /></Corv>";
    EXPECT_EQ(received[0], withProduct);
}

TEST(StatusFiles, LevelChangedByAnUpdateIsRewrittenAndReadAtTheNextStart) {
    Daemon daemon;
    daemon.AddProbe("probe1", "id=0x470000\nlevel_default=30\n");
    daemon.AddPlugin("update_sender", "sender.so");
    // The plugin is found by its ID, 0x470000 in decimal, although the root element is not called
    // Corv. The Throttling value is there to show that it is ignored.
    daemon.WriteFile("sender.update",
                     "<Anything Delta=\"1\"><Memory Throttling=\"0\" /><Modules><Module>"
                     "<Plugin ID=\"4653056\" LogLevel=\"50\" /></Module></Modules></Anything>");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    const std::string changed =
        "<Plugin ID=\"4653056\" Filename=\"probe1.so\" Opened=\"1\" LoadTimeMs=\"T\" OpenTimeMs=\"T\" "
        "OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"30\" />";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The rewrite comes some time after the start, so the file is polled. Running into the
    // deadline is not reported here; the check after the exit does that, with the document's text.
    while (WithoutTimes(daemon.ReadFile("core.xml")).find(changed) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::string coreXml = WithoutTimes(daemon.ReadFile("core.xml"));
    EXPECT_NE(coreXml.find(changed), std::string::npos) << coreXml;
    // Only levels change at run time.
    EXPECT_NE(coreXml.find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"), std::string::npos) << coreXml;
    EXPECT_EQ(daemon.ReadFile("plugins.xml"), daemon.ReadFile("core.xml"));
    // The sender's update was queued from Open, before the first status; the rewrite follows it.
    const std::vector<std::string> received = UpdatesReceived(daemon.ProbeLog("probe1"));
    // The sender's own update, the first status still at level 30, and the status rewritten at
    // level 50.
    ASSERT_EQ(received.size(), 3u) << daemon.ProbeLog("probe1");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(received[0].rfind("<Anything Delta=\"1\">", 0), 0u);
    EXPECT_NE(WithoutTimes(received[1]).find("LogLevel=\"30\" LogLevelDefault=\"30\""), std::string::npos);
    EXPECT_NE(WithoutTimes(received[2]).find(changed), std::string::npos);

    // The next start reads the saved level back, without the update.
    Daemon next;
    next.AddProbe("probe1", "id=0x470000\nlevel_default=30\n");
    // This daemon has no sender, so level 50 can come only from the copied file. The probe still
    // declares 30, and the text searched for below also requires LogLevelDefault to stay 30.
    next.WriteFile("core.xml", daemon.ReadFile("core.xml"));
    next.Start();
    ASSERT_TRUE(next.WaitStarted()) << next.Output();
    next.Signal(SIGTERM);
    ASSERT_EQ(next.WaitExit(), 0);
    EXPECT_NE(WithoutTimes(next.ReadFile("core.xml")).find(changed), std::string::npos) << next.ReadFile("core.xml");
}

}  // namespace
