// Checks of what the tools print, written apart from the code that prints it: a strict UTF-8
// decoder, a search for anything a terminal would act on, and a JSON grammar checker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Decodes the sequence at text[at]: its code point in *point and its length, or 0 when the bytes
// there are no valid UTF-8 (a stray continuation, an overlong form, a surrogate, a point above
// U+10FFFF, a sequence cut short).
inline size_t DecodeUtf8(std::string_view text, size_t at, uint32_t* point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80 ? 1 : lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    uint32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *point = value;
    return length;
}

// Empty when text is valid UTF-8 and holds no C0 control (but a newline, when allowed), no DEL
// and no C1 control; else what is there and where.
inline std::string RawControlIn(std::string_view text, bool newlines) {
    for (size_t at = 0; at < text.size();) {
        uint32_t point = 0;
        const size_t length = DecodeUtf8(text, at, &point);
        char where[96];
        if (length == 0) {
            std::snprintf(where, sizeof where, "byte 0x%02x at %zu is no UTF-8", static_cast<unsigned char>(text[at]),
                          at);
            return where;
        }
        if ((point < 0x20 && !(newlines && point == '\n')) || (point >= 0x7F && point <= 0x9F)) {
            std::snprintf(where, sizeof where, "control U+%04X at %zu", point, at);
            return where;
        }
        at += length;
    }
    return std::string();
}

// Empty when text is exactly one JSON value (RFC 8259), valid UTF-8, with no escaped lone
// surrogate; else the first fault and where.
class JsonChecker {
public:
    static std::string Problem(std::string_view text) {
        JsonChecker checker(text);
        checker.Space();
        if (!checker.Value()) return checker.fault_;
        checker.Space();
        if (checker.at_ != text.size()) checker.Fail("text after the value");
        return checker.fault_;
    }

private:
    explicit JsonChecker(std::string_view text) : text_(text) {}

    bool Fail(const char* what) {
        if (fault_.empty()) fault_ = std::string(what) + " at " + std::to_string(at_);
        return false;
    }
    bool More() const { return at_ < text_.size(); }
    char Peek() const { return More() ? text_[at_] : '\0'; }
    void Space() {
        while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
    }
    bool Literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return Fail("bad literal");
        at_ += word.size();
        return true;
    }
    bool Value() {
        if (++depth_ > 200) return Fail("nested too deep");
        bool ok;
        switch (Peek()) {
            case '{':
                ok = Container('}', true);
                break;
            case '[':
                ok = Container(']', false);
                break;
            case '"':
                ok = String();
                break;
            case 't':
                ok = Literal("true");
                break;
            case 'f':
                ok = Literal("false");
                break;
            case 'n':
                ok = Literal("null");
                break;
            default:
                ok = Number();
        }
        --depth_;
        return ok;
    }
    bool Container(char close, bool object) {
        ++at_;
        Space();
        if (Peek() == close) {
            ++at_;
            return true;
        }
        for (;;) {
            Space();
            if (object) {
                if (Peek() != '"') return Fail("member name expected");
                if (!String()) return false;
                Space();
                if (Peek() != ':') return Fail("colon expected");
                ++at_;
                Space();
            }
            if (!Value()) return false;
            Space();
            if (Peek() == ',') {
                ++at_;
                continue;
            }
            if (Peek() == close) {
                ++at_;
                return true;
            }
            return Fail("comma or end expected");
        }
    }
    bool Hex4(uint32_t* value) {
        *value = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = Peek();
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return Fail("bad \\u escape");
            *value = *value << 4 | static_cast<uint32_t>(digit);
        }
        return true;
    }
    bool String() {
        ++at_;
        while (More()) {
            const unsigned char c = static_cast<unsigned char>(Peek());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return Fail("raw control in a string");
            if (c == '\\') {
                ++at_;
                const char e = Peek();
                if (e == 'u') {
                    ++at_;
                    uint32_t unit = 0;
                    if (!Hex4(&unit)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("lone low surrogate");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        uint32_t low = 0;
                        if (text_.substr(at_, 2) != "\\u") return Fail("lone high surrogate");
                        at_ += 2;
                        if (!Hex4(&low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
                    }
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || !More())
                    return Fail("bad escape");
                ++at_;
                continue;
            }
            uint32_t point = 0;
            const size_t length = DecodeUtf8(text_, at_, &point);
            if (length == 0) return Fail("no UTF-8 in a string");
            at_ += length;
        }
        return Fail("string not closed");
    }
    bool Digits() {
        const size_t from = at_;
        while (Peek() >= '0' && Peek() <= '9') ++at_;
        return at_ > from;
    }
    bool Number() {
        if (Peek() == '-') ++at_;
        if (Peek() == '0') {
            ++at_;
        } else if (!Digits()) {
            return Fail("value expected");
        }
        if (Peek() == '.') {
            ++at_;
            if (!Digits()) return Fail("digits expected after the point");
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') ++at_;
            if (!Digits()) return Fail("exponent expected");
        }
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    int depth_ = 0;
    std::string fault_;
};
