// What the control socket answers: the core's state for dvrcore-ctl and dvrcore-top, and run-time
// log levels, which take the same road as a configuration update a plugin raises.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "common/decimal.h"
#include "common/json_writer.h"
#include "common/text_escape.h"
#include "core/dvrcore.h"
#include "logging/log.h"
#include "health/call_watch.h"
#include "live_view/control_server.h"
#include "live_view/live_view.h"

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Removes a "--json" word; true if there was one.
bool TakeJsonFlag(std::vector<std::string>& words) {
    bool json = false;
    for (auto it = words.begin(); it != words.end();) {
        if (*it == "--json") {
            json = true;
            it = words.erase(it);
        } else {
            ++it;
        }
    }
    return json;
}

std::string HexId(uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(id));
    return text;
}

std::string ErrorAnswer(bool json, const std::string& text) {
    if (json) return "{\"error\":" + JsonString(text) + "}";
    return "error: " + TerminalText(text);
}

bool ParseInteger(const std::string& text, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

struct PluginRow {
    uint64_t id;
    std::string name;
    std::string filename;
    int32_t openCode;
    int64_t loadTimeMs;
    int64_t openTimeMs;
};

}  // namespace

bool dvrcore::OpenControlSocket() {
    liveView = std::make_unique<LiveView>(*this);
    return liveView->Open();
}

std::string dvrcore::AnswerControlRequest(const std::string& request, ControlSession& session) {
    std::vector<std::string> words = Words(request);
    const bool json = TakeJsonFlag(words);
    if (words.empty()) return ErrorAnswer(json, "empty request; try help");
    const std::string& verb = words[0];
    if (verb == "status" && words.size() == 1) return StatusAnswer(json);
    if (verb == "log-level" && words.size() == 3) return LogLevelAnswer(words[1], words[2], json, session);
    if (verb == "stats" && words.size() == 1) return StatsAnswer(json);
    if (verb == "metrics" && words.size() == 1)
        return json ? ErrorAnswer(json, "metrics are text only") : MetricsAnswer();
    if (verb == "monitor")
        return MonitorAnswer(std::vector<std::string>(words.begin() + 1, words.end()), json, session);
    if (verb == "capture")
        return CaptureAnswer(std::vector<std::string>(words.begin() + 1, words.end()), json, session);
    if (verb == "help") {
        const char* text =
            "requests: status, stats, metrics, log-level PLUGIN LEVEL, monitor [source=ID|NAME] [kind=N] [class=N] "
            "[level=N] [type=event,log,ipc-in,ipc-out,refused,request,cancel], capture [the monitor's filters] "
            "[cap=BYTES] [buffer=BYTES], help; add --json for JSON";
        return json ? "{\"help\":" + JsonString(text) + "}" : std::string(text);
    }
    return ErrorAnswer(json, "unknown request: " + request.substr(0, 200));
}

