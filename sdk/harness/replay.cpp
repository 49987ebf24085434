#include "dvrcore/replay.h"

#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace dvrcore_harness {

namespace {

using dvrcore_capture::Record;
using dvrcore_capture::RecordType;

std::string TypeName(uint32_t type) {
    return dvrcore_capture::RecordTypeName(static_cast<RecordType>(type));
}

// What the shared page carries back from the child besides the progress.
struct IsolatedState {
    ReplayProgress progress;
    uint64_t records, delivered, passed, cut, lost, readErrorOffset;
    Harness::Counts raised;
    bool replayed;
    char readError[512];
    char loadProblem[512];
    char gaps[4096];
};

void CopyText(char* to, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

}  // namespace

namespace {

// "12:00:01.234567890 UTC, +1.234567 s"
std::string TimeOf(int64_t timeNs, int64_t firstTimeNs) {
    const time_t seconds = static_cast<time_t>(timeNs / 1000000000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%09lld UTC, +%.6f s", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long long>(timeNs % 1000000000), static_cast<double>(timeNs - firstTimeNs) / 1e9);
    return text;
}

}  // namespace

std::string DescribeRecord(uint64_t index, const std::string& type, int64_t timeNs, int64_t firstTimeNs) {
    return "record " + std::to_string(index) + " (" + type + ") at " + TimeOf(timeNs, firstTimeNs);
}

std::string ReplayReport::Text() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%llu records read, %llu delivered, %llu passed over",
                  static_cast<unsigned long long>(records), static_cast<unsigned long long>(delivered),
                  static_cast<unsigned long long>(passed));
    out += line;
    if (cut) out += ", " + std::to_string(cut) + " with payloads cut at the capture's cap";
    out += "\n";
    if (!loadProblem.empty()) out += "not replayed: " + loadProblem + "\n";
    for (const std::string& gap : gaps) out += "capture incomplete: " + gap + "\n";
    if (!readError.empty())
        out += (readError.compare(0, 7, "offset ") == 0 ? "capture damaged, replayed up to the fault: "
                                                         : "capture not read: ") +
               readError + "\n";
    std::snprintf(line, sizeof line, "the plugin raised %zu events, %zu log messages, %zu supervisor packets\n",
                  raised.events, raised.logs, raised.packets);
    out += line;
    for (const ReplayFinding& finding : findings) {
        out += std::string(RuleName(finding.violation.rule)) + ": " + finding.violation.text;
        if (finding.afterReplay)
            out += " [after the replay]\n";
        else
            out += " [record " + std::to_string(finding.index) + ", " + TimeOf(finding.timeNs, firstTimeNs) + "]\n";
    }
    if (ended) out += endReason + " while " + DescribeRecord(endIndex, endType, endTimeNs, firstTimeNs) + " was delivered\n";
    return out;
}

