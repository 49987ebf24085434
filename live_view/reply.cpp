/*
 * Renders the same sequence of Reply calls either as JSON or as terminal text. JsonReply hands
 * each call to a JsonWriter and keeps a stack of closing characters, so that End knows what to
 * close. TextReply keeps a stack of levels and appends to one string, except inside a table row,
 * where fields fill cells that End then writes in column order. Its text goes through Show, which
 * picks the destination, and Place, which escapes and pads.
 */
#include "live_view/reply.h"

#include <charconv>
#include <cstdlib>

#include "common/text_escape.h"

namespace {

// The view points into the caller's buffer, which must outlive it. 24 bytes hold any 64-bit number
// in base 10 or 16, the longest having 20 characters.
template <class Number>
std::string_view Digits(Number value, char (&buffer)[24], int base = 10) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, base).ptr;
    return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace

// --- JSON

Reply& JsonReply::Map(std::string_view key) {
    KeyOf(key);
    json_.BeginObject();
    closers_.push_back('}');
    return *this;
}

Reply& JsonReply::List(std::string_view key) {
    KeyOf(key);
    json_.BeginArray();
    closers_.push_back(']');
    return *this;
}

// JSON has no use for the columns: a table is an array, and each Row an object in it.
Reply& JsonReply::Table(std::string_view key, const std::vector<ReplyColumn>&) {
    return List(key);
}

Reply& JsonReply::Row() {
    return Map();
}

// An End with nothing open is ignored, so one too many does no harm to the closing order.
Reply& JsonReply::End() {
    if (closers_.empty()) return *this;
    if (closers_.back() == '}')
        json_.EndObject();
    else
        json_.EndArray();
    closers_.pop_back();
    return *this;
}

Reply& JsonReply::Field(std::string_view key, std::string_view value, const Shown&) {
    json_.Key(key).String(value);
    return *this;
}

Reply& JsonReply::Field(std::string_view key, int64_t value, const Shown&) {
    json_.Key(key).Number(value);
    return *this;
}

Reply& JsonReply::Field(std::string_view key, uint64_t value, const Shown&) {
    json_.Key(key).Unsigned(value);
    return *this;
}

Reply& JsonReply::Field(std::string_view key, Decimal value, const Shown&) {
    json_.Key(key).Digits(value.digits);
    return *this;
}

Reply& JsonReply::Field(std::string_view key, bool value, const Shown&) {
    json_.Key(key).Bool(value);
    return *this;
}

Reply& JsonReply::Null(std::string_view key) {
    json_.Key(key).Null();
    return *this;
}

Reply& JsonReply::Item(std::string_view value, const Shown&) {
    json_.String(value);
    return *this;
}

// Closes whatever is still open, innermost first, so an answer that stopped early still ends with
// its brackets matched.
std::string JsonReply::Take() {
    while (!closers_.empty()) End();
    return json_.Take();
}

void JsonReply::MoveTo(std::string& out) {
    while (!closers_.empty()) End();
    json_.MoveTo(out);
}

// --- Text

Reply& TextReply::Map(std::string_view) {
    levels_.push_back(Level::Plain);
    return *this;
}

Reply& TextReply::List(std::string_view) {
    levels_.push_back(Level::Plain);
    return *this;
}

// Keeps a pointer to columns, so the caller's vector must live until the End of the table.
// Headings use the same padding as the cells, which is what lines them up.
Reply& TextReply::Table(std::string_view, const std::vector<ReplyColumn>& columns) {
    levels_.push_back(Level::Table);
    columns_ = &columns;
    for (const ReplyColumn& column : columns) {
        out_ += column.before;
        Place(column.heading, true, column.width, false, out_);
    }
    out_ += '\n';
    return *this;
}

// Starts with one empty cell per column. Outside a table there are no cells, and End writes
// nothing for the row.
Reply& TextReply::Row() {
    levels_.push_back(Level::Row);
    cells_.assign(columns_ ? columns_->size() : 0, std::string());
    return *this;
}

