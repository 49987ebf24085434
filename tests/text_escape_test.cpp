// The one rule for text shown on a terminal or a log line, and the one JSON string writer: what
// each makes of hostile bytes, that the shown text can be read back, and that every JSON string
// parses as valid UTF-8.
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json_writer.h"
#include "harness/strict_text.h"

namespace {

using namespace std::string_literals;

struct Case {
    const char* what;
    std::string input;
    std::string shown;  // under the terminal rule
    std::string json;   // as a JSON string
};

const Case Cases[] = {
    {"plain text", "talker", "talker", R"("talker")"},
    {"quote and backslash", R"(a"b\c)", R"(a"b\\c)", R"("a\"b\\c")"},
    {"line breaks and a tab", "a\nb\rc\td", R"(a\x0ab\x0dc\x09d)", R"("a\nb\rc\td")"},
    {"NUL", "a\0b"s, R"(a\x00b)", R"("a\u0000b")"},
    {"CSI", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)", R"("\u001b[31mred\u001b[0m")"},
    {"OSC 0, the title", "\x1b]0;TITLE\x07", R"(\x1b]0;TITLE\x07)", R"("\u001b]0;TITLE\u0007")"},
    {"OSC 52, the clipboard", "\x1b]52;c;aGk=\x1b\\", R"(\x1b]52;c;aGk=\x1b\\)", R"("\u001b]52;c;aGk=\u001b\\")"},
    {"DEL", "a\x7f", R"(a\x7f)", R"("a\u007f")"},
    {"C1 in UTF-8, first and last", "\xc2\x80\xc2\x9f", R"(\xc2\x80\xc2\x9f)", R"("\u0080\u009f")"},
    {"C1 CSI in UTF-8",
     "\xc2\x9b"
     "2J",
     R"(\xc2\x9b2J)", R"("\u009b2J")"},
    {"C1 as a raw byte",
     "\x9b"
     "2J",
     R"(\x9b2J)", R"("\ufffd2J")"},
    {"no-break space is printable", "a\xc2\xa0z", "a\xc2\xa0z", "\"a\xc2\xa0z\""},
    {"overlong slash, two bytes", "\xc0\xaf", R"(\xc0\xaf)", R"("\ufffd\ufffd")"},
    {"overlong, C1 lead", "\xc1\xbf", R"(\xc1\xbf)", R"("\ufffd\ufffd")"},
    {"overlong, three bytes", "\xe0\x80\xaf", R"(\xe0\x80\xaf)", R"("\ufffd\ufffd\ufffd")"},
    {"overlong, four bytes", "\xf0\x82\x82\xac", R"(\xf0\x82\x82\xac)", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"high surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\ufffd\ufffd\ufffd")"},
    {"low surrogate", "\xed\xbf\xbf", R"(\xed\xbf\xbf)", R"("\ufffd\ufffd\ufffd")"},
    {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"lead above F4", "\xf5\x80\x80\x80", R"(\xf5\x80\x80\x80)", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"lead FF", "\xff", R"(\xff)", R"("\ufffd")"},
    {"truncated at the end", "a\xe2\x82", R"(a\xe2\x82)", R"("a\ufffd\ufffd")"},
    {"truncated before text", "\xe2\x82z", R"(\xe2\x82z)", R"("\ufffd\ufffdz")"},
    {"truncated four-byte", "\xf0\x9f\x98", R"(\xf0\x9f\x98)", R"("\ufffd\ufffd\ufffd")"},
    {"stray continuation", "\x80", R"(\x80)", R"("\ufffd")"},
    {"printable UTF-8 stays", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
     "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
};

// What a reader recovers from shown text: \\ and \xNN undone; false for any other backslash.
bool ReadBack(const std::string& shown, std::string* bytes) {
    bytes->clear();
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            *bytes += shown[i];
        } else if (shown.compare(i, 2, "\\\\") == 0) {
            *bytes += '\\';
            ++i;
        } else if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() + 0 &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
            *bytes += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

TEST(TextEscape, EachKindOfHostileByteIsShownAsItsEscapeAndPrintableTextStays) {
    for (const Case& c : Cases) {
        EXPECT_EQ(TerminalText(c.input), c.shown) << c.what;
        std::string appended = "> ";
        AppendTerminalText(appended, c.input);
        EXPECT_EQ(appended, "> " + c.shown) << c.what;
    }
}

TEST(TextEscape, JsonStringsEscapeControlsAndReplaceWhatIsNoUtf8) {
    for (const Case& c : Cases) {
        EXPECT_EQ(JsonString(c.input), c.json) << c.what;
        EXPECT_EQ(JsonChecker::Problem(JsonString(c.input)), "") << c.what;
        EXPECT_EQ(RawControlIn(JsonString(c.input), false), "") << c.what;
    }
}

