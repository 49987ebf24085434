// Opt-in standard-error log lines for service managers: priority prefix, full date and time, the
// plugin's full name; without the variable, standard error carries none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/daemon.h"
#include "harness/probe_sequence.h"
#include "harness/strict_text.h"

namespace {

void StartWithMessages(Daemon& daemon, const std::vector<std::string>& env) {
    daemon.AddPlugin("logger", "ArchiverWithLongName.so");
    daemon.WriteFile("ArchiverWithLongName.conf",
                     "id 0x20000\n"
                     "log 0 level zero\n"
                     "log 24 level twenty-four\n"
                     "log 25 level twenty-five\n"
                     "log 49 level forty-nine\n"
                     "log 50 level fifty\n"
                     "log 99 level ninety-nine\n"
                     "log 100 level one hundred\n"
                     "log 101 level one hundred and one\n"
                     "log -1 level minus one\n");
    Daemon::Options options;
    options.terminal = false;
    options.env = env;
    daemon.Start(options);
    ASSERT_TRUE(WaitForProbeLog(daemon, "ArchiverWithLongName", "done", std::chrono::seconds(30)));
}

TEST(OperatorLog, EveryPassingMessageGoesToStandardErrorWithItsPriority) {
    Daemon daemon;
    StartWithMessages(daemon, {"DVRCORE_LOG_STDERR=1"});
    ASSERT_TRUE(daemon.WaitForErrors("level minus one\n"));
    const struct {
        const char* priority;
        const char* text;
    } cases[] = {
        {"<7>", "level zero"},        {"<7>", "level twenty-four"},
        {"<6>", "level twenty-five"}, {"<6>", "level forty-nine"},
        {"<4>", "level fifty"},       {"<4>", "level ninety-nine"},
        {"<2>", "level one hundred"}, {"<2>", "level one hundred and one"},
        {"<7>", "level minus one"},
    };
    const std::string errors = daemon.Errors();
    for (const auto& c : cases) {
        const std::regex line(std::string("(^|\n)") + c.priority +
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                              "archiverwithlongname " +
                              c.text + "\n");
        EXPECT_TRUE(std::regex_search(errors, line)) << c.text << " in:\n" << errors;
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    // The core's own messages come under its name.
    EXPECT_TRUE(std::regex_search(daemon.Errors(), std::regex("\n<[2467]>[-0-9T:.]+Z core ")));
}

TEST(OperatorLog, StandardErrorStaysQuietWithoutTheVariable) {
    for (const char* env : {"", "DVRCORE_LOG_STDERR=", "DVRCORE_LOG_STDERR=0"}) {
        Daemon daemon;
        std::vector<std::string> entries;
        if (*env) entries.push_back(env);
        StartWithMessages(daemon, entries);
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(), 0);
        EXPECT_EQ(daemon.Errors().find("level fifty"), std::string::npos) << env << ":\n" << daemon.Errors();
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::regex LinePrefix("<[0-9]>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");

// The text of each line that source (its name as shown) logged, in order.
std::vector<std::string> TextsOf(const std::string& errors, const std::string& source) {
    std::vector<std::string> texts;
    for (const std::string& line : Lines(errors)) {
        std::smatch prefix;
        if (!std::regex_search(line, prefix, LinePrefix, std::regex_constants::match_continuous)) continue;
        const std::string rest = line.substr(prefix.length());
        if (rest.compare(0, source.size() + 1, source + " ") == 0) texts.push_back(rest.substr(source.size() + 1));
    }
    return texts;
}

// A copy of the `says` plugin: it logs each of messages at level 50 during Load (see
// tests/plugins/says.cpp for conf).
struct Saying {
    std::string file;
    std::string conf;
    std::vector<std::string> messages;
};

void StartSaying(Daemon& daemon, const std::vector<Saying>& plugins) {
    for (const Saying& plugin : plugins) {
        const std::string stem = plugin.file.substr(0, plugin.file.size() - 3);
        std::string say;
        for (const std::string& message : plugin.messages) say += message + '\0';
        daemon.AddPlugin("says", plugin.file);
        daemon.WriteFile(stem + ".say", say);
        daemon.WriteFile(stem + ".conf", plugin.conf);
    }
    Daemon::Options options;
    options.terminal = false;
    options.env = {"DVRCORE_LOG_STDERR=1"};
    daemon.Start(options);
}

TEST(OperatorLog, HostileNamesAndTextsAreEscapedAndEveryMessageIsOneLine) {
    const struct {
        const char* file;
        const char* shown;  // the name as the line shows it
    } names[] = {
        {"T\x1b]0;TITLE\x07\x1b[31mred.so", R"(t\x1b]0;title\x07\x1b[31mred)"},
        {"clip\x1b]52;c;aGk=\x07.so", R"(clip\x1b]52;c;agk=\x07)"},
        {"nl\n<2>2027-01-01T00:00:00.000Z core forged.so", R"(nl\x0a<2>2027-01-01t00:00:00.000z core forged)"},
        {"c1\xc2\x9b"
         "2J\x9b.so",
         R"(c1\xc2\x9b2j\x9b)"},
        {"sg\xed\xa0\x80\xc0\xaf.so", R"(sg\xed\xa0\x80\xc0\xaf)"},
        {"q\"b\\s.so", R"(q"b\\s)"},
    };
    const struct {
        std::string text;
        std::string shown;
    } texts[] = {
        {"red \x1b[31mRED\x1b[0m", R"(red \x1b[31mRED\x1b[0m)"},
        {"\x1b]0;TITLE\x07title", R"(\x1b]0;TITLE\x07title)"},
        {"\x1b]52;c;aGk=\x07"
         "clip",
         R"(\x1b]52;c;aGk=\x07clip)"},
        {"one\n<2>2027-01-01T00:00:00.000Z core forged", R"(one\x0a<2>2027-01-01T00:00:00.000Z core forged)"},
        {"one\r<2>2027-01-01T00:00:00.000Z core forged", R"(one\x0d<2>2027-01-01T00:00:00.000Z core forged)"},
        {R"(say "hi" \n)", R"(say "hi" \\n)"},
        {"c1 \xc2\x9b"
         "2J \x9b"
         "2J \xc2\x85",
         R"(c1 \xc2\x9b2J \x9b2J \xc2\x85)"},
        {"ov \xc0\xaf \xe0\x80\xaf sg \xed\xa0\x80 cut \xe2\x82",
         R"(ov \xc0\xaf \xe0\x80\xaf sg \xed\xa0\x80 cut \xe2\x82)"},
        {"del\x7f tab\t", R"(del\x7f tab\x09)"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
        {std::string(20000, 'w'), std::string(20000, 'w')},
        {std::string(5000, '\x1b'),
         [] {
             std::string shown;
             for (int i = 0; i < 5000; ++i) shown += "\\x1b";
             return shown;
         }()},
    };
    std::vector<std::string> messages;
    for (const auto& t : texts) messages.push_back(t.text);
    std::vector<Saying> plugins;
    for (size_t i = 0; i < std::size(names); ++i)
        plugins.push_back({names[i].file, "id=" + std::to_string((0x50 + i) << 16) + "\n", messages});
    Daemon daemon;
    StartSaying(daemon, plugins);
    ASSERT_TRUE(daemon.WaitForErrors("successfully started core version", std::chrono::seconds(60))) << daemon.Errors();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);

    const std::string errors = daemon.Errors();
    ASSERT_EQ(RawControlIn(errors, true), "");
    for (const std::string& line : Lines(errors)) {
        EXPECT_TRUE(std::regex_search(line, LinePrefix, std::regex_constants::match_continuous)) << line;
        EXPECT_NE(line.compare(0, 14, "<2>2027-01-01T"), 0) << "a forged line: " << line;
    }
    for (const auto& name : names) {
        const std::vector<std::string> said = TextsOf(errors, name.shown);
        ASSERT_EQ(said.size(), std::size(texts)) << name.shown << " in\n" << errors;
        for (size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i], texts[i].shown) << name.shown << " text " << i;
    }
    // The core's own lines about the files show the names under the same rule.
    EXPECT_NE(errors.find(R"( core Core: Loaded plugin: nl\x0a<2>2027-01-01T00:00:00.000Z core forged.so)"
                          "\n"),
              std::string::npos)
        << errors;
}

TEST(OperatorLog, ATextTooLongForALineIsCutThereWithAMarker) {
    // 40,000 escapes are 160,000 bytes shown: far past the 32 KiB a line may hold.
    Daemon daemon;
    StartSaying(daemon, {{"long.so", "", {std::string(40000, '\x01'), std::string(100000, 'x'), "after"}}});
    ASSERT_TRUE(daemon.WaitForErrors(" long after\n", std::chrono::seconds(60))) << daemon.Errors();
    const std::vector<std::string> said = TextsOf(daemon.Errors(), "long");
    ASSERT_EQ(said.size(), 3u);
    // What is shown, then how much of the message is not: together, the whole message.
    const auto cutAt = [](const std::string& text, size_t* more) {
        const size_t marker = text.rfind(" [cut: ");
        if (marker == std::string::npos || text.compare(text.size() - 12, 12, " more bytes]") != 0) return marker;
        *more = std::stoul(text.substr(marker + 7));
        return marker;
    };
    size_t more = 0;
    const size_t escapes = cutAt(said[0], &more);
    ASSERT_NE(escapes, std::string::npos) << said[0].substr(said[0].size() - 100);
    std::string shown;
    for (size_t i = 0; i < escapes / 4; ++i) shown += "\\x01";
    EXPECT_EQ(said[0].substr(0, escapes), shown);
    EXPECT_EQ(escapes / 4 + more, 40000u);
    const size_t plain = cutAt(said[1], &more);
    ASSERT_NE(plain, std::string::npos) << said[1].substr(said[1].size() - 100);
    EXPECT_EQ(said[1].substr(0, plain), std::string(plain, 'x'));
    EXPECT_EQ(plain + more, 100000u);
    for (const std::string& line : Lines(daemon.Errors())) EXPECT_LE(line.size() + 1, 32768u);
    EXPECT_EQ(said[2], "after");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(OperatorLog, LongMessagesOfPluginsLoggingAtOnceNeverInterleave) {
    // Two plugins, two threads each, every thread with 50 messages of 20,000 bytes: a line written
    // in pieces would, among these 200, be cut by a piece of another.
    Daemon daemon;
    StartSaying(daemon, {{"alpha.so", "id=0x510000\nthreads=2\ncount=50\n", {std::string(20000, 'a')}},
                         {"beta.so", "id=0x520000\nthreads=2\ncount=50\n", {std::string(20000, 'b')}}});
    ASSERT_TRUE(WaitForProbeLog(daemon, "alpha", "said", std::chrono::seconds(120)));
    ASSERT_TRUE(WaitForProbeLog(daemon, "beta", "said", std::chrono::seconds(120)));
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::string errors = daemon.Errors();
    for (const char* name : {"alpha", "beta"}) {
        const std::vector<std::string> said = TextsOf(errors, name);
        // Its Load's message and the threads' 100.
        ASSERT_EQ(said.size(), 101u) << name;
        for (const std::string& text : said) ASSERT_EQ(text, std::string(20000, name[0])) << name;
    }
    for (const std::string& line : Lines(errors))
        EXPECT_TRUE(std::regex_search(line, LinePrefix, std::regex_constants::match_continuous)) << line.substr(0, 80);
}

}  // namespace
