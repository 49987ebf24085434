/*
 * Writes samples in the Prometheus text format and merges several such texts into one. Writers
 * pass label values and help through one UTF-8 walk, which replaces malformed bytes and leaves
 * each ASCII byte to the caller's escape rule. PrometheusText appends to a single string, so the
 * order of calls is the order of the output: Family first, then its samples. MergeExpositions goes
 * the other way, cutting each source into lines, checking them with the parsers at the top and
 * collecting the accepted samples per family before anything is put out.
 */
#include "live_view/prometheus_text.h"

#include <map>

namespace {

// The three bytes that encode U+FFFD in UTF-8.
constexpr char Replacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[at], or, negated, how many bytes its maximal invalid
// subpart takes (at least one).
long Utf8At(std::string_view text, size_t at) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
    // range tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // C0 and C1 could start nothing but overlong forms, so they fall through to the -1 case with
    // stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // Narrowing the first continuation byte is enough to exclude the bad ranges: after E0
        // overlong forms, after ED surrogates, after F0 overlong forms again, and after F4 values
        // past U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (size_t i = 1; i <= need; ++i) {
        // Failing at offset i means that the i bytes before it were a good prefix, and they are
        // what gets replaced. For E2 82 41, offset 2 fails, so -2 is returned: one replacement
        // stands for E2 82, and 41 is read again as the letter A.
        if (at + i >= text.size()) return -static_cast<long>(i);
        const unsigned char c = byte(at + i);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return -static_cast<long>(i);
    }
    return static_cast<long>(need + 1);
}

// Appends text made valid UTF-8, with escape(c, out) deciding about each ASCII byte.
template <typename Escape>
void AppendEscaped(std::string& out, std::string_view text, Escape&& escape) {
    // Each pass moves on by at least one byte, since Utf8At does not return 0. Length 1 means
    // ASCII, so escape does not see a part of a longer sequence.
    for (size_t at = 0; at < text.size();) {
        const long length = Utf8At(text, at);
        if (length < 0) {
            out += Replacement;
            at += static_cast<size_t>(-length);
        } else if (length == 1) {
            escape(text[at], out);
            ++at;
        } else {
            out.append(text.data() + at, static_cast<size_t>(length));
            at += static_cast<size_t>(length);
        }
    }
}

// The comparisons are spelled out rather than left to isalpha, whose answer depends on the locale.
bool NameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool NameChar(char c) {
    return NameStart(c) || (c >= '0' && c <= '9');
}

// Length of the name that text begins with, or 0 if it begins with none. Colons count, so callers
// that want a label name have to check for them separately.
size_t NameLength(std::string_view text) {
    if (text.empty() || !NameStart(text[0])) return 0;
    size_t n = 1;
    while (n < text.size() && NameChar(text[n])) ++n;
    return n;
}

// A sample value or timestamp as the format writes numbers.
bool ValidNumber(std::string_view text) {
    if (text.empty()) return false;
    if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    // The digit count refuses strings made of signs, points and exponent letters alone, such as
    // "-" or "e".
    size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
            return false;
        }
    }
    return digits > 0;
}

// Views into the parsed line, valid as long as the text behind it is.
struct ParsedSample {
    std::string_view name;
    std::string_view labels;  // between the braces
    std::string_view rest;    // from the blank before the value
};

// A sample line whose label names are valid and do not include `reserved`, or false.
bool ParseSample(std::string_view line, std::string_view reserved, ParsedSample* sample) {
    const size_t nameLength = NameLength(line);
    if (nameLength == 0) return false;
    sample->name = line.substr(0, nameLength);
    size_t at = nameLength;
    sample->labels = {};
    if (at < line.size() && line[at] == '{') {
        const size_t open = ++at;
        for (;;) {
            if (at >= line.size()) return false;
            if (line[at] == '}') break;
            const size_t labelLength = NameLength(line.substr(at));
            // The reserved name is refused because the merge puts that label on the sample itself,
            // and a label name may occur only once in a sample.
            if (labelLength == 0 || line.substr(at, labelLength) == reserved ||
                !ValidLabelName(line.substr(at, labelLength)))
                return false;
            at += labelLength;
            if (line.substr(at, 2) != "=\"") return false;
            // From here to the closing quote, a backslash takes the next byte with it, so an
            // escaped quote does not end the value. A backslash at the very end carries the
            // position past the line, which the size check after the loop catches.
            at += 2;
            while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
            if (at >= line.size()) return false;
            ++at;
            if (at < line.size() && line[at] == ',') ++at;
        }
        sample->labels = line.substr(open, at - open);
        ++at;
    }
    // The blank stays at the front of rest, so the merge can append rest directly after its
    // closing brace.
    if (at >= line.size() || line[at] != ' ') return false;
    sample->rest = line.substr(at);
    // One blank separates value and timestamp. Any further blank ends up inside a field or makes
    // one empty, and ValidNumber refuses both.
    std::string_view fields = sample->rest.substr(1);
    const size_t blank = fields.find(' ');
    if (!ValidNumber(fields.substr(0, blank))) return false;
    return blank == std::string_view::npos || ValidNumber(fields.substr(blank + 1));
}

