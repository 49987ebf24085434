// What the operator's tools print for plugins with hostile file names and texts: dvrcore-ctl,
// dvrcore-top, dvrcore-monitor and dvrcore-inspect, text and JSON. No raw control byte and no byte
// that is no UTF-8 reaches the stream, each name and record stays on its own line, and every
// --json line is one JSON value.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/run_program.h"
#include "harness/strict_text.h"
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string Tool(const std::string& name) {
    return std::string(DVR_BINARY_DIR) + "/" + name;
}

struct HostileName {
    std::string file;
    std::string shown;  // on a terminal
    std::string json;   // inside a JSON string
};

// Plugin file names that try to reach the terminal, forge a line or break UTF-8.
const std::vector<HostileName>& Names() {
    static const std::vector<HostileName> names = {
        {"T\x1b]0;TITLE\x07\x1b[31mred.so", R"(T\x1b]0;TITLE\x07\x1b[31mred.so)",
         R"(T\u001b]0;TITLE\u0007\u001b[31mred.so)"},
        {"clip\x1b]52;c;aGk=\x07.so", R"(clip\x1b]52;c;aGk=\x07.so)", R"(clip\u001b]52;c;aGk=\u0007.so)"},
        {"nl\n<2>2027-01-01T00:00:00.000Z core forged.so", R"(nl\x0a<2>2027-01-01T00:00:00.000Z core forged.so)",
         R"(nl\n<2>2027-01-01T00:00:00.000Z core forged.so)"},
        {"q\"b\\s.so", R"(q"b\\s.so)", R"(q\"b\\s.so)"},
        {"c1\xc2\x9b"
         "2J\x9b.so",
         R"(c1\xc2\x9b2J\x9b.so)", R"(c1\u009b2J\ufffd.so)"},
        {"ov\xc0\xaf\xe0\x80\xaf.so", R"(ov\xc0\xaf\xe0\x80\xaf.so)", R"(ov\ufffd\ufffd\ufffd\ufffd\ufffd.so)"},
        {"sg\xed\xa0\x80.so", R"(sg\xed\xa0\x80.so)", R"(sg\ufffd\ufffd\ufffd.so)"},
        {"cut\xe2\x82.so", R"(cut\xe2\x82.so)", R"(cut\ufffd\ufffd.so)"},
        {"hi\xf5\x80\x80\x80.so", R"(hi\xf5\x80\x80\x80.so)", R"(hi\ufffd\ufffd\ufffd\ufffd.so)"},
        {"del\x7f\r.so", R"(del\x7f\x0d.so)", R"(del\u007f\r.so)"},
        {"\xc3\xa9t\xc3\xa9\xe2\x9c\x93.so", "\xc3\xa9t\xc3\xa9\xe2\x9c\x93.so", "\xc3\xa9t\xc3\xa9\xe2\x9c\x93.so"},
    };
    return names;
}

// Not a shared object: the loader's error text, which holds the path, goes to the failed list.
const HostileName Garbage = {"bad\x1b[2J\n\xff.so", R"(bad\x1b[2J\x0a\xff.so)", R"(bad\u001b[2J\n\ufffd.so)"};

