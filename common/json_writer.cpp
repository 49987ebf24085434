#include "common/json_writer.h"

#include "common/text_escape.h"

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char HexDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (size_t at = 0; at < text.size();) {
        size_t run = at;
        while (run < text.size() && bytes[run] >= 0x20 && bytes[run] < 0x7F && bytes[run] != '"' && bytes[run] != '\\')
            ++run;
        if (run > at) {
            out.append(text.data() + at, run - at);
            at = run;
            continue;
        }
        uint32_t point = 0;
        const size_t length = Utf8SequenceLength(bytes + at, text.size() - at, &point);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\r') {
            out += "\\r";
        } else if (point == '\t') {
            out += "\\t";
        } else if (IsControlPoint(point)) {
            const char escaped[] = {'\\', 'u', '0', '0', HexDigits[point >> 4], HexDigits[point & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            out.append(text.data() + at, length);
        }
        at += length;
    }
    out += '"';
}

std::string JsonString(std::string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}