Reply& TextReply::End() {
    if (levels_.empty()) return *this;
    const Level level = levels_.back();
    levels_.pop_back();
    // Clearing the pointer also makes the next test return for the table itself. Past that test,
    // just a row inside a table is left.
    if (level == Level::Table) columns_ = nullptr;
    if (level != Level::Row || !columns_) return *this;
    for (size_t i = 0; i < columns_->size(); ++i) {
        const ReplyColumn& column = (*columns_)[i];
        out_ += column.before;
        // A cell never filled is blank across its column.
        if (cells_[i].empty())
            Place("", true, column.width, false, out_);
        else
            out_ += cells_[i];
    }
    out_ += '\n';
    return *this;
}

// The sign of width picks the side: 42 in width 6 gets four blanks before it, in width -6 four
// after it. Longer values run over the width unless cut is set, and verbatim ones such as numbers
// are not cut at all.
void TextReply::Place(std::string_view value, bool verbatim, int width, bool cut, std::string& out) {
    const size_t room = static_cast<size_t>(std::abs(width));
    if (cut && !verbatim) {
        out += TerminalColumn(value, room);
        return;
    }
    if (width == 0) {
        if (verbatim)
            out += value;
        else
            AppendTerminalText(out, value);
        return;
    }
    // Declared outside the block because value may view it until the end of the method.
    std::string escaped;
    if (!verbatim) {
        AppendTerminalText(escaped, value);
        value = escaped;
    }
    // Padded by the bytes shown, as a terminal's columns are for what this pads (ASCII).
    const size_t blanks = room > value.size() ? room - value.size() : 0;
    if (width > 0) out.append(blanks, ' ');
    out += value;
    if (width < 0) out.append(blanks, ' ');
}

void TextReply::Show(std::string_view value, bool verbatim, const Shown& shown) {
    // A field with a column goes to its cell, laid out by the column's width and cut, not by the
    // field's own. Writing the same cell again replaces it, and a column that the row does not
    // have is dropped.
    if (shown.column >= 0) {
        if (!columns_ || static_cast<size_t>(shown.column) >= cells_.size()) return;
        const ReplyColumn& column = (*columns_)[static_cast<size_t>(shown.column)];
        std::string& cell = cells_[static_cast<size_t>(shown.column)];
        cell.clear();
        Place(value, verbatim, column.width, column.cut, cell);
        return;
    }
    if (!shown.before) return;
    out_ += shown.before;
    // Quoted values are written without padding, whatever the width.
    if (shown.style == TextStyle::Quoted && !verbatim) {
        out_ += TerminalQuoted(value);
        return;
    }
    Place(value, verbatim, shown.width, shown.style == TextStyle::Cut, out_);
}

Reply& TextReply::Field(std::string_view, std::string_view value, const Shown& shown) {
    Show(value, false, shown);
    return *this;
}

Reply& TextReply::Field(std::string_view, int64_t value, const Shown& shown) {
    // A hidden field returns before its digits are made, as Show would discard them.
    if (!shown.before && shown.column < 0) return *this;
    char buffer[24];
    Show(Digits(value, buffer), true, shown);
    return *this;
}

Reply& TextReply::Field(std::string_view, uint64_t value, const Shown& shown) {
    if (!shown.before && shown.column < 0) return *this;
    char buffer[24];
    // Hex applies to unsigned values alone, so 255 shows as ff; the signed overload writes
    // decimal.
    Show(Digits(value, buffer, shown.style == TextStyle::Hex ? 16 : 10), true, shown);
    return *this;
}

Reply& TextReply::Field(std::string_view, Decimal value, const Shown& shown) {
    Show(value.digits, true, shown);
    return *this;
}

Reply& TextReply::Field(std::string_view, bool value, const Shown& shown) {
    Show(value ? "true" : "false", true, shown);
    return *this;
}

Reply& TextReply::Item(std::string_view value, const Shown& shown) {
    Show(value, false, shown);
    return *this;
}

// Appended without escaping, so it is meant for the answer's own words and not for outside
// strings.
Reply& TextReply::Text(std::string_view text) {
    out_ += text;
    return *this;
}

Reply& TextReply::Cell(int column, std::string_view value) {
    Show(value, false, InColumn(column));
    return *this;
}

std::string TextReply::Take() {
    if (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
}

// Resets levels and table as well, so an answer left open does not affect the next one. The cells
// need no reset because Row assigns them anew.
void TextReply::MoveTo(std::string& out) {
    if (!out_.empty() && out_.back() == '\n') out_.pop_back();
    out += out_;
    out_.clear();
    levels_.clear();
    columns_ = nullptr;
}
