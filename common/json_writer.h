// JSON for the tools' --json output and the control socket's answers: one way to write strings,
// and a small streaming writer that places the commas.
//
// A string is written between double quotes with:
//   - " and \ escaped with a backslash; \n, \r and \t as such;
//   - every other C0 control, DEL and every C1 control (U+0080-U+009F) as \u00NN, so that not even
//     a terminal showing the JSON meets a control;
//   - valid UTF-8 (strict, as in common/text_escape.h) as it is;
//   - each byte that does not begin a valid UTF-8 sequence (a stray continuation byte, an overlong
//     form, a surrogate, a lead above F4, a sequence cut short) as \ufffd, U+REPLACEMENT CHARACTER.
// So every document parses, and is valid UTF-8, whatever bytes its strings were given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends text as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);
// text as a quoted JSON string.
std::string JsonString(std::string_view text);

class JsonWriter {
public:
    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }

    JsonWriter& Key(std::string_view key) {
        Separate();
        AppendJsonString(out_, key);
        out_ += ':';
        afterKey_ = true;
        return *this;
    }
    JsonWriter& String(std::string_view text) {
        Separate();
        AppendJsonString(out_, text);
        return *this;
    }
    JsonWriter& Number(int64_t value) { return Raw(std::to_string(value)); }
    JsonWriter& Unsigned(uint64_t value) { return Raw(std::to_string(value)); }
    JsonWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }
    JsonWriter& Null() { return Raw("null"); }
    // A number the caller wrote in decimal (a fixed-point figure, say), put as it is.
    JsonWriter& Digits(std::string_view digits) {
        Separate();
        out_ += digits;
        return *this;
    }

    // Shorthands for one member.
    JsonWriter& Member(std::string_view key, std::string_view text) { return Key(key).String(text); }
    JsonWriter& Member(std::string_view key, const std::string& text) { return Key(key).String(text); }
    JsonWriter& Member(std::string_view key, const char* text) { return Key(key).String(text); }
    JsonWriter& Member(std::string_view key, bool value) { return Key(key).Bool(value); }
    JsonWriter& MemberNumber(std::string_view key, int64_t value) { return Key(key).Number(value); }

    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }
    // Appends the document to out and starts a new one, keeping the buffer.
    void MoveTo(std::string& out) {
        out += out_;
        out_.clear();
        first_.clear();
        afterKey_ = false;
    }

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

    std::string out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};