// The display name the core gives a file (its stem in lower case), in a shown or JSON form.
std::string NameOf(const std::string& shownFile) {
    std::string name = shownFile.substr(0, shownFile.size() - 3);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::string Stem(const std::string& file) {
    return file.substr(0, file.size() - 3);
}

struct HostileText {
    const char* what;
    std::string text;
};

// Message texts of the same kinds, and long ones.
const std::vector<HostileText>& Texts() {
    static const std::vector<HostileText> texts = {
        {"CSI", "red \x1b[31mRED\x1b[0m"},
        {"OSC 0", "\x1b]0;TITLE\x07title"},
        {"OSC 52",
         "\x1b]52;c;aGk=\x07"
         "clip"},
        {"a forged line", "one\n<2>2027-01-01T00:00:00.000Z core forged"},
        {"quotes and backslashes", R"(say "hi" \n \\)"},
        {"C1",
         "c1 \xc2\x9b"
         "2J \x9b"
         "2J"},
        {"overlong", "ov \xc0\xaf \xe0\x80\xaf"},
        {"surrogate", "sg \xed\xa0\x80"},
        {"truncated", "cut \xe2\x82"},
        {"DEL and CR", "del\x7f cr\r"},
        {"printable UTF-8", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
        {"20,000 bytes", std::string(19990, 'w') + "\x1b[2J\n\xc2\x9b"},
    };
    return texts;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

constexpr unsigned FirstIndex = 0x40;

// A talker under each hostile name (index 0x40 on), a hostile file that is no shared object, and a
// supervisor whose name and version are hostile too.
class HostileCore {
public:
    HostileCore() {
        for (size_t i = 0; i < Names().size(); ++i) {
            daemon.AddPlugin("talker", Names()[i].file);
            daemon.WriteFile(Stem(Names()[i].file) + ".conf",
                             "id=" + Hex(static_cast<unsigned>(FirstIndex + i) << 16) + "\n");
        }
        std::FILE* junk = std::fopen((daemon.PluginDir() + "/" + Garbage.file).c_str(), "w");
        std::fputs("not an object\n", junk);
        std::fclose(junk);
        Daemon::Options options;
        options.supervisor = true;
        daemon.Start(options);
        SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0,
                                                     "sup\x1b]0;X\x07\0"
                                                     "1.0\n<2>x\0"
                                                     "Background:false"s));
        started = daemon.WaitStarted(60s);
    }
    void Tell(size_t plugin, uint32_t type, const std::string& payload) {
        SendMessage(daemon.SupervisorFd(),
                    IpcPacket(type, TargetOfIndex(static_cast<unsigned>(FirstIndex + plugin)), payload));
    }
    ProgramResult Run(const std::string& tool, std::vector<std::string> args) {
        args.insert(args.begin(), {Tool(tool), "--dir", daemon.WorkDir()});
        return RunProgram(args, 60s);
    }
    Daemon daemon;
    bool started = false;
};

TEST(HostileText, CtlStatusShowsEveryNameEscapedOnItsOwnLine) {
    HostileCore core;
    ASSERT_TRUE(core.started);
    const ProgramResult text = core.Run("dvrcore-ctl", {"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(RawControlIn(text.out, true), "") << text.out;
    const std::vector<std::string> lines = Lines(text.out);
    // The core's line, the supervisor, the heading, a row a plugin, the failed file.
    EXPECT_EQ(lines.size(), 3 + Names().size() + 1) << text.out;
    EXPECT_TRUE(HasLine(text.out, R"(supervisor: sup\x1b]0;X\x07 1.0\x0a<2>x)")) << text.out;
    for (const HostileName& name : Names()) {
        const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.compare(0, 2, "0x") == 0 && EndsWith(line, "  " + name.shown);
        });
        EXPECT_TRUE(listed) << name.shown << " in\n" << text.out;
    }
    const std::string failed = "failed: " + Garbage.shown + ": ";
    const bool failedListed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.compare(0, failed.size(), failed) == 0 && line.find("/" + Garbage.shown) != std::string::npos;
    });
    EXPECT_TRUE(failedListed) << text.out;

    const ProgramResult json = core.Run("dvrcore-ctl", {"--json", "status"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    EXPECT_EQ(JsonChecker::Problem(Lines(json.out)[0]), "") << json.out;
    EXPECT_EQ(RawControlIn(json.out, true), "") << json.out;
    for (const HostileName& name : Names()) {
        EXPECT_NE(json.out.find("\"name\":\"" + NameOf(name.json) + "\",\"file\":\"" + name.json + "\""),
                  std::string::npos)
            << name.json << " in\n"
            << json.out;
    }
    EXPECT_NE(json.out.find("{\"file\":\"" + Garbage.json + "\",\"reason\":\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("name":"sup\u001b]0;X\u0007","version":"1.0\n<2>x")"), std::string::npos) << json.out;
}