std::string dvrcore::StatusAnswer(bool json) {
    std::vector<PluginRow> rows;
    {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins)
            rows.push_back({plugin.Id(), PluginName(plugin.Id()), plugin.filename, plugin.openCode, plugin.loadTimeMs,
                            plugin.openTimeMs});
    }
    std::string supervisorName, supervisorVersionText;
    bool identified = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        supervisorName = supervisorFileName;
        supervisorVersionText = supervisorVersion;
        identified = supervisorIdentified;
    }
    const bool supervised = supervisorChannel.IpcChannelOpen();

    std::string out;
    if (json) {
        out = "{\"core\":{\"version\":" + JsonString(CoreVersion()) + ",\"product\":" + JsonString(productFamily) +
              ",\"productVersion\":" + JsonString(productVersion) + ",\"pid\":" + std::to_string(getpid()) +
              ",\"throttling\":" + (memoryOverLimit.load() ? "true" : "false") + "},\"supervisor\":";
        if (supervised) {
            out += "{\"identified\":" + std::string(identified ? "true" : "false") +
                   ",\"name\":" + JsonString(supervisorName) + ",\"version\":" + JsonString(supervisorVersionText) +
                   ",\"lost\":" + (supervisorLost.load() ? "true" : "false") + "}";
        } else {
            out += "null";
        }
        out += ",\"plugins\":[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const PluginRow& row = rows[i];
            const unsigned index = DVR_PLUGIN_INDEX(row.id);
            if (i) out += ",";
            out += "{\"id\":" + JsonString(HexId(row.id)) + ",\"index\":" + std::to_string(index) +
                   ",\"name\":" + JsonString(row.name) + ",\"file\":" + JsonString(row.filename) +
                   ",\"openCode\":" + std::to_string(row.openCode) +
                   ",\"logLevel\":" + std::to_string(LogLevelAt(index)) + ",\"logLevelDefault\":" +
                   std::to_string(index < LogLevelArraySize ? logLevelDefault[index].load() : -1) +
                   ",\"loadTimeMs\":" + std::to_string(row.loadTimeMs) +
                   ",\"openTimeMs\":" + std::to_string(row.openTimeMs) + "}";
        }
        out += "],\"failed\":[";
        bool first = true;
        for (const auto& [filename, error] : failedPlugins) {
            if (!first) out += ",";
            first = false;
            out += "{\"file\":" + JsonString(filename) + ",\"reason\":" + JsonString(error) + "}";
        }
        out += "]" + FaultStatusJson() + "}";
        return out;
    }

    char line[512];
    out += "core " + TerminalText(CoreVersion()) + " (" + TerminalText(productFamily) + " " +
           TerminalText(productVersion) + "), process " + std::to_string(getpid()) +
           (memoryOverLimit.load() ? ", throttling video" : "") + "\n";
    if (!supervised) {
        out += "supervisor: none\n";
    } else if (!identified) {
        out += supervisorLost.load() ? "supervisor: lost\n" : "supervisor: not identified\n";
    } else {
        out += "supervisor: " + TerminalText(supervisorName) + " " + TerminalText(supervisorVersionText) +
               (supervisorLost.load() ? " (lost)" : "") + "\n";
    }
    std::snprintf(line, sizeof line, "%-10s %5s %-16s %5s %5s %7s %8s %8s  %s\n", "ID", "INDEX", "NAME", "OPEN",
                  "LEVEL", "DEFAULT", "LOAD_MS", "OPEN_MS", "FILE");
    out += line;
    for (const PluginRow& row : rows) {
        const unsigned index = DVR_PLUGIN_INDEX(row.id);
        std::snprintf(line, sizeof line, "%-10s %5u %s %5d %5d %7d %8lld %8lld  ", HexId(row.id).c_str(), index,
                      TerminalColumn(row.name, 16).c_str(), row.openCode, LogLevelAt(index),
                      index < LogLevelArraySize ? logLevelDefault[index].load() : -1,
                      static_cast<long long>(row.loadTimeMs), static_cast<long long>(row.openTimeMs));
        out += line + TerminalText(row.filename) + "\n";
    }
    for (const auto& [filename, error] : failedPlugins)
        out += "failed: " + TerminalText(filename) + ": " + TerminalText(error) + "\n";
    out += FaultStatusText();
    out.pop_back();
    return out;
}

std::string dvrcore::LogLevelAnswer(const std::string& who, const std::string& levelText, bool json,
                                    ControlSession& session) {
    long long level = 0;
    if (!ParseDecimal(levelText, &level) || level < -1 || level > 100)
        return ErrorAnswer(json, "level must be a number from -1 to 100: " + levelText.substr(0, 40));

    uint64_t id = 0;
    std::string name;
    long long number = 0;
    const bool numeric = ParseInteger(who, &number);
    std::string known = "core";  // the names there are, for an answer to a name that is not
    {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            const std::string pluginName = PluginName(plugin.Id());
            known += ", " + pluginName;
            if ((numeric && static_cast<uint64_t>(number) == plugin.Id()) || who == pluginName ||
                who == plugin.filename) {
                id = plugin.Id();
                name = pluginName;
                break;
            }
        }
    }
    if (!name.empty()) {
    } else if (who == "core" || (numeric && static_cast<uint64_t>(number) == CoreId)) {
        id = CoreId;
        name = "core";
    } else {
        return ErrorAnswer(json, "no plugin " + who.substr(0, 200) + " (there are: " + known + ")");
    }
    const unsigned index = DVR_PLUGIN_INDEX(id);
    if (index >= LogLevelArraySize) return ErrorAnswer(json, "plugin " + name + " has no log level table entry");

    std::string answer;
    if (json)
        answer = "{\"ok\":true,\"id\":" + JsonString(HexId(id)) + ",\"name\":" + JsonString(name) +
                 ",\"logLevel\":" + std::to_string(level) + "}";
    else
        answer = "log level of " + TerminalText(name) + " (" + HexId(id) + ") is " + std::to_string(level);
    session.Defer();
    liveView->ChangeLogLevel(id, static_cast<int>(level),
                             [reply = session.Replier(), answer = std::move(answer)] { reply(answer); });
    return std::string();
}