ReplayReport Harness::Replay(const std::string& capturePath, const ReplayOptions& options) {
    ReplayReport report;
    dvrcore_capture::Reader reader;
    if (!reader.Open(capturePath)) {
        report.readError = reader.Error();
        return report;
    }
    ReplayProgress* const progress = options.progress;
    const _LoadParmsOut declared = Declared();
    const unsigned index = DVR_PLUGIN_INDEX(declared.pluginId);
    const Counts before = Tally();
    size_t violationsSeen = before.violations;
    const auto started = std::chrono::steady_clock::now();
    bool first = true;
    Record record;
    while (reader.Next(&record)) {
        ++report.records;
        const int64_t time = record.header.timeNs;
        if (first) {
            report.firstTimeNs = time;
            if (progress) progress->firstTimeNs.store(time);
            first = false;
        }
        if (options.speed > 0 && time > report.firstTimeNs) {
            const auto due = started + std::chrono::nanoseconds(static_cast<int64_t>(
                                           static_cast<double>(time - report.firstTimeNs) / options.speed));
            std::this_thread::sleep_until(due);
        }
        if (progress) {
            progress->records.store(report.records);
            progress->index.store(record.index);
            progress->timeNs.store(time);
            progress->type.store(record.header.type);
            progress->delivering.store(true);
        }
        bool delivered = false;
        CallResult result;
        const bool cut = (record.header.flags & dvrcore_capture::RecordCut) != 0;
        switch (record.Type()) {
            case RecordType::Event: {
                _EventParmsIn event = record.Event().event;
                const std::string payload = record.Payload();
                event.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
                event.length = static_cast<int32_t>(payload.size());
                result = Deliver(event);
                delivered = result.called || result.hung;
                break;
            }
            case RecordType::PacketIn: {
                const std::string packet = record.Payload();
                IpcPacketHeader header{};
                // Stop and identity packets, which the core keeps, the harness refuses itself.
                if (!cut && packet.size() >= sizeof header) {
                    std::memcpy(&header, packet.data(), sizeof header);
                    if ((header.target >> 20) == index) {
                        result = SendRawPacket(packet);
                        delivered = result.called || result.hung;
                    }
                }
                break;
            }
            case RecordType::Request: {
                const dvrcore_capture::EventBody body = record.Event();
                delivered = Request(body.event.key, body.event.kind, body.event.classBits, record.Payload());
                break;
            }
            case RecordType::Cancel:
                CancelKey(record.Event().event.key);
                delivered = true;
                break;
            case RecordType::Drop: {
                const dvrcore_capture::DropBody drops = record.Drops();
                std::string what;
                uint64_t total = 0;
                for (size_t k = 1; k < dvrcore_capture::DropKinds; ++k) {
                    if (!drops.dropped[k]) continue;
                    total += drops.dropped[k];
                    what += (what.empty() ? "" : ", ") + std::to_string(drops.dropped[k]) + " " +
                            TypeName(static_cast<uint32_t>(k));
                }
                report.lost += total;
                report.gaps.push_back(what + " records lost before " +
                                      DescribeRecord(record.index, "drop", time, report.firstTimeNs));
                break;
            }
            default:
                break;
        }
        if (delivered) {
            ++report.delivered;
            if (cut) ++report.cut;
        } else {
            ++report.passed;
        }
        if (progress) {
            progress->delivered.store(report.delivered);
            progress->passed.store(report.passed);
            progress->lost.store(report.lost);
        }
        const Counts now = Tally();
        if (now.violations > violationsSeen) {
            const std::vector<Violation> all = Violations();
            for (size_t k = violationsSeen; k < all.size(); ++k) {
                report.findings.push_back({all[k], record.index, time});
                if (progress) {
                    const uint32_t slot = progress->violations.load();
                    if (slot < ReplayProgress::Tracked) {
                        progress->violationAt[slot].store(record.index);
                        progress->violationTimeNs[slot].store(time);
                    }
                    progress->violations.store(slot + 1);
                }
            }
            violationsSeen = all.size();
        }
        if (result.hung) {
            report.ended = true;
            report.endReason = "the call hung";
            report.endIndex = record.index;
            report.endTimeNs = time;
            report.endType = dvrcore_capture::RecordTypeName(record.Type());
            break;
        }
        if (progress) progress->delivering.store(false);
    }
    if (!reader.Error().empty()) {
        report.readError = reader.Error();
        report.readErrorOffset = reader.ErrorOffset();
    }
    const Counts after = Tally();
    report.raised = Counts{after.events - before.events, after.logs - before.logs, after.packets - before.packets,
                           after.violations - before.violations};
    report.finished = !report.ended;
    return report;
}