TEST(TextEscape, ShownTextHoldsNoControlAndReadsBackToTheSameBytes) {
    // Bytes drawn mostly from the troublesome ones, so that lead, continuation and control bytes
    // meet in every order.
    const unsigned char alphabet[] = {0x00, 0x07, 0x0a, 0x0d, 0x1b, 0x20, 0x22, 0x41, 0x5c, 0x78, 0x7f,
                                      0x80, 0x8f, 0x9b, 0x9f, 0xa0, 0xaf, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3,
                                      0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::mt19937 random(21);
    for (int round = 0; round < 20000; ++round) {
        std::string input(random() % 24, '\0');
        for (char& c : input) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        const std::string shown = TerminalText(input);
        ASSERT_EQ(RawControlIn(shown, false), "") << testing::PrintToString(input);
        std::string back;
        ASSERT_TRUE(ReadBack(shown, &back)) << shown;
        ASSERT_EQ(back, input) << shown;
        const std::string json = JsonString(input);
        ASSERT_EQ(JsonChecker::Problem(json), "") << json;
        ASSERT_EQ(RawControlIn(json, false), "") << json;
    }
}

TEST(TextEscape, QuotedTextShowsAQuoteInsideAsItsEscape) {
    EXPECT_EQ(TerminalQuoted("say \"hi\"\n"), R"("say \x22hi\x22\x0a")");
    EXPECT_EQ(TerminalQuoted(""), R"("")");
}

TEST(TextEscape, AColumnIsCutBetweenEscapesAndSequencesAndPadded) {
    const struct {
        std::string input;
        size_t width;
        std::string column;
    } cases[] = {
        {"talker", 8, "talker  "},
        {"archiverwithlongname", 16, "archiverwithlong"},
        {"ab\x1b"
         "cd",
         4, "ab  "},  // the escape does not fit whole
        {"ab\x1b"
         "cd",
         6, R"(ab\x1b)"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // a sequence is one column
        {"\xc2\x9b", 7, "       "},                           // a C1 control shows as eight characters
        {"a\\b", 3, R"(a\\)"},
        {"", 3, "   "},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalColumn(c.input, c.width), c.column) << c.input << " " << c.width;
}

TEST(TextEscape, AFixedBufferTakesWholeEscapesAndSequencesOnly) {
    const struct {
        std::string input;
        size_t room;
        std::string written;
        size_t consumed;
    } cases[] = {
        {"ab\x1b", 5, "ab", 2},   {"ab\x1b", 6, R"(ab\x1b)", 3},
        {"a\xc3\xa9", 2, "a", 1}, {"a\xc3\xa9", 3, "a\xc3\xa9", 3},
        {"\\", 1, "", 0},         {"\\", 2, R"(\\)", 1},
        {"abc", 0, "", 0},
    };
    for (const auto& c : cases) {
        char buffer[16];
        size_t consumed = 99;
        const size_t written = EscapeTerminalText(c.input, buffer, c.room, &consumed);
        EXPECT_EQ(std::string(buffer, written), c.written) << c.input << " in " << c.room;
        EXPECT_EQ(consumed, c.consumed) << c.input << " in " << c.room;
    }
}

TEST(JsonWriterTest, PlacesCommasBetweenMembersAndElementsAtEveryDepth) {
    JsonWriter json;
    json.BeginObject().Member("name", "a\x1b").Key("list").BeginArray().Number(-1).Unsigned(2).Bool(true).Null();
    json.BeginObject().EndObject().BeginArray().EndArray().EndArray().MemberNumber("n", 3).EndObject();
    EXPECT_EQ(json.Text(), R"({"name":"a\u001b","list":[-1,2,true,null,{},[]],"n":3})");
    EXPECT_EQ(JsonChecker::Problem(json.Text()), "");
}

TEST(StrictTextChecks, RefuseWhatTheToolsMustNeverPrint) {
    // The checks themselves, so that a test that relies on them cannot pass by their fault.
    for (const std::string& bad : {"\x1b"s, "\xc2\x9b"s, "\x9b"s, "\xc0\xaf"s, "\xed\xa0\x80"s, "\xe2\x82"s, "\x7f"s,
                                   "\r"s, "a\0"s, "\xf4\x90\x80\x80"s})
        EXPECT_NE(RawControlIn(bad, true), "") << testing::PrintToString(bad);
    EXPECT_EQ(RawControlIn("a\nb\xc3\xa9", true), "");
    EXPECT_NE(RawControlIn("a\nb", false), "");
    for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"\x01\"", "\"\\x41\"", "\"\\ud800\"",
                            "\"\\udc00x\"", "\"\xc0\xaf\"", "01", "1.", "nul", "{} {}", "\"abc"})
        EXPECT_NE(JsonChecker::Problem(bad), "") << bad;
    for (const char* good :
         {"{}", "[]", "0", "-1.5e+3", "\"\\ud83d\\ude00\"", R"({"a":[1,{"b":null}],"c":"\/"})", " [true , false] "})
        EXPECT_EQ(JsonChecker::Problem(good), "") << good;
}

}  // namespace