namespace {

const char* TapTypeName(TapType type) {
    switch (type) {
        case TapType::Event:
            return "event";
        case TapType::Log:
            return "log";
        case TapType::PacketIn:
            return "ipc-in";
        case TapType::PacketOut:
            return "ipc-out";
        case TapType::Refusal:
            return "refused";
        case TapType::Request:
            return "request";
        case TapType::Cancel:
            return "cancel";
    }
    return "?";
}

bool TapTypeOfName(const std::string& name, TapType* type) {
    for (TapType t : {TapType::Event, TapType::Log, TapType::PacketIn, TapType::PacketOut, TapType::Refusal,
                      TapType::Request, TapType::Cancel}) {
        if (name == TapTypeName(t)) {
            *type = t;
            return true;
        }
    }
    return false;
}

// Text when the preview is printable (a trailing NUL allowed), else nothing.
bool PrintablePreview(const TapRecord& record, std::string* text) {
    size_t size = record.previewLength;
    if (size > 0 && record.preview[size - 1] == 0 && static_cast<int64_t>(size) == record.length) --size;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = record.preview[i];
        if (c < 0x20 || c >= 0x7F) return false;
    }
    text->assign(reinterpret_cast<const char*>(record.preview), size);
    return true;
}

std::string HexPreview(const TapRecord& record) {
    std::string hex;
    char pair[4];
    for (size_t i = 0; i < record.previewLength; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", record.preview[i]);
        hex += pair;
    }
    return hex;
}

std::string Millis(uint64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nanoseconds) / 1e6);
    return text;
}

}  // namespace

