// Replaying a capture of a live core (dvrcore-capture) into one plugin under the harness, so that
// what a recorder saw in the field becomes a test on a desk:
//
//   dvrcore_harness::ReplayReport report = dvrcore_harness::ReplayIsolated("my_plugin.so", "field.pcapng");
//   EXPECT_TRUE(report.Clean()) << report.Text();
//
// The records are played as the core would play them to this plugin: events routed by the
// plugin's own interest masks (not by who received them in the field), configuration updates as
// IOCTL code 2, supervisor packets addressed to its index as IOCTL code 4, keyed requests as
// request reader threads, key cancels. Log messages, the packets plugins sent and refusals are
// what the field's core did, not input, and are passed over. Where the capture lost records, the
// report says where and how many.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore/capture.h"
#include "dvrcore/plugin_harness.h"

namespace dvrcore_harness {

// Where a replay is, in memory that a parent process can read after the replaying one died.
struct ReplayProgress {
    static constexpr size_t Tracked = 4096;
    std::atomic<uint64_t> index{0};  // the record being delivered, or the last one
    std::atomic<int64_t> timeNs{0};
    std::atomic<uint32_t> type{0};
    std::atomic<bool> delivering{false};
    std::atomic<uint32_t> violations{0};
    std::atomic<int64_t> firstTimeNs{0};
    std::atomic<uint64_t> records{0}, delivered{0}, passed{0}, lost{0};  // as in ReplayReport, so far
    std::atomic<uint64_t> violationAt[Tracked] = {};  // record index of violation k, k < Tracked
    std::atomic<int64_t> violationTimeNs[Tracked] = {};
};

struct ReplayOptions {
    // 1 plays at the recorded pace, 2 twice as fast, 0.5 half as fast; 0 as fast as the plugin
    // takes the records.
    double speed = 0;
    // Set by ReplayIsolated; may be set by a caller that watches from another process.
    ReplayProgress* progress = nullptr;
};

// A rule broken, with the record that was being delivered when the harness saw it.
struct ReplayFinding {
    Violation violation;
    uint64_t index = 0;
    int64_t timeNs = 0;
    bool afterReplay = false;  // found after the last record was played (at Close or Unload)
};

struct ReplayReport {
    uint64_t records = 0;    // whole records read
    uint64_t delivered = 0;  // handed to the plugin (a call made, a reader started, a key cancelled)
    uint64_t passed = 0;     // not for this plugin, or not input
    uint64_t cut = 0;        // delivered with fewer payload bytes than the field had (the capture's cap)
    uint64_t lost = 0;       // records the capture says it lost
    std::vector<std::string> gaps;  // where and what the capture lost
    std::string readError;          // the capture's first fault ("offset N: ..."); empty when read whole
    uint64_t readErrorOffset = 0;
    std::string loadProblem;        // Load or Open did not succeed (ReplayIsolated)
    std::vector<ReplayFinding> findings;
    // A call that hung or a process that died ends the replay at the record being delivered.
    bool ended = false;
    std::string endReason;
    uint64_t endIndex = 0;
    int64_t endTimeNs = 0;
    std::string endType;
    int64_t firstTimeNs = 0;  // the capture's first record, for times relative to it
    Harness::Counts raised;   // what the plugin raised during the replay
    bool finished = false;    // every record was played and (ReplayIsolated) the plugin unloaded

    // Played to the end of a whole capture with no rule broken.
    bool Clean() const { return finished && !ended && readError.empty() && findings.empty() && loadProblem.empty(); }
    std::string Text() const;
};

// "record 5123 (event) at 12:00:01.234567890 UTC, +1.234567 s": a record as reports name it.
std::string DescribeRecord(uint64_t index, const std::string& type, int64_t timeNs, int64_t firstTimeNs);

// Loads the plugin in a child process (RunIsolated), opens it, replays the capture, closes and
// unloads it; a crash or a hang is reported with the record being delivered. limit bounds the
// whole run.
ReplayReport ReplayIsolated(const std::string& pluginPath, const std::string& capturePath,
                            const ReplayOptions& replay = ReplayOptions(), Options options = Options(),
                            std::chrono::milliseconds limit = std::chrono::hours(1));

}  // namespace dvrcore_harness
