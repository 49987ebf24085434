// What the control socket answers: the core's state for dvrcore-ctl and dvrcore-top, the
// monitors' lines, captures, metrics, and run-time log levels. Each answer reads the core through
// a CoreView and is written once, through a Reply, as text or as JSON. The live view's thread
// only, but for the functions marked otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "live_view/core_view.h"
#include "live_view/event_tap.h"
#include "live_view/reply.h"

class ControlSession;
class LiveView;

// The names a monitor's lines show, copied from the core once per batch of lines.
class TapNames {
public:
    explicit TapNames(const CoreView& view);
    // The name registered for a source.
    std::string OfSource(uint64_t id) const;
    // The first listed plugin with the index, or its number.
    std::string OfIndex(unsigned index) const;

private:
    const CoreView& view_;
    std::vector<std::pair<uint64_t, std::string>> plugins_;
};

class Answers {
public:
    // live (the live view that owns the answers) takes log-level changes and counts sessions; a
    // test may give none, and gets neither.
    Answers(const CoreView& view, EventTap& tap, LiveView* live) : view_(view), tap_(tap), live_(live) {}

    // One request line, answered as one line or a block; empty when the session answers later.
    std::string Answer(const std::string& request, ControlSession& session);

    void Status(Reply& reply) const;
    void Stats(Reply& reply) const;
    // The statistics in the Prometheus text format, without the final newline.
    std::string Metrics() const;
    // The monitor's filter words (source=, kind=, class=, level=, type=) into *filter; the error
    // text, or empty.
    std::string FilterOf(const std::vector<std::string>& words, TapFilter* filter) const;
    // One monitor line for record; any thread.
    static void TapLine(const TapRecord& record, const TapNames& names, Reply& reply);
    static std::string TapLine(const TapRecord& record, const TapNames& names, bool json);

private:
    // Each writes its answer, or an error, to reply; true when the session is to send it later
    // (it is then taken from reply).
    bool LogLevel(const std::string& who, const std::string& level, Reply& reply, ControlSession& session);
    // json: the form of the stream's lines.
    void Monitor(const std::vector<std::string>& filters, bool json, Reply& reply, ControlSession& session);
    void Capture(const std::vector<std::string>& words, Reply& reply, ControlSession& session);

    const CoreView& view_;
    EventTap& tap_;
    LiveView* live_;
};