// Decides by the family's type which suffixed names are its own: `lat_bucket` belongs to `lat` if
// that is a histogram, but not if it is a summary. The bare family name is accepted for every
// type.
bool BelongsTo(std::string_view sample, const std::string& family, const std::string& type) {
    if (sample == family) return true;
    if (sample.size() <= family.size() || sample.substr(0, family.size()) != family) return false;
    const std::string_view suffix = sample.substr(family.size());
    if (type == "histogram") return suffix == "_bucket" || suffix == "_sum" || suffix == "_count";
    if (type == "summary") return suffix == "_sum" || suffix == "_count";
    return false;
}

}  // namespace

void AppendValidUtf8(std::string& out, std::string_view text) {
    AppendEscaped(out, text, [](char c, std::string& to) { to.push_back(c); });
}

// Writes the surrounding quotes too, so callers add just the name and the equals sign before it.
void AppendLabelValue(std::string& out, std::string_view value) {
    out.push_back('"');
    AppendEscaped(out, value, [](char c, std::string& to) {
        if (c == '\\' || c == '"') {
            to.push_back('\\');
            to.push_back(c);
        } else if (c == '\n') {
            to += "\\n";
        } else {
            to.push_back(c);
        }
    });
    out.push_back('"');
}

// Unlike in a label value, a double quote passes unchanged, as help text is not quoted.
void AppendHelpText(std::string& out, std::string_view text) {
    AppendEscaped(out, text, [](char c, std::string& to) {
        if (c == '\\') {
            to += "\\\\";
        } else if (c == '\n') {
            to += "\\n";
        } else {
            to.push_back(c);
        }
    });
}

// Integer division and remainder keep every digit, which a double could not do for large counts.
// The fraction is padded to nine digits, so 5 gives 0.000000005. The longest result has 21
// characters and fits the buffer.
void AppendSeconds(std::string& out, uint64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(nanoseconds / 1000000000),
                  static_cast<unsigned long long>(nanoseconds % 1000000000));
    out += text;
}

bool ValidMetricName(std::string_view name) {
    return !name.empty() && NameLength(name) == name.size();
}

// A label name follows the metric name rule minus the colon, so this builds on that check.
bool ValidLabelName(std::string_view name) {
    return ValidMetricName(name) && name.find(':') == std::string_view::npos;
}

// Values are escaped here but names are copied as given. The result can be passed as labels to the
// sample methods, which do not escape it again.
std::string PrometheusText::Labels(std::initializer_list<Label> labels) {
    std::string out;
    for (const Label& label : labels) {
        if (!out.empty()) out.push_back(',');
        out.append(label.first);
        out.push_back('=');
        AppendLabelValue(out, label.second);
    }
    return out;
}

// Help is escaped, while name and type are copied as they are and must already be valid.
void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_.append(name);
    text_.push_back(' ');
    AppendHelpText(text_, help);
    text_ += "\n# TYPE ";
    text_.append(name);
    text_.push_back(' ');
    text_.append(type);
    text_.push_back('\n');
}

// Writes everything up to the value, including the blank before it. An extra label counts as
// present when its name is not empty, so one with an empty value is still written. Without any
// label the braces are left out.
void PrometheusText::SampleStart(std::string_view name, std::string_view labels, const Label& extra) {
    text_.append(name);
    if (labels.empty() && extra.first.empty()) {
        text_.push_back(' ');
        return;
    }
    text_.push_back('{');
    text_.append(labels);
    if (!extra.first.empty()) {
        if (!labels.empty()) text_.push_back(',');
        text_.append(extra.first);
        text_.push_back('=');
        AppendLabelValue(text_, extra.second);
    }
    text_ += "} ";
}

void PrometheusText::Sample(std::string_view name, std::string_view labels, uint64_t value, Label extra) {
    SampleStart(name, labels, extra);
    text_ += std::to_string(value);
    text_.push_back('\n');
}

void PrometheusText::SampleSeconds(std::string_view name, std::string_view labels, uint64_t nanoseconds, Label extra) {
    SampleStart(name, labels, extra);
    AppendSeconds(text_, nanoseconds);
    text_.push_back('\n');
}