TEST(HostileText, TopShowsEveryNameEscapedInItsColumn) {
    HostileCore core;
    ASSERT_TRUE(core.started);
    const ProgramResult text = core.Run("dvrcore-top", {"--once"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(RawControlIn(text.out, true), "") << text.out;
    // The core's figures, the heading and a row a plugin.
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 2 + Names().size()) << text.out;
    // The name column is cut and padded to 16 characters, then the ID: an escape is never cut.
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t id = lines[i].find(" 0x00");
        ASSERT_NE(id, std::string::npos) << lines[i];
        const std::string column = lines[i].substr(0, id);
        EXPECT_EQ(RawControlIn(column, false), "") << column;
        const size_t backslash = column.rfind('\\');
        if (backslash != std::string::npos && column[backslash + 1] == 'x') {
            EXPECT_LE(backslash + 4, column.find_last_not_of(' ') + 1) << column;
        }
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.compare(0, 28, R"(t\x1b]0;title    0x00400000 )") == 0;
    })) << text.out;

    const ProgramResult json = core.Run("dvrcore-top", {"--once", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    EXPECT_EQ(JsonChecker::Problem(Lines(json.out)[0]), "") << json.out;
    EXPECT_EQ(RawControlIn(json.out, true), "") << json.out;
    for (const HostileName& name : Names())
        EXPECT_NE(json.out.find("\"name\":\"" + NameOf(name.json) + "\",\"writes\":"), std::string::npos)
            << name.json << " in\n"
            << json.out;
}

TEST(HostileText, MonitorShowsEachRecordOfAHostilePluginOnOneEscapedLine) {
    HostileCore core;
    ASSERT_TRUE(core.started);
    const size_t records = Names().size() * Texts().size();
    ProgramResult text, json;
    const std::string count = std::to_string(records);
    std::thread textTool([&] { text = core.Run("dvrcore-monitor", {"--type", "log", "--count", count}); });
    std::thread jsonTool([&] { json = core.Run("dvrcore-monitor", {"--type", "log", "--count", count, "--json"}); });
    const bool watching = WaitUntil(
        [&] { return core.Run("dvrcore-top", {"--json"}).out.find("\"monitors\":2") != std::string::npos; }, 60s);
    if (watching) {
        for (size_t i = 0; i < Names().size(); ++i)
            for (const HostileText& t : Texts()) core.Tell(i, 50, t.text);
    }
    textTool.join();
    jsonTool.join();
    ASSERT_TRUE(watching);

    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(RawControlIn(text.out, true), "") << text.out;
    const std::vector<std::string> textLines = Lines(text.out);
    ASSERT_EQ(textLines.size(), records) << text.out;
    for (size_t i = 0; i < Names().size(); ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(FirstIndex + i) << 16);
        const std::string source = id + (" " + NameOf(Names()[i].shown)) + " kind=0x40 ";
        EXPECT_EQ(static_cast<size_t>(
                      std::count_if(textLines.begin(), textLines.end(),
                                    [&](const std::string& line) { return line.find(" log     " + source) == 12; })),
                  Texts().size())
            << source << " in\n"
            << text.out;
    }
    // A printable text is shown between quotes, a quote inside it escaped.
    EXPECT_NE(text.out.find(R"(len=15 "say \x22hi\x22 \\n \\\\")"
                            "\n"),
              std::string::npos)
        << text.out;

    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(RawControlIn(json.out, true), "") << json.out;
    const std::vector<std::string> jsonLines = Lines(json.out);
    ASSERT_EQ(jsonLines.size(), records) << json.out;
    for (const std::string& line : jsonLines) EXPECT_EQ(JsonChecker::Problem(line), "") << line;
    for (const HostileName& name : Names())
        EXPECT_EQ(CountOf(json.out, "\"name\":\"" + NameOf(name.json) + "\",\"kind\":64,"), Texts().size())
            << name.json;
}

// Copies of the `says` plugin under the hostile names, each logging every hostile text during Load,
// and the file that is no shared object.
class HostileFiles {
public:
    HostileFiles() {
        std::string say;
        for (const HostileText& t : Texts()) say += t.text + '\0';
        for (const HostileName& name : Names()) {
            daemon.AddPlugin("says", name.file);
            daemon.WriteFile(Stem(name.file) + ".say", say);
            paths.push_back(daemon.PluginDir() + "/" + name.file);
        }
        std::FILE* junk = std::fopen((daemon.PluginDir() + "/" + Garbage.file).c_str(), "w");
        std::fputs("not an object\n", junk);
        std::fclose(junk);
    }
    ProgramResult Inspect(std::vector<std::string> args) {
        args.insert(args.begin(), Tool("dvrcore-inspect"));
        return RunProgram(args, 120s, daemon.WorkDir());
    }
    Daemon daemon;  // only for its directories
    std::vector<std::string> paths;
};

