// The Prometheus text exposition format (version 0.0.4), written by the core's metrics answer and
// merged by dvrcore-exporter. Pure: no state of the core, so tests drive it alone.
//
// Whatever bytes a plugin's name or file name holds, what comes out parses: label values escape
// backslash, double quote and newline as the format says, and any byte sequence that is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included) becomes U+FFFD, since
// Prometheus refuses a label value that is not UTF-8.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Appends text with every invalid UTF-8 sequence replaced by U+FFFD, one for each maximal
// subpart as Unicode recommends.
void AppendValidUtf8(std::string& out, std::string_view text);
// A label value between double quotes, escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// Help text: backslash and newline escaped.
void AppendHelpText(std::string& out, std::string_view text);
// Nanoseconds as seconds, exactly: "12.000345678".
void AppendSeconds(std::string& out, uint64_t nanoseconds);
// True for a valid metric or label name ([a-zA-Z_:][a-zA-Z0-9_:]*; no colon in a label name).
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

class PrometheusText {
public:
    using Label = std::pair<std::string_view, std::string_view>;

    // The label list name="value",... without braces, for a set used on many samples.
    static std::string Labels(std::initializer_list<Label> labels);

    // Begins a family: its HELP and TYPE lines. Its samples follow before the next family.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // A family of one sample without labels.
    void Single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
        Family(name, type, help);
        Sample(name, "", value);
    }
    // One sample; labels as Labels makes them (may be empty), extra one more label after them.
    void Sample(std::string_view name, std::string_view labels, uint64_t value, Label extra = {});
    void SampleSeconds(std::string_view name, std::string_view labels, uint64_t nanoseconds, Label extra = {});
    // A histogram's samples: bucket b counts values below bounds[b] (seconds as text, ascending),
    // the last count everything, the +Inf bucket. counts are per bucket, not cumulative.
    void Histogram(std::string_view name, std::string_view labels, const std::vector<std::string>& bounds,
                   const uint64_t* counts, uint64_t sumNanoseconds, Label extra = {});

    const std::string& Text() const { return text_; }
    std::string Take() { return std::move(text_); }

private:
    void SampleStart(std::string_view name, std::string_view labels, const Label& extra);
    std::string text_;
};

// One core's exposition as dvrcore-exporter got it, and the name its samples are labelled with.
struct LabelledExposition {
    std::string name;
    std::string text;
};

// Merges the expositions into one: each family once, in the order families first appear, with the
// HELP and TYPE of its first appearance and the samples of every exposition, each labelled
// labelName="name" first. Lines that are neither a comment nor a well-formed sample of the family
// they follow, and the samples of a family whose type disagrees with its first appearance, are
// left out, so that one odd core cannot make the whole answer unreadable.
std::string MergeExpositions(const std::vector<LabelledExposition>& sources, std::string_view labelName);