std::string dvrcore::StatsAnswer(bool json) {
    struct Row {
        uint64_t id;
        std::string name;
        PluginCounterSnapshot counters;
        size_t held;
    };
    std::vector<Row> rows;
    {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) rows.push_back({plugin.Id(), PluginName(plugin.Id()), {}, 0});
    }
    for (Row& row : rows) {
        row.counters = statistics.Snapshot(DVR_PLUGIN_INDEX(row.id));
        row.held = payloadRegistry.HoldsOf(row.id);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.counters.TotalNs() > b.counters.TotalNs(); });
    const PluginCounterSnapshot core = statistics.Snapshot(0);

    const size_t queued = QueuedEvents();
    // Handed over and not yet written: the send queue and what is on its way to it.
    const size_t ipcPackets = static_cast<size_t>(supervisorChannel.SendBudget().Packets());
    const uint64_t ipcBytes = supervisorChannel.SendBudget().Bytes();
    const uint64_t heapLimitShown = shownHeapLimit.load();
    uint64_t heap = 0;
    const bool heapKnown = platform->HeapAllocatedBytes(&heap);
    const uint64_t events = statistics.DispatchedEvents();
    const double rate = shownEventsPerSecond.load();

    std::string out;
    char line[512];
    if (json) {
        std::snprintf(
            line, sizeof line,
            "{\"core\":{\"events\":%llu,\"eventsPerSecond\":%.1f,\"queueDepth\":%zu,\"queuePeak\":%llu,"
            "\"supervisorQueuePackets\":%zu,\"supervisorQueueBytes\":%llu,\"heapBytes\":%s,\"heapLimit\":%llu,"
            "\"throttling\":%s,\"refused\":%llu,\"monitors\":%zu},\"plugins\":[",
            static_cast<unsigned long long>(events), rate, queued,
            static_cast<unsigned long long>(statistics.PeakBatch()), ipcPackets,
            static_cast<unsigned long long>(ipcBytes), heapKnown ? std::to_string(heap).c_str() : "null",
            static_cast<unsigned long long>(heapLimitShown), memoryOverLimit.load() ? "true" : "false",
            static_cast<unsigned long long>(core.refused), eventTap.Watchers());
        out = line;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const PluginCounterSnapshot& c = row.counters;
            if (i) out += ",";
            out += "{\"id\":" + JsonString(HexId(row.id)) + ",\"name\":" + JsonString(row.name);
            std::snprintf(line, sizeof line,
                          ",\"writes\":%llu,\"writeFailures\":%llu,\"writeMs\":%s,\"writeMaxMs\":%s,"
                          "\"ioctls\":%llu,\"ioctlFailures\":%llu,\"ioctlMs\":%s,\"ioctlMaxMs\":%s,"
                          "\"p99Ms\":%s,\"raised\":%llu,\"refused\":%llu,\"held\":%zu}",
                          static_cast<unsigned long long>(c.writes), static_cast<unsigned long long>(c.writeFailures),
                          Millis(c.writeNs).c_str(), Millis(c.writeMaxNs).c_str(),
                          static_cast<unsigned long long>(c.ioctls), static_cast<unsigned long long>(c.ioctlFailures),
                          Millis(c.ioctlNs).c_str(), Millis(c.ioctlMaxNs).c_str(), Millis(c.QuantileNs(0.99)).c_str(),
                          static_cast<unsigned long long>(c.raised), static_cast<unsigned long long>(c.refused),
                          row.held);
            out += line;
        }
        out += "]" + LongCallsJson() + "}";
        return out;
    }
    std::snprintf(
        line, sizeof line,
        "events %llu (%.0f/s)  queue %zu (peak %llu)  supervisor queue %zu packets %llu bytes  heap %s  "
        "throttling %s\n",
        static_cast<unsigned long long>(events), rate, queued, static_cast<unsigned long long>(statistics.PeakBatch()),
        ipcPackets, static_cast<unsigned long long>(ipcBytes),
        heapKnown ? (std::to_string(heap / 1024) + " KiB").c_str() : "unknown", memoryOverLimit.load() ? "on" : "off");
    out += line;
    std::snprintf(line, sizeof line, "%-16s %-10s %9s %9s %6s %10s %9s %9s %9s %7s %6s\n", "NAME", "ID", "WRITES",
                  "IOCTLS", "FAILED", "TIME_MS", "MAX_MS", "P99_MS", "RAISED", "REFUSED", "HELD");
    out += line;
    for (const Row& row : rows) {
        const PluginCounterSnapshot& c = row.counters;
        std::snprintf(line, sizeof line, "%s %-10s %9llu %9llu %6llu %10s %9s %9s %9llu %7llu %6zu\n",
                      TerminalColumn(row.name, 16).c_str(), HexId(row.id).c_str(),
                      static_cast<unsigned long long>(c.writes), static_cast<unsigned long long>(c.ioctls),
                      static_cast<unsigned long long>(c.writeFailures + c.ioctlFailures), Millis(c.TotalNs()).c_str(),
                      Millis(std::max(c.writeMaxNs, c.ioctlMaxNs)).c_str(), Millis(c.QuantileNs(0.99)).c_str(),
                      static_cast<unsigned long long>(c.raised), static_cast<unsigned long long>(c.refused), row.held);
        out += line;
    }
    out += LongCallsText();
    out.pop_back();
    return out;
}

