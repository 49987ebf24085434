// The SDK as a plugin author meets it: the core installed into a throw-away DESTDIR, the template
// copied out of that installation and built outside the tree with nothing but what was installed,
// once through pkg-config and once through find_package, and its two plugins loaded into the
// installed core, where a supervisor packet and an event cross each way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/supervisor_packets.h"

namespace {

// Runs a shell command, its output kept for the failure message; true when it exits with 0.
bool RunCommand(const std::string& command, std::string* log) {
    *log += "$ " + command + "\n";
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return false;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) log->append(chunk, got);
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

struct TemplateBuild {
    const char* name;
    // Builds the template in `dir` against the installation under `prefix` and installs its
    // plugins into the installed core's plugin directory.
    std::string (*commands)(const std::string& dir, const std::string& prefix);
};

void PrintTo(const TemplateBuild& build, std::ostream* out) {
    *out << build.name;
}

// Also runs the template's own test, on the installed harness through dvrcore-harness.pc.
std::string ThroughPkgConfig(const std::string& dir, const std::string& prefix) {
    const std::string pkgConfig = "PKG_CONFIG_PATH=" + Quoted(prefix + "/" DVR_INSTALL_LIBDIR "/pkgconfig") +
                                  " PKG_CONFIG=" + Quoted("pkg-config --define-variable=prefix=" + prefix);
    // Into the installed core's own directory: the plugindir of a package build is the machine's
    // /usr/local/lib/dvrcore/plugins, which a test must not touch.
    return "env -u DESTDIR " + pkgConfig + " make -C " + Quoted(dir) + " CC=" + Quoted(DVR_C_COMPILER) +
           " CXX=" + Quoted(DVR_CXX_COMPILER) + " PLUGINDIR=" + Quoted(prefix + "/lib/dvrcore/plugins") +
           " check install";
}

// Also runs the template's own test, on the installed plugin test harness; installs under the
// installation's prefix, as `cmake --install --prefix` of a plugin project does.
std::string ThroughFindPackage(const std::string& dir, const std::string& prefix) {
    const std::string cmake = Quoted(DVR_CMAKE_COMMAND);
    return "env -u DESTDIR " + cmake + " -S " + Quoted(dir) + " -B " + Quoted(dir + "/build") +
           " -DCMAKE_PREFIX_PATH=" + Quoted(prefix) + " -DCMAKE_INSTALL_PREFIX=" + Quoted(prefix) +
           " -DCMAKE_C_COMPILER=" + Quoted(DVR_C_COMPILER) +
           " -DCMAKE_CXX_COMPILER=" + Quoted(DVR_CXX_COMPILER) + " && " + cmake + " --build " + Quoted(dir + "/build") +
           " && " + Quoted(DVR_CTEST_COMMAND) + " --test-dir " + Quoted(dir + "/build") + " --output-on-failure" +
           " && env -u DESTDIR " + cmake + " --install " + Quoted(dir + "/build");
}

// Installs this build tree under root/dest with the prefix /usr, as a package build does.
bool InstallInto(const TempDir& root, std::string* log) {
    return RunCommand("DESTDIR=" + Quoted(root / "dest") + " " + Quoted(DVR_CMAKE_COMMAND) + " --install " +
                          Quoted(DVR_BINARY_DIR) + " --prefix /usr",
                      log);
}

class Sdk : public testing::TestWithParam<TemplateBuild> {};

TEST_P(Sdk, TemplateBuiltAgainstTheInstallationRunsInTheInstalledCore) {
    TempDir root("dvrcore-sdk");
    ASSERT_TRUE(root.Made());
    const std::string prefix = root / "dest/usr";
    std::string log;
    ASSERT_TRUE(InstallInto(root, &log)) << log;
    ASSERT_TRUE(PathExists(prefix + "/lib/dvrcore/dvrcore")) << log;
    ASSERT_TRUE(RunCommand("cp -r " + Quoted(prefix + "/share/dvrcore/template") + " " + Quoted(root / "plugin"), &log))
        << log;
    ASSERT_TRUE(RunCommand(GetParam().commands(root / "plugin", prefix), &log)) << log;
    ASSERT_TRUE(PathExists(prefix + "/lib/dvrcore/plugins/c_plugin.so")) << log;
    ASSERT_TRUE(PathExists(prefix + "/lib/dvrcore/plugins/cxx_plugin.so")) << log;

    // Through the link in bin, as an installed core is started.
    Daemon daemon;
    Daemon::Options options;
    options.supervisor = true;
    options.executable = prefix + "/bin/dvrcore";
    daemon.Start(options);
    const int fd = daemon.SupervisorFd();
    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketIdentity, 0,
                                          std::string("sdk_test\0"
                                                      "1\0"
                                                      "x",
                                                      12))));
    ASSERT_TRUE(daemon.WaitStarted(std::chrono::seconds(30))) << daemon.Output();

    struct Crossing {
        unsigned index;
        std::string payload;
        std::string reply;     // the payload of the plugin's answer to the supervisor
        std::string received;  // what the other plugin logs for the event it was passed
    };
    const Crossing crossings[] = {
        {64, "ping", "c_plugin: ping", "cxx_pl\033[0m cxx_plugin received from 00400000: ping\n"},
        {65, "pong", "cxx_plugin: pong", "c_plug\033[0m c_plugin received from 00410000: pong\n"},
    };
    for (const Crossing& c : crossings) {
        SCOPED_TRACE(c.payload);
        ASSERT_TRUE(SendMessage(fd, IpcPacket(3, TargetOfIndex(c.index), c.payload)));
        EXPECT_EQ(ReceiveMessage(fd), IpcPacket(0x1003, TargetOfIndex(c.index), c.reply));
        EXPECT_TRUE(daemon.WaitForOutput(c.received, std::chrono::seconds(30))) << daemon.Output();
    }

    ASSERT_TRUE(SendMessage(fd, IpcPacket(IpcPacketStop, 0)));
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(60)), 0);
    const std::string output = daemon.Output();
    EXPECT_NE(output.find("c_plug\033[0m c_plugin closed\n"), std::string::npos) << output;
    EXPECT_NE(output.find("cxx_pl\033[0m cxx_plugin closed\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Failed"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Builds, Sdk,
                         testing::Values(TemplateBuild{"PkgConfig", ThroughPkgConfig},
                                         TemplateBuild{"FindPackage", ThroughFindPackage}),
                         [](const testing::TestParamInfo<TemplateBuild>& info) {
                             return std::string(info.param.name);
                         });

// A plugin asks for the boundary it was written against: any later 20.x core serves it, no other.
TEST(SdkPackage, FindPackageAndPkgConfigAcceptExactlyTheCompatibleVersions) {
    TempDir root("dvrcore-sdk");
    ASSERT_TRUE(root.Made());
    std::string log;
    ASSERT_TRUE(InstallInto(root, &log)) << log;
    const std::string prefix = root / "dest/usr";
    const std::string project = root / "asks";
    // With a language, so that find_package also searches a multiarch libdir (lib/<triplet>).
    ASSERT_EQ(system(("mkdir -p " + Quoted(project)).c_str()), 0);

    struct Case {
        const char* asked;
        bool found;    // by find_package: the same major version, and not older than asked
        bool atLeast;  // by pkg-config --atleast-version, which knows only the lower bound
    };
    const Case cases[] = {
        {"20.03", true, true},   {"20.3.8", true, true},    {"20.0", true, true},   {"20.03.8.0", true, true},
        {"20.04", false, false}, {"20.03.9", false, false}, {"21.0", false, false}, {"19.12", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        WriteText(project + "/CMakeLists.txt",
                  std::string("cmake_minimum_required(VERSION 3.18)\nproject(asks C)\n") + "find_package(dvrcore " +
                      c.asked + " REQUIRED)\n");
        std::string output;
        EXPECT_EQ(RunCommand(Quoted(DVR_CMAKE_COMMAND) + " -S " + Quoted(project) + " -B " +
                                 Quoted(project + "/build-" + c.asked) + " -DCMAKE_PREFIX_PATH=" + Quoted(prefix),
                             &output),
                  c.found)
            << output;
        const std::string pkgConfig = "PKG_CONFIG_PATH=" + Quoted(prefix + "/" DVR_INSTALL_LIBDIR "/pkgconfig") +
                                      " pkg-config --atleast-version=" + c.asked + " dvrcore-plugin";
        EXPECT_EQ(RunCommand(pkgConfig, &output), c.atLeast) << output;
    }
}

}  // namespace