TEST(HostileText, InspectShowsHostileFilesAndTheirMessagesEscaped) {
    HostileFiles files;
    std::vector<std::string> args = files.paths;
    const ProgramResult text = files.Inspect(args);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(RawControlIn(text.out, true), "") << text.out;
    for (const HostileName& name : Names())
        EXPECT_TRUE(HasLine(text.out, files.daemon.PluginDir() + "/" + name.shown)) << name.shown << " in\n"
                                                                                    << text.out;
    const struct {
        const char* what;
        std::string line;
    } shown[] = {
        {"CSI", R"(    log message, level 50: red \x1b[31mRED\x1b[0m)"},
        {"OSC 0", R"(    log message, level 50: \x1b]0;TITLE\x07title)"},
        {"OSC 52", R"(    log message, level 50: \x1b]52;c;aGk=\x07clip)"},
        {"a forged line", R"(    log message, level 50: one\x0a<2>2027-01-01T00:00:00.000Z core forged)"},
        {"quotes and backslashes", R"(    log message, level 50: say "hi" \\n \\\\)"},
        {"C1", R"(    log message, level 50: c1 \xc2\x9b2J \x9b2J)"},
        {"overlong", R"(    log message, level 50: ov \xc0\xaf \xe0\x80\xaf)"},
        {"surrogate", R"(    log message, level 50: sg \xed\xa0\x80)"},
        {"truncated", R"(    log message, level 50: cut \xe2\x82)"},
        {"DEL and CR", R"(    log message, level 50: del\x7f cr\x0d)"},
        {"printable UTF-8", "    log message, level 50: \xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
        {"20,000 bytes, cut to 1024", "    log message, level 50: " + std::string(1024, 'w')},
    };
    for (const auto& s : shown)
        EXPECT_EQ(CountOf(text.out, s.line + "\n"), Names().size()) << s.what << " in\n" << text.out;

    args.insert(args.begin(), "--json");
    const ProgramResult document = files.Inspect(args);
    EXPECT_EQ(document.status, 0) << document.err;
    ASSERT_EQ(Lines(document.out).size(), 1u) << document.out;
    EXPECT_EQ(JsonChecker::Problem(document.out), "") << document.out;
    EXPECT_EQ(RawControlIn(document.out, true), "") << document.out;
    for (const HostileName& name : Names())
        EXPECT_NE(document.out.find("\"file\":\"" + name.json + "\""), std::string::npos) << name.json;
    EXPECT_EQ(CountOf(document.out, R"("text":"sg \ufffd\ufffd\ufffd")"), Names().size()) << document.out;
    EXPECT_EQ(CountOf(document.out, R"("text":"c1 \u009b2J \ufffd2J")"), Names().size()) << document.out;

    // The directory form: every file shares the ID, so all but the first are refused, named
    // by the one that keeps it; the garbage goes to the failed list with the loader's text.
    const ProgramResult dir = files.Inspect({"--dir", files.daemon.PluginDir()});
    EXPECT_EQ(dir.status, 1) << dir.err;
    EXPECT_EQ(RawControlIn(dir.out, true), "") << dir.out;
    EXPECT_NE(dir.out.find("\nfailed list (plugins.xml):\n  " + Garbage.shown + ": "), std::string::npos) << dir.out;
    for (const HostileName& name : Names())
        EXPECT_NE(dir.out.find("  " + files.daemon.PluginDir() + "/" + name.shown + ": "), std::string::npos)
            << name.shown << " in\n"
            << dir.out;
    const ProgramResult dirJson = files.Inspect({"--json", "--dir", files.daemon.PluginDir()});
    EXPECT_EQ(dirJson.status, 1) << dirJson.err;
    ASSERT_EQ(Lines(dirJson.out).size(), 1u) << dirJson.out;
    EXPECT_EQ(JsonChecker::Problem(dirJson.out), "") << dirJson.out;
    EXPECT_EQ(RawControlIn(dirJson.out, true), "") << dirJson.out;
    EXPECT_NE(dirJson.out.find("\"failedPlugins\":{\"" + Garbage.json + "\":\""), std::string::npos) << dirJson.out;
}

TEST(HostileText, InspectShowsASymbolNameHoldingControlsEscaped) {
    // The mangled Load's namespace becomes an ESC and a raw C1 byte: the demangled name carries them.
    std::ifstream built(TestPluginPath("namespaced_load"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
    const std::string symbol = "_ZN2QQ4LoadEPvS0_";
    size_t patched = 0;
    for (size_t at = bytes.find(symbol); at != std::string::npos; at = bytes.find(symbol, at + 1), ++patched)
        bytes.replace(at + 4, 2, "\x1b\x9b");
    ASSERT_GT(patched, 0u);
    Daemon daemon;  // only for its directories
    const std::string path = daemon.PluginDir() + "/symbol.so";
    std::ofstream(path, std::ios::binary) << bytes;

    const ProgramResult text = RunProgram({Tool("dvrcore-inspect"), path}, 60s, daemon.WorkDir());
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(RawControlIn(text.out, true), "") << text.out;
    EXPECT_NE(text.out.find(R"x(the file has the C++ name "\x1b\x9b::Load(void*, void*)" (_ZN2\x1b\x9b4LoadEPvS0_))x"),
              std::string::npos)
        << text.out;
    const ProgramResult json = RunProgram({Tool("dvrcore-inspect"), "--json", path}, 60s, daemon.WorkDir());
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_EQ(JsonChecker::Problem(json.out), "") << json.out;
    EXPECT_EQ(RawControlIn(json.out, true), "") << json.out;
    EXPECT_NE(json.out.find(R"x(\"\u001b\ufffd::Load(void*, void*)\" (_ZN2\u001b\ufffd4LoadEPvS0_))x"),
              std::string::npos)
        << json.out;
}

}  // namespace
