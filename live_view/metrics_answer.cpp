// The control socket's "metrics" answer: the figures dvrcore-top shows, in the Prometheus text
// exposition format, for dvrcore-exporter and for scripts. Read from the same counters as the
// stats answer, and only from what any thread may read: atomics, and lists copied under their
// locks, so an answer never holds the event path up for longer than one copy.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fault_report.h"
#include "live_view/answers.h"
#include "live_view/live_view.h"
#include "live_view/prometheus_text.h"
#include "live_view/statistics.h"

namespace {

// Upper bounds of the delivery-time buckets but the last, in seconds: bucket b holds times below
// 2^b microseconds (bucket 0 below one), the last everything longer, the +Inf bucket.
const std::vector<std::string>& DeliveryBucketBounds() {
    // Built once, on the first call, and shared by all later answers; the initialisation of a
    // local static is thread-safe.
    static const std::vector<std::string> bounds = [] {
        std::vector<std::string> made;
        // The last bucket gets no bound here, so there is one bound fewer than there are buckets.
        for (int b = 0; b + 1 < DeliveryBuckets; ++b) {
            std::string text;
            // The bound is in nanoseconds: b = 10 gives 1024 microseconds, 1024000 ns, which ends
            // up as "0.001024".
            AppendSeconds(text, (uint64_t{1} << b) * 1000);
            // "0.000001000" reads as well as "0.000001"; the trailing zeros only cost bytes.
            while (text.back() == '0') text.pop_back();
            // The loop above stops at the point, so zeros of the whole part survive. No power of
            // two microseconds is a whole number of seconds, so this matters only if the bounds
            // change.
            if (text.back() == '.') text.pop_back();
            made.push_back(text);
        }
        return made;
    }();
    return bounds;
}

}  // namespace

