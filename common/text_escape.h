// Text bound for a terminal or a log line, made safe to show whatever bytes it arrived with:
// plugin names and file names, symbol names, the dynamic loader's error texts, message texts.
//
// The rule, the same everywhere:
//   - printable UTF-8 stays as it is;
//   - each byte of a C0 control (0x00-0x1F), of DEL (0x7F), of a C1 control (U+0080-U+009F,
//     written C2 80 to C2 9F) and each byte that does not begin a valid UTF-8 sequence is shown as
//     \xNN, two lower-case hex digits;
//   - a backslash is shown as \\.
// Valid UTF-8 is strict: no overlong forms, no surrogates (U+D800-U+DFFF), nothing above U+10FFFF,
// no sequence cut short. Since only \\ and \xNN begin with a backslash, the bytes can always be
// read back from what is shown, and no shown text holds a control or a line break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length (1 to 4) of the valid UTF-8 sequence at the start of text[0..size), or 0 when there is
// none (size 0 included); *point gets the code point it encodes.
size_t Utf8SequenceLength(const unsigned char* text, size_t size, uint32_t* point = nullptr);

// True for code points a terminal acts on rather than shows: C0, DEL and C1.
constexpr bool IsControlPoint(uint32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Appends text under the rule.
void AppendTerminalText(std::string& out, std::string_view text);
// text under the rule.
std::string TerminalText(std::string_view text);
// text under the rule between double quotes, with a quote inside shown as \x22.
std::string TerminalQuoted(std::string_view text);
// text under the rule in a column of width characters: cut to fit (never inside an escape or a
// UTF-8 sequence), padded on the right with blanks.
std::string TerminalColumn(std::string_view text, size_t width);

// For a caller with a fixed buffer and no allocation: writes as much of text under the rule into
// out[0..room) as fits whole (an escape or a UTF-8 sequence is never cut). Returns the bytes
// written; *consumed gets how many bytes of text they show.
size_t EscapeTerminalText(std::string_view text, char* out, size_t room, size_t* consumed);
