#include "common/text_escape.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// How one piece of text is shown: its escaped form in shown[0..length), for the input bytes
// [0..taken).
struct ShownPiece {
    char shown[8];
    size_t length;
    size_t taken;
};

void EscapeByte(ShownPiece& piece, unsigned char byte) {
    char* at = piece.shown + piece.length;
    at[0] = '\\';
    at[1] = 'x';
    at[2] = HexDigits[byte >> 4];
    at[3] = HexDigits[byte & 0xF];
    piece.length += 4;
}

// The piece at the start of text[0..size), size > 0; quote set: a double quote is escaped too.
ShownPiece NextPiece(const unsigned char* text, size_t size, bool quote) {
    ShownPiece piece{{}, 0, 0};
    uint32_t point = 0;
    const size_t length = Utf8SequenceLength(text, size, &point);
    if (length == 0) {
        EscapeByte(piece, text[0]);
        piece.taken = 1;
        return piece;
    }
    piece.taken = length;
    if (IsControlPoint(point) || (quote && point == '"')) {
        for (size_t i = 0; i < length; ++i) EscapeByte(piece, text[i]);
    } else if (point == '\\') {
        piece.shown[0] = piece.shown[1] = '\\';
        piece.length = 2;
    } else {
        for (size_t i = 0; i < length; ++i) piece.shown[i] = static_cast<char>(text[i]);
        piece.length = length;
    }
    return piece;
}

// Bytes from at on that are shown as they are: printable ASCII but the backslash (and the quote).
size_t PlainRun(const unsigned char* bytes, size_t at, size_t size, bool quote) {
    size_t end = at;
    while (end < size && bytes[end] >= 0x20 && bytes[end] < 0x7F && bytes[end] != '\\' && !(quote && bytes[end] == '"'))
        ++end;
    return end - at;
}

void Append(std::string& out, std::string_view text, bool quote) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    out.reserve(out.size() + text.size());
    for (size_t at = 0; at < text.size();) {
        if (const size_t run = PlainRun(bytes, at, text.size(), quote)) {
            out.append(text.data() + at, run);
            at += run;
            continue;
        }
        const ShownPiece piece = NextPiece(bytes + at, text.size() - at, quote);
        out.append(piece.shown, piece.length);
        at += piece.taken;
    }
}

}  // namespace

size_t Utf8SequenceLength(const unsigned char* text, size_t size, uint32_t* point) {
    if (size == 0) return 0;
    const unsigned char lead = text[0];
    size_t length;
    uint32_t value;
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
        if (point) *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (length > size) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = text[i];
        if (i == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (point) *point = value;
    return length;
}

void AppendTerminalText(std::string& out, std::string_view text) {
    Append(out, text, false);
}

std::string TerminalText(std::string_view text) {
    std::string out;
    Append(out, text, false);
    return out;
}

std::string TerminalQuoted(std::string_view text) {
    std::string out = "\"";
    Append(out, text, true);
    out += '"';
    return out;
}

std::string TerminalColumn(std::string_view text, size_t width) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        const ShownPiece piece = NextPiece(bytes + at, text.size() - at, false);
        // A shown UTF-8 sequence takes one column, an escape one per character.
        const bool escaped = piece.shown[0] == '\\';
        const size_t takes = escaped ? piece.length : 1;
        if (columns + takes > width) break;
        out.append(piece.shown, piece.length);
        columns += takes;
        at += piece.taken;
    }
    out.append(width - columns, ' ');
    return out;
}

size_t EscapeTerminalText(std::string_view text, char* out, size_t room, size_t* consumed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t written = 0, at = 0;
    while (at < text.size()) {
        if (const size_t run = std::min(PlainRun(bytes, at, text.size(), false), room - written)) {
            std::memcpy(out + written, text.data() + at, run);
            written += run;
            at += run;
            continue;
        }
        const ShownPiece piece = NextPiece(bytes + at, text.size() - at, false);
        if (piece.length > room - written) break;
        for (size_t i = 0; i < piece.length; ++i) out[written + i] = piece.shown[i];
        written += piece.length;
        at += piece.taken;
    }
    if (consumed) *consumed = at;
    return written;
}
