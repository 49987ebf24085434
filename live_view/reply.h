// The one way an answer of the control socket is written, whatever form the client asked for:
// the answer states its maps, lists and fields once, each field with its JSON key and how it
// shows in the text form, and a renderer makes text or JSON of them. JSON goes through
// common/json_writer.h and text through common/text_escape.h, so every answer shares one UTF-8
// policy per form.
//
// The text form is what a terminal shows: a field appears as its `before` text and its value
// (strings made safe to show), or not at all (Hidden); Text() adds words only the text form has.
// In a table, a row's cells are laid out in the table's columns, in the columns' order, whatever
// order the JSON members take. The JSON form ignores Text(), Cell() and every text layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"

enum class TextStyle : uint8_t {
    Escaped,  // made safe to show, padded to the width
    Cut,      // the same, cut to the width if longer
    Quoted,   // made safe to show between double quotes
    Hex,      // a number in lower-case hexadecimal digits
};

// How a field shows in the text form.
struct Shown {
    const char* before = nullptr;  // null: not shown
    int width = 0;                 // above 0: right-aligned in width; below 0: left-aligned
    TextStyle style = TextStyle::Escaped;
    int column = -1;  // in a table row: the column it fills
};

constexpr Shown Hidden{};
constexpr Shown Inline(const char* before, int width = 0, TextStyle style = TextStyle::Escaped) {
    return Shown{before, width, style, -1};
}
constexpr Shown InColumn(int column) {
    return Shown{"", 0, TextStyle::Escaped, column};
}

// A text table: one heading line, then one line per row.
struct ReplyColumn {
    const char* heading;
    int width;               // as Shown::width
    const char* before;      // between it and the column to its left
    bool cut = false;        // values longer than the width are cut
};

// A number already written in decimal: unquoted in JSON, as it is in text.
struct Decimal {
    std::string_view digits;
};

class Reply {
public:
    virtual ~Reply() = default;

    // A map: a JSON object (a member of the enclosing map when key is given); no text of its own.
    virtual Reply& Map(std::string_view key = {}) = 0;
    // A list: a JSON array.
    virtual Reply& List(std::string_view key) = 0;
    // A list of rows shown as a table under its heading line; each row is a Row() ... End().
    virtual Reply& Table(std::string_view key, const std::vector<ReplyColumn>& columns) = 0;
    virtual Reply& Row() = 0;
    // Ends the innermost map, list, table or row.
    virtual Reply& End() = 0;

    virtual Reply& Field(std::string_view key, std::string_view value, const Shown& shown) = 0;
    virtual Reply& Field(std::string_view key, int64_t value, const Shown& shown) = 0;
    virtual Reply& Field(std::string_view key, uint64_t value, const Shown& shown) = 0;
    virtual Reply& Field(std::string_view key, Decimal value, const Shown& shown) = 0;
    virtual Reply& Field(std::string_view key, bool value, const Shown& shown) = 0;
    virtual Reply& Null(std::string_view key) = 0;
    // A string element of the enclosing list.
    virtual Reply& Item(std::string_view value, const Shown& shown) = 0;

    // Text form only: words around the fields (they are shown as given), and a row's cell of a
    // value that only the table has.
    virtual Reply& Text(std::string_view text) = 0;
    virtual Reply& Cell(int column, std::string_view value) = 0;

    // The whole answer, without a final newline (the session ends every answer with one).
    virtual std::string Take() = 0;
    // The same, appended to out; the reply is then empty, ready for the next answer.
    virtual void MoveTo(std::string& out) = 0;