std::string dvrcore::TapFilterOf(const std::vector<std::string>& filters, TapFilter* out) {
    TapFilter filter;
    for (const std::string& word : filters) {
        const size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        long long number = 0;
        if (key == "source") {
            filter.anySource = false;
            if (ParseInteger(value, &number)) {
                filter.sourceId = static_cast<uint64_t>(number);
            } else if (value == "core") {
                filter.sourceId = CoreId;
            } else {
                bool found = false;
                std::string known = "core";
                SharedLock lock(pluginsMutex);
                for (const PLUGININFO& plugin : plugins) {
                    known += ", " + PluginName(plugin.Id());
                    if (PluginName(plugin.Id()) == value || plugin.filename == value) {
                        filter.sourceId = plugin.Id();
                        found = true;
                        break;
                    }
                }
                if (!found) return "no plugin " + value.substr(0, 200) + " (there are: " + known + ")";
            }
        } else if (key == "kind" && ParseInteger(value, &number)) {
            filter.kind = static_cast<uint64_t>(number);
        } else if (key == "class" && ParseInteger(value, &number)) {
            filter.classBits = static_cast<uint64_t>(number);
        } else if (key == "level" && ParseDecimal(value, &number)) {
            filter.minLevel = number;
        } else if (key == "type" && !value.empty()) {
            std::istringstream names(value);
            for (std::string name; std::getline(names, name, ',');) {
                TapType type;
                if (!TapTypeOfName(name, &type)) return "unknown record type " + name.substr(0, 40);
                filter.types |= 1u << static_cast<unsigned>(type);
            }
        } else {
            return "bad monitor filter " + word.substr(0, 200);
        }
    }
    *out = filter;
    return std::string();
}

std::string dvrcore::MonitorAnswer(const std::vector<std::string>& filters, bool json, ControlSession& session) {
    TapFilter filter;
    const std::string wrong = TapFilterOf(filters, &filter);
    if (!wrong.empty()) return ErrorAnswer(json, wrong);

    auto watcher = eventTap.Watch(filter, session.Waker());
    if (!watcher) return ErrorAnswer(json, "too many monitors");
    session.Stream(
        [this, watcher, json] {
            std::vector<TapRecord> records;
            const uint64_t dropped = watcher->Take(&records, 256);
            std::string lines;
            if (dropped)
                lines += json ? "{\"dropped\":" + std::to_string(dropped) + "}\n"
                              : "-- dropped " + std::to_string(dropped) + " records\n";
            for (const TapRecord& record : records) lines += TapLine(record, json) + "\n";
            return lines;
        },
        [this, watcher] { eventTap.Unwatch(watcher); });
    return json ? "{\"monitoring\":true}" : "monitoring";
}

std::string dvrcore::TapLine(const TapRecord& record, bool json) {
    const time_t seconds = static_cast<time_t>(record.wallNs / 1000000000);
    const int millis = static_cast<int>((record.wallNs / 1000000) % 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char line[512];
    const bool packet = record.type == TapType::PacketIn || record.type == TapType::PacketOut;
    const std::string name = record.type == TapType::PacketIn ? std::string() : PluginName(record.sourceId);
    std::string text;
    const bool printable = PrintablePreview(record, &text);
    std::string delivered;
    for (uint16_t i = 0; i < record.deliveredCount && i < TapRecord::MaxDelivered; ++i) {
        std::string to;
        {
            SharedLock lock(pluginsMutex);
            for (const PLUGININFO& plugin : plugins) {
                if (plugin.Index() == record.delivered[i]) {
                    to = PluginName(plugin.Id());
                    break;
                }
            }
        }
        if (to.empty()) to = std::to_string(record.delivered[i]);
        if (json) {
            delivered += (i ? "," : "") + JsonString(to);
        } else {
            delivered += (i ? "," : "") + TerminalText(to);
        }
    }
    const unsigned more =
        record.deliveredCount > TapRecord::MaxDelivered ? record.deliveredCount - TapRecord::MaxDelivered : 0;

    if (json) {
        std::snprintf(line, sizeof line, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\",\"type\":\"%s\"",
                      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                      millis, TapTypeName(record.type));
        std::string out = line;
        if (record.type != TapType::PacketIn)
            out += ",\"source\":" + JsonString(HexId(record.sourceId)) + ",\"name\":" + JsonString(name);
        if (packet) {
            std::snprintf(line, sizeof line, ",\"index\":%u,\"packetType\":%u,\"length\":%lld",
                          record.packetTarget >> 20, record.packetType, static_cast<long long>(record.length));
            return out + line + "}";
        }
        std::snprintf(line, sizeof line, ",\"kind\":%llu,\"class\":%llu,\"level\":%d,\"length\":%lld",
                      static_cast<unsigned long long>(record.kind), static_cast<unsigned long long>(record.classBits),
                      static_cast<int32_t>(static_cast<uint32_t>(record.level)), static_cast<long long>(record.length));
        out += line;
        out += printable ? ",\"text\":" + JsonString(text) : ",\"hex\":\"" + HexPreview(record) + "\"";
        if (record.type == TapType::Refusal)
            out += ",\"reason\":" + JsonString(record.reason) + ",\"result\":" + std::to_string(record.result);
        if (record.type == TapType::Event)
            out +=
                ",\"deliveredCount\":" + std::to_string(record.deliveredCount) + ",\"deliveredTo\":[" + delivered + "]";
        return out + "}";
    }

    std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %-7s ", parts.tm_hour, parts.tm_min, parts.tm_sec, millis,
                  TapTypeName(record.type));
    std::string out = line;
    if (record.type != TapType::PacketIn) out += HexId(record.sourceId) + " " + TerminalText(name) + " ";
    if (packet) {
        std::snprintf(line, sizeof line, "index=%u type=%u len=%lld", record.packetTarget >> 20, record.packetType,
                      static_cast<long long>(record.length));
        return out + line;
    }
    std::snprintf(line, sizeof line, "kind=0x%llx class=0x%llx level=%d len=%lld ",
                  static_cast<unsigned long long>(record.kind), static_cast<unsigned long long>(record.classBits),
                  static_cast<int32_t>(static_cast<uint32_t>(record.level)), static_cast<long long>(record.length));
    out += line;
    out += printable ? TerminalQuoted(text) : HexPreview(record);
    if (record.type == TapType::Refusal)
        out += std::string(" reason=") + record.reason + " result=" + std::to_string(record.result);
    if (record.type == TapType::Event) {
        out += " -> " + (delivered.empty() ? std::string("nobody") : delivered);
        if (more) out += " +" + std::to_string(more);
    }
    return out;
}