// Gathers the plugin list and most per-plugin figures first, then writes one family after another.
// The exposition format wants all samples of a family together under its header, so the outer
// order is by family and the plugins are looped over within each.
std::string Answers::Metrics() const {
    struct Row {
        uint64_t id;
        std::string labels;
    };
    // Labels are built once per plugin and reused by every per-plugin family. rows and counters
    // run in parallel: the same index means the same plugin.
    std::vector<Row> rows;
    for (const PluginEntry& plugin : view_.Plugins()) {
        char id[24];
        // At least eight hex digits, so 0x2A reads 0x0000002A; a full 64-bit ID takes 18
        // characters and still fits the buffer.
        std::snprintf(id, sizeof id, "0x%08llX", static_cast<unsigned long long>(plugin.id));
        rows.push_back({plugin.id, PrometheusText::Labels({{"plugin", plugin.name}, {"id", id}, {"file", plugin.file}})});
    }
    const CoreStatistics& statistics = view_.Statistics();
    // Both maps are fetched once, before the loops, so the view is not asked again for each
    // plugin.
    const auto held = view_.HeldByHolder();
    const auto readers = view_.RunningReaders();
    std::vector<PluginCounterSnapshot> counters;
    counters.reserve(rows.size());
    // One snapshot per plugin serves all the counter families below, so a plugin's deliveries and
    // failures come from the same reading. The histograms are read later, straight from the
    // statistics, and may already include newer calls.
    for (const Row& row : rows) counters.push_back(statistics.Snapshot(DVR_PLUGIN_INDEX(row.id)));

    PrometheusText out;
    // Writes one family with two samples per plugin, told apart by the call label. value picks the
    // figure from a snapshot, so a new per-call family needs only a name, a help text and a
    // selector.
    const auto perCall = [&](const char* name, const char* type, const char* help, auto value) {
        out.Family(name, type, help);
        for (size_t i = 0; i < rows.size(); ++i) {
            out.Sample(name, rows[i].labels, value(counters[i], DeliveryCall::Write), {"call", "write"});
            out.Sample(name, rows[i].labels, value(counters[i], DeliveryCall::Ioctl), {"call", "ioctl"});
        }
    };
    perCall("dvrcore_plugin_deliveries_total", "counter",
            "Calls the core made into the plugin to deliver something: Write for events, IOCTL for configuration "
            "updates and supervisor packets. Exact.",
            [](const PluginCounterSnapshot& c, DeliveryCall call) {
                return call == DeliveryCall::Write ? c.writes : c.ioctls;
            });
    perCall("dvrcore_plugin_failed_calls_total", "counter",
            "Deliveries the plugin answered with a status or an error other than 0. Exact.",
            [](const PluginCounterSnapshot& c, DeliveryCall call) {
                return call == DeliveryCall::Write ? c.writeFailures : c.ioctlFailures;
            });

    // The header and the samples must carry the same family name, hence the one constant.
    const char* const duration = "dvrcore_plugin_call_duration_seconds";
    out.Family(duration, "histogram",
               "Time of the deliveries. IOCTL calls are all timed. Write is sampled 1 in 16: each timed Write "
               "counts as 16, and every Write that ran long enough for the watchdog to see it is counted by the "
               "watchdog's measure; so Write counts and times are estimates. Bucket bounds are powers of two "
               "microseconds.");
    for (size_t i = 0; i < rows.size(); ++i) {
        const unsigned index = DVR_PLUGIN_INDEX(rows[i].id);
        for (const DeliveryCall call : {DeliveryCall::Write, DeliveryCall::Ioctl}) {
            // One count more than DeliveryBucketBounds has entries: the extra one is the unbounded
            // bucket.
            uint64_t counts[DeliveryBuckets];
            uint64_t sumNs = 0;
            statistics.CallHistogram(index, call, counts, &sumNs);
            out.Histogram(duration, rows[i].labels, DeliveryBucketBounds(), counts, sumNs,
                          {"call", call == DeliveryCall::Write ? "write" : "ioctl"});
        }
    }
    out.Family("dvrcore_plugin_call_longest_seconds", "gauge",
               "The longest delivery since the start: of the timed Writes and those the watchdog measured, and of "
               "all IOCTL calls.");
    // These maxima come from the snapshots taken above, not from the histogram just read, so a
    // very recent long call can show in the buckets and not yet here.
    for (size_t i = 0; i < rows.size(); ++i) {
        out.SampleSeconds("dvrcore_plugin_call_longest_seconds", rows[i].labels, counters[i].writeMaxNs,
                          {"call", "write"});
        out.SampleSeconds("dvrcore_plugin_call_longest_seconds", rows[i].labels, counters[i].ioctlMaxNs,
                          {"call", "ioctl"});
    }
    // value gets the row index instead of a snapshot, because some figures are looked up by plugin
    // ID in the maps.
    const auto perPlugin = [&](const char* name, const char* type, const char* help, auto value) {
        out.Family(name, type, help);
        for (size_t i = 0; i < rows.size(); ++i) out.Sample(name, rows[i].labels, value(i));
    };
    perPlugin("dvrcore_plugin_events_raised_total", "counter",
              "Events the plugin raised that the dispatch loop took from the queue. Exact.",
              [&](size_t i) { return counters[i].raised; });
    perPlugin("dvrcore_plugin_events_refused_total", "counter",
              "Events of the plugin the core refused (stopping, throttling, no memory, a bad record, a full "
              "supervisor queue). Exact.",
              [&](size_t i) { return counters[i].refused; });
    perPlugin("dvrcore_plugin_payloads_held", "gauge", "Payloads the plugin keeps beyond the call that delivered them.",
              [&](size_t i) -> uint64_t {
                  // A plugin absent from the map is written as 0 and not left out, so its series
                  // has no gaps.
                  const auto found = held.find(rows[i].id);
                  return found == held.end() ? 0 : found->second;
              });
    perPlugin("dvrcore_plugin_request_readers", "gauge",
              "Request reader threads of the plugin, from their start until they are joined.",
              [&](size_t i) -> uint64_t {
                  // Absent here means no reader threads, again written as 0. The cast brings the
                  // count to the type the lambda returns.
                  const auto found = readers.find(rows[i].id);
                  return found == readers.end() ? 0 : static_cast<uint64_t>(found->second);
              });

    out.Single("dvrcore_events_dispatched_total", "counter", "Events the dispatch loop delivered. Exact.",
               statistics.DispatchedEvents());
    out.Single("dvrcore_queue_events", "gauge", "Events queued and not yet taken by the dispatch loop.",
               view_.QueuedEvents());
    out.Single("dvrcore_queue_peak_events", "gauge",
               "The most events the dispatch loop took from the queue at once since the start.",
               statistics.PeakBatch());
    // Fetched once, so the three figures below come from the same call to the view.
    const SupervisorQueueFigures sending = view_.SupervisorQueue();
    out.Single("dvrcore_supervisor_queue_packets", "gauge",
               "Packets plugins handed over for the supervisor that are not yet written.", sending.packets);
    out.Single("dvrcore_supervisor_queue_bytes", "gauge",
               "Bytes of the packets plugins handed over for the supervisor that are not yet written.",
               sending.bytes);
    out.Single("dvrcore_supervisor_queue_refused_total", "counter",
               "Packets for the supervisor refused because the send queue was full. Exact.", sending.refusedInAll);
    uint64_t heap = 0;
    // When the view cannot give a heap figure the whole family is left out; a 0 would read as a
    // measured empty heap.
    if (view_.HeapBytes(&heap)) {
        out.Single("dvrcore_heap_bytes", "gauge", "Bytes the heap allocator has handed out and not taken back.", heap);
    }
    out.Single("dvrcore_throttling", "gauge",
               "1 while the heap is over its limit and throttleable events are refused, else 0.",
               view_.Throttling() ? 1 : 0);
    out.Family("dvrcore_log_messages_total", "counter",
               "Log messages that passed their threshold, by level band: 100 and above, 50 to 99, 25 to 49, below "
               "25 (label 0). Exact.");
    // Highest band first. The index is signed so that the loop can end by going below 0. Each
    // sample is labelled with the lowest level of its band, so a message of level 60 counts under
    // "50".
    for (int band = CoreStatistics::LogBands - 1; band >= 0; --band)
        out.Sample("dvrcore_log_messages_total", "", statistics.LoggedInBand(band),
                   {"level", std::to_string(CoreStatistics::LogBandFloor(band))});
    // live_ may be null, and then there is no session count to ask for and 0 is written.
    out.Single("dvrcore_control_clients", "gauge", "Clients connected to the control socket, this one included.",
               live_ ? live_->Sessions() : 0);
    // Counts every watcher of the tap, captures included, so it cannot exceed
    // EventTap::MaxWatchers, which is 8. The call takes the tap's lock for a moment.
    out.Single("dvrcore_monitors", "gauge", "Clients watching events through the control socket.", tap_.Watchers());
    const PreviousCrash crash = PreviousRunCrash();
    out.Family("dvrcore_previous_run_crashed", "gauge",
               "1 when the previous run ended by a fatal signal, with its signal, the plugin whose code ran (or "
               "core) and the call in progress as labels, from its crash report; else 0.");
    // The label set differs between the two cases: with a crash there is one sample of value 1
    // carrying signal, plugin and call, without one a bare 0. A query that selects on those labels
    // finds nothing after a clean run.
    if (crash.found)
        out.Sample("dvrcore_previous_run_crashed",
                   PrometheusText::Labels({{"signal", crash.signal}, {"plugin", crash.plugin}, {"call", crash.call}}),
                   1);
    else
        out.Sample("dvrcore_previous_run_crashed", "", 0);
    out.Family("dvrcore_build_info", "gauge", "The core's release, as a label; always 1.");
    out.Sample("dvrcore_build_info", PrometheusText::Labels({{"version", CoreVersion()}}), 1);
    // The text cannot be empty here, since the build info family is written unconditionally;
    // removing the last character of an empty string would be undefined.
    std::string text = out.Take();
    // The control socket ends an answer with an empty line and adds the last newline itself.
    text.pop_back();
    return text;
}