    // Overloads that pick the field's kind from its value's type.
    Reply& Field(std::string_view key, const char* value, const Shown& shown) {
        return Field(key, std::string_view(value), shown);
    }
    Reply& Field(std::string_view key, const std::string& value, const Shown& shown) {
        return Field(key, std::string_view(value), shown);
    }
    Reply& Field(std::string_view key, int32_t value, const Shown& shown) {
        return Field(key, static_cast<int64_t>(value), shown);
    }
    Reply& Field(std::string_view key, uint32_t value, const Shown& shown) {
        return Field(key, static_cast<uint64_t>(value), shown);
    }
    Reply& Field(std::string_view key, unsigned long long value, const Shown& shown) {
        return Field(key, static_cast<uint64_t>(value), shown);
    }
    Reply& Field(std::string_view key, long long value, const Shown& shown) {
        return Field(key, static_cast<int64_t>(value), shown);
    }
};

// An answer that refuses: {"error":text}, or "error: text".
inline void Refuse(Reply& reply, std::string_view text) {
    reply.Map().Field("error", text, Inline("error: ")).End();
}

class JsonReply final : public Reply {
public:
    Reply& Map(std::string_view key = {}) override;
    Reply& List(std::string_view key) override;
    Reply& Table(std::string_view key, const std::vector<ReplyColumn>& columns) override;
    Reply& Row() override;
    Reply& End() override;
    Reply& Field(std::string_view key, std::string_view value, const Shown& shown) override;
    Reply& Field(std::string_view key, int64_t value, const Shown& shown) override;
    Reply& Field(std::string_view key, uint64_t value, const Shown& shown) override;
    Reply& Field(std::string_view key, Decimal value, const Shown& shown) override;
    Reply& Field(std::string_view key, bool value, const Shown& shown) override;
    Reply& Null(std::string_view key) override;
    Reply& Item(std::string_view value, const Shown& shown) override;
    Reply& Text(std::string_view) override { return *this; }
    Reply& Cell(int, std::string_view) override { return *this; }
    std::string Take() override;
    void MoveTo(std::string& out) override;
    using Reply::Field;

private:
    void KeyOf(std::string_view key) {
        if (!key.empty()) json_.Key(key);
    }
    JsonWriter json_;
    std::vector<char> closers_;
};

class TextReply final : public Reply {
public:
    Reply& Map(std::string_view key = {}) override;
    Reply& List(std::string_view key) override;
    Reply& Table(std::string_view key, const std::vector<ReplyColumn>& columns) override;
    Reply& Row() override;
    Reply& End() override;
    Reply& Field(std::string_view key, std::string_view value, const Shown& shown) override;
    Reply& Field(std::string_view key, int64_t value, const Shown& shown) override;
    Reply& Field(std::string_view key, uint64_t value, const Shown& shown) override;
    Reply& Field(std::string_view key, Decimal value, const Shown& shown) override;
    Reply& Field(std::string_view key, bool value, const Shown& shown) override;
    Reply& Null(std::string_view) override { return *this; }
    Reply& Item(std::string_view value, const Shown& shown) override;
    Reply& Text(std::string_view text) override;
    Reply& Cell(int column, std::string_view value) override;
    std::string Take() override;
    void MoveTo(std::string& out) override;
    using Reply::Field;

private:
    // Writes value under shown to where the field goes: escaped, unless verbatim (digits, the
    // answer's own words).
    void Show(std::string_view value, bool verbatim, const Shown& shown);
    void Place(std::string_view value, bool verbatim, int width, bool cut, std::string& out);

    std::string out_;
    enum class Level : uint8_t { Plain, Table, Row };
    std::vector<Level> levels_;
    const std::vector<ReplyColumn>* columns_ = nullptr;  // the table being written
    std::vector<std::string> cells_;                      // the row being written, by column
};

// Both renderers, the one asked for in use: for a run of answers (a monitor's lines).
class EitherReply {
public:
    explicit EitherReply(bool json) : json_(json) {}
    Reply& operator*() { return json_ ? static_cast<Reply&>(asJson_) : static_cast<Reply&>(asText_); }
    Reply* operator->() { return &**this; }

private:
    bool json_;
    JsonReply asJson_;
    TextReply asText_;
};

// What write writes, rendered in the form asked for.
template <class Write>
std::string Rendered(bool json, Write&& write) {
    EitherReply reply(json);
    write(*reply);
    return reply->Take();
}