void dvrcore::NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason) {
    if (!LiveViewBuilt) return;
    statistics.Refused(DVR_PLUGIN_INDEX(event.sourceId));
    if (!eventTap.Watching()) return;
    TapRecord record = TapRecord::OfEvent(TapType::Refusal, event);
    record.whole = &event;
    record.result = result;
    record.reason = reason;
    eventTap.Publish(record);
}

void dvrcore::NoteEvent(TapType type, const _EventParmsIn& event) {
    eventTap.Publish(TapRecord::OfWholeEvent(type, event));
}

void dvrcore::NotePacket(TapType type, uint64_t sourceId, const void* packet, uint64_t length) {
    if (!LiveViewBuilt || !eventTap.Watching()) return;
    TapRecord record;
    record.type = type;
    record.sourceId = sourceId;
    record.length = static_cast<int64_t>(length);
    if (packet && length >= 12) {
        std::memcpy(&record.packetTarget, static_cast<const uint8_t*>(packet) + 4, sizeof record.packetTarget);
        std::memcpy(&record.packetType, static_cast<const uint8_t*>(packet) + 8, sizeof record.packetType);
    }
    if (packet && length > 16)
        record.SetPreview(static_cast<const uint8_t*>(packet) + 16, static_cast<int64_t>(length - 16));
    record.bytes = packet;
    record.byteCount = packet ? length : 0;
    eventTap.Publish(record);
}

void dvrcore::ReportSlowDelivery(unsigned index, const char* what, int64_t tookNs, const std::string* filename) {
    std::string found;
    if (!filename) {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (plugin.Index() == index) found = plugin.filename;
        }
        filename = &found;
    }
    CoreLog(LogWarning, "plugin %s %s took %lld ms", filename->c_str(), what, static_cast<long long>(tookNs / 1000000));
}

void dvrcore::SampleEventRate() {
    shownHeapLimit.store(heapLimit);
    const int64_t now = Now();
    const uint64_t events = statistics.DispatchedEvents();
    if (rateWindowNs == 0 || now < rateWindowNs) {
        rateWindowNs = now;
        rateWindowEvents = events;
        return;
    }
    if (now - rateWindowNs < 1000000000) return;
    eventsPerSecond = static_cast<double>(events - rateWindowEvents) * 1e9 / static_cast<double>(now - rateWindowNs);
    shownEventsPerSecond.store(eventsPerSecond);
    rateWindowNs = now;
    rateWindowEvents = events;
}
