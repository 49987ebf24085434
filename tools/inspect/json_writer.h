// A small streaming JSON writer: objects, arrays, strings, numbers and booleans, with commas
// placed as values follow each other. Text that is not valid UTF-8 is written with U+FFFD in place
// of each bad byte, so the output always parses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class JsonWriter {
public:
    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }

    JsonWriter& Key(const std::string& key) {
        Separate();
        Quote(key);
        out_ += ':';
        afterKey_ = true;
        return *this;
    }
    JsonWriter& String(const std::string& text) {
        Separate();
        Quote(text);
        return *this;
    }
    JsonWriter& Number(int64_t value) { return Raw(std::to_string(value)); }
    JsonWriter& Unsigned(uint64_t value) { return Raw(std::to_string(value)); }
    JsonWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }
    JsonWriter& Null() { return Raw("null"); }

    // Shorthands for one member.
    JsonWriter& Member(const std::string& key, const std::string& text) { return Key(key).String(text); }
    JsonWriter& Member(const std::string& key, const char* text) { return Key(key).String(text); }
    JsonWriter& Member(const std::string& key, bool value) { return Key(key).Bool(value); }
    JsonWriter& MemberNumber(const std::string& key, int64_t value) { return Key(key).Number(value); }

    const std::string& Text() const { return out_; }

private:
    JsonWriter& Open(char bracket) {
        Separate();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    JsonWriter& Close(char bracket) {
        out_ += bracket;
        if (!first_.empty()) first_.pop_back();
        return *this;
    }
    JsonWriter& Raw(const std::string& text) {
        Separate();
        out_ += text;
        return *this;
    }
    void Separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    // Length of the valid UTF-8 sequence at text[at], or 0.
    static size_t Utf8Length(const std::string& text, size_t at) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        size_t length;
        uint32_t point;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            point = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            point = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return 0;
        }
        if (at + length > text.size()) return 0;
        for (size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xc0) != 0x80) return 0;
            point = (point << 6) | (byte(at + i) & 0x3f);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
        return length;
    }
    void Quote(const std::string& text) {
        out_ += '"';
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c == '\n') {
                out_ += "\\n";
            } else if (c == '\t') {
                out_ += "\\t";
            } else if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out_ += escaped;
            } else if (c < 0x80) {
                out_ += static_cast<char>(c);
            } else {
                const size_t length = Utf8Length(text, i);
                if (length == 0) {
                    out_ += "\\ufffd";
                    ++i;
                    continue;
                }
                out_.append(text, i, length);
                i += length;
                continue;
            }
            ++i;
        }
        out_ += '"';
    }

    std::string out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};