ReplayReport ReplayIsolated(const std::string& pluginPath, const std::string& capturePath, const ReplayOptions& replay,
                            Options options, std::chrono::milliseconds limit) {
    ReplayReport report;
    void* page = mmap(nullptr, sizeof(IsolatedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        report.loadProblem = std::string("no memory shared with the replaying process: ") + std::strerror(errno);
        return report;
    }
    auto* shared = new (page) IsolatedState();
    ReplayOptions childOptions = replay;
    childOptions.progress = &shared->progress;
    const Outcome outcome = RunIsolated(
        pluginPath,
        [&](Harness& bench) {
            const CallResult loaded = bench.Load();
            if (!loaded.Ok()) {
                CopyText(shared->loadProblem, sizeof shared->loadProblem,
                         "Load: " + (loaded.note.empty() ? "returned " + std::to_string(loaded.status) +
                                                                " error " + std::to_string(loaded.error)
                                                          : loaded.note));
                return;
            }
            // A plugin whose Open fails still takes part, as in the core.
            bench.Open();
            const ReplayReport played = bench.Replay(capturePath, childOptions);
            shared->records = played.records;
            shared->delivered = played.delivered;
            shared->passed = played.passed;
            shared->cut = played.cut;
            shared->lost = played.lost;
            shared->readErrorOffset = played.readErrorOffset;
            CopyText(shared->readError, sizeof shared->readError, played.readError);
            std::string gaps;
            for (const std::string& gap : played.gaps) gaps += gap + "\n";
            CopyText(shared->gaps, sizeof shared->gaps, gaps);
            shared->raised = played.raised;
            shared->replayed = !played.ended;
        },
        options, limit);

    ReplayProgress& progress = shared->progress;
    // Counted as it went, so a replay that died still says how far it came; the record being
    // delivered when it died counts as read.
    report.records = std::max<uint64_t>(shared->records, progress.records.load());
    report.delivered = std::max<uint64_t>(shared->delivered, progress.delivered.load());
    report.passed = std::max<uint64_t>(shared->passed, progress.passed.load());
    report.cut = shared->cut;
    report.lost = std::max<uint64_t>(shared->lost, progress.lost.load());
    report.firstTimeNs = progress.firstTimeNs.load();
    report.readError = shared->readError;
    report.readErrorOffset = shared->readErrorOffset;
    report.loadProblem = shared->loadProblem;
    report.raised = shared->raised;
    for (const char* at = shared->gaps; *at;) {
        const char* end = std::strchr(at, '\n');
        if (!end) break;
        report.gaps.emplace_back(at, end);
        at = end + 1;
    }
    const uint32_t tracked = progress.violations.load();
    bool endedHere = false;
    for (size_t k = 0; k < outcome.violations.size(); ++k) {
        const Violation& violation = outcome.violations[k];
        // The parent's own findings (a death, a run past the limit) come last and are not tracked.
        if (k < tracked && k < ReplayProgress::Tracked) {
            report.findings.push_back({violation, progress.violationAt[k].load(), progress.violationTimeNs[k].load()});
            continue;
        }
        if ((violation.rule == Rule::Crashed || violation.rule == Rule::CallHung) && progress.delivering.load()) {
            report.ended = true;
            endedHere = true;
            report.endReason = std::string(RuleName(violation.rule)) + ": " + violation.text;
            report.endIndex = progress.index.load();
            report.endTimeNs = progress.timeNs.load();
            report.endType = TypeName(progress.type.load());
            continue;
        }
        report.findings.push_back({violation, progress.index.load(), progress.timeNs.load(), true});
    }
    // A hang the child saw itself ends its replay too: the last record it was delivering.
    if (!endedHere && !shared->replayed && shared->loadProblem[0] == '\0' && progress.delivering.load()) {
        report.ended = true;
        report.endReason = "the call hung";
        report.endIndex = progress.index.load();
        report.endTimeNs = progress.timeNs.load();
        report.endType = TypeName(progress.type.load());
    }
    report.finished = outcome.finished && shared->replayed && !report.ended && report.loadProblem.empty();
    shared->~IsolatedState();
    munmap(page, sizeof(IsolatedState));
    return report;
}

}  // namespace dvrcore_harness
