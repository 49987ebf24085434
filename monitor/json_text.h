// Text for the operator's tools: JSON strings that any parser takes, whatever bytes a plugin's
// file name or message holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Length of the valid UTF-8 sequence at text[0..size), or 0.
inline size_t Utf8SequenceLength(const unsigned char* text, size_t size) {
    const unsigned char lead = text[0];
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > size) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80) return 0;
    return length;
}

// Appends text as a quoted JSON string; bytes that are not UTF-8 are taken as Latin-1.
inline void AppendJsonString(std::string& out, const char* text, size_t size) {
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (const size_t length = Utf8SequenceLength(bytes + i, size - i)) {
            out.append(text + i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        }
    }
    out.push_back('"');
}

inline void AppendJsonString(std::string& out, const std::string& text) {
    AppendJsonString(out, text.data(), text.size());
}

inline std::string JsonString(const std::string& text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}