// counts must hold bounds.size() + 1 entries, the last for values beyond every bound. With bounds
// 0.1 and 1 and counts 2, 3, 1, the buckets read 2, 5 and 6, and _count is 6 as well.
void PrometheusText::Histogram(std::string_view name, std::string_view labels, const std::vector<std::string>& bounds,
                               const uint64_t* counts, uint64_t sumNanoseconds, Label extra) {
    const std::string base(name);
    // extra is folded into the label list because the bucket samples need Sample's own extra place
    // for le.
    std::string bucketLabels(labels);
    if (!extra.first.empty()) {
        if (!bucketLabels.empty()) bucketLabels.push_back(',');
        bucketLabels += Labels({extra});
    }
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= bounds.size(); ++b) {
        cumulative += counts[b];
        // The conditional yields a temporary string that the label merely views. It lives until
        // this call returns, so the label must not be kept longer.
        Sample(base + "_bucket", bucketLabels, cumulative, {"le", b < bounds.size() ? bounds[b] : "+Inf"});
    }
    SampleSeconds(base + "_sum", bucketLabels, sumNanoseconds);
    Sample(base + "_count", bucketLabels, cumulative);
}

std::string MergeExpositions(const std::vector<LabelledExposition>& sources, std::string_view labelName) {
    struct Family {
        std::string name, type, help;
        std::string samples;
    };
    std::vector<Family> families;
    // Maps to an index, not a pointer, because families moves its elements as it grows. The
    // transparent comparison lets a string_view be looked up without making a string first.
    std::map<std::string, size_t, std::less<>> byName;

    for (const LabelledExposition& source : sources) {
        std::string label(labelName);
        label.push_back('=');
        AppendLabelValue(label, source.name);
        std::string_view text = source.text;
        constexpr size_t None = static_cast<size_t>(-1);
        size_t current = None;  // the family the samples here belong to, None for one not taken
        std::string pendingHelp;
        while (!text.empty()) {
            const size_t newline = text.find('\n');
            const std::string_view line = text.substr(0, newline);
            // A last line without a newline is still handled: text becomes empty and the loop ends
            // after it.
            text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
            if (line.empty()) continue;
            if (line[0] == '#') {
                if (line.substr(0, 7) == "# HELP ") {
                    const std::string_view rest = line.substr(7);
                    const size_t blank = rest.find(' ');
                    pendingHelp = blank == std::string_view::npos ? std::string() : std::string(rest.substr(blank + 1));
                    current = None;
                } else if (line.substr(0, 7) == "# TYPE ") {
                    const std::string_view rest = line.substr(7);
                    const size_t blank = rest.find(' ');
                    // Reset before the checks, so that samples after a refused TYPE line are
                    // dropped instead of joining the previous family.
                    current = None;
                    if (blank == std::string_view::npos) continue;
                    const std::string_view name = rest.substr(0, blank), type = rest.substr(blank + 1);
                    if (!ValidMetricName(name) || (type != "counter" && type != "gauge" && type != "histogram" &&
                                                   type != "summary" && type != "untyped"))
                        continue;
                    auto found = byName.find(name);
                    if (found == byName.end()) {
                        // The index is taken before the push_back below, so it is the place the
                        // new family will get.
                        found = byName.emplace(std::string(name), families.size()).first;
                        Family family;
                        family.name = std::string(name);
                        family.type = std::string(type);
                        // Help text came from the core already escaped; kept only if it stays one line.
                        std::string help;
                        // Just the encoding is repaired. AppendHelpText would escape the text a
                        // second time and double its backslashes.
                        AppendValidUtf8(help, pendingHelp);
                        family.help = help.empty() ? "Given without help text." : help;
                        families.push_back(std::move(family));
                    }
                    // True at once for a family just added. For a known one with another type,
                    // current stays None and this source's samples are skipped.
                    if (families[found->second].type == type) current = found->second;
                    pendingHelp.clear();
                }
                continue;
            }
            ParsedSample sample;
            if (current == None || !ParseSample(line, labelName, &sample) ||
                !BelongsTo(sample.name, families[current].name, families[current].type))
                continue;
            std::string& out = families[current].samples;
            out.append(sample.name);
            // With labelName `core` and a source named `a`, the line `x{q="1"} 5` becomes
            // `x{core="a",q="1"} 5`.
            out.push_back('{');
            out += label;
            if (!sample.labels.empty()) {
                out.push_back(',');
                // ParseSample does not look at the encoding of label values, so it is repaired
                // here. Bytes replaced are all 0x80 or above, so quotes and backslashes keep their
                // places.
                AppendValidUtf8(out, sample.labels);
            }
            out.push_back('}');
            out.append(sample.rest);
            out.push_back('\n');
        }
    }

    std::string out;
    for (const Family& family : families) {
        // A family whose samples were all refused, or that had none, gets no heading either.
        if (family.samples.empty()) continue;
        out += "# HELP " + family.name + " " + family.help + "\n# TYPE " + family.name + " " + family.type + "\n";
        out += family.samples;
    }
    return out;
}
