// The control socket's answers, each written once through a Reply.
#include "live_view/answers.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/decimal.h"
#include "core/fault_report.h"
#include "core/thread_role.h"
#include "health/call_watch.h"
#include "live_view/control_server.h"
#include "live_view/live_view.h"
#include "live_view/statistics.h"

namespace {

// Splits at white space, a run of it counting once, so a blank line yields no words and Answer
// refuses it as empty. There is no quoting: a plugin whose name holds a blank has to be given
// another way, such as by its id.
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
            // erase returns the word after the removed one, so the iterator must not be advanced
            // as well, or that word would go unchecked. Every "--json" goes, wherever it stands,
            // which lets Answer count the remaining words.
            it = words.erase(it);
        } else {
            ++it;
        }
    }
    return json;
}

// "0x" and at least eight upper-case digits; written by hand, as each monitor line has one.
std::string HexId(uint64_t id) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    char text[2 + 16];
    // Filled from the end backwards, since the lowest digit comes first. The size is exact: a
    // 64-bit id has at most 16 digits, plus "0x". Id 0 gives 0x00000000, and 0x123456789 keeps its
    // nine digits.
    char* const end = text + sizeof text;
    char* at = end;
    do {
        *--at = Digits[id & 0xF];
        id >>= 4;
    } while (id != 0 || end - at < 8);
    *--at = 'x';
    *--at = '0';
    return std::string(at, static_cast<size_t>(end - at));
}

// Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal: "0x10" is 16 and "010" is 8.
// *value may be written even when the result is false, so callers must test the result first.
bool ParseInteger(const std::string& text, long long* value) {
    // strtoll would read an empty text as 0 with no error and end on the terminator, which the
    // last test would accept.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    // An out-of-range number sets errno, and trailing characters leave end short of the
    // terminator; either one fails the whole text.
    return errno == 0 && *end == '\0';
}

// snprintf bounds the result: a value needing more than 47 characters is cut short, not written
// past the buffer.
std::string Fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Nanoseconds as milliseconds with three decimals: 1234567 gives "1.235".
std::string Millis(uint64_t nanoseconds) {
    return Fixed(static_cast<double>(nanoseconds) / 1e6, 3);
}

// The previous run's end and the calls running long, for the status answer; the second alone for
// the statistics answer.
void LongCalls(Reply& reply) {
    reply.List("longCalls");
    // The list dates from the watch thread's last look, so a call named here may have returned
    // since. The sentence is built from the same seconds as the field, so the two agree.
    for (const LongCall& call : CallWatch::Running()) {
        reply.Map()
            .Field("index", call.pluginIndex, Hidden)
            .Field("plugin", RecordedPluginName(call.pluginIndex), Hidden)
            .Field("call", PluginCallName(call.call), Hidden)
            .Field("seconds", call.seconds, Hidden)
            .Field("text", LongPluginCallName(call, call.seconds), Inline("long call: "))
            .Text("\n")
            .End();
    }
    reply.End();
}

// Writes into the map its caller has open and leaves closing it to that caller. An empty summary
// becomes a null previousRun and adds no line to the text.
void FaultStatus(Reply& reply) {
    const std::string previous = PreviousRunSummary();
    if (previous.empty())
        reply.Null("previousRun");
    else
        reply.Field("previousRun", previous, Inline("previous run: ")).Text("\n");
    LongCalls(reply);
}

const std::vector<ReplyColumn> PluginColumns = {
    {"ID", -10, ""},     {"INDEX", 5, " "},   {"NAME", -16, " ", true}, {"OPEN", 5, " "}, {"LEVEL", 5, " "},
    {"DEFAULT", 7, " "}, {"LOAD_MS", 8, " "}, {"OPEN_MS", 8, " "},      {"FILE", 0, "  "},
};
// Indexes into PluginColumns: the enumerators must keep the order of the table above, or values
// land under the wrong heading.
enum PluginColumn { PcId, PcIndex, PcName, PcOpen, PcLevel, PcDefault, PcLoad, PcOpenMs, PcFile };

const std::vector<ReplyColumn> StatsColumns = {
    {"NAME", -16, "", true}, {"ID", -10, " "},    {"WRITES", 9, " "}, {"IOCTLS", 9, " "},
    {"FAILED", 6, " "},      {"TIME_MS", 10, " "}, {"MAX_MS", 9, " "}, {"P99_MS", 9, " "},
    {"RAISED", 9, " "},      {"REFUSED", 7, " "},  {"HELD", 6, " "},
};
// Tied to StatsColumns by position in the same way; a column added, moved or removed changes both.
enum StatsColumn { ScName, ScId, ScWrites, ScIoctls, ScFailed, ScTime, ScMax, ScP99, ScRaised, ScRefused, ScHeld };

// The one source of the type names, both for monitor lines and, through TapTypeOfName, for the
// type= filter. The help text in Answer repeats them by hand and has to follow a change here.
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

// Compares against the names TapTypeName gives, so the two directions cannot drift apart. A new
// type must also join this list, or type= refuses its name. *type is left alone when nothing
// matches.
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
    // The final NUL is dropped only when the preview holds the whole payload. "abc" with its NUL,
    // length 4 and preview 4, shows as abc; in a preview cut from a longer payload a last zero
    // byte is data and sends the record to the hex form.
    if (size > 0 && record.preview[size - 1] == 0 && static_cast<int64_t>(size) == record.length) --size;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = record.preview[i];
        // Only 0x20 to 0x7E pass. A line feed, a tab or a byte of a multi-byte character makes the
        // whole preview hex, so a payload cannot break a monitor line in two.
        if (c < 0x20 || c >= 0x7F) return false;
    }
    text->assign(reinterpret_cast<const char*>(record.preview), size);
    // An empty payload gets here too and counts as printable, with empty text.
    return true;
}

std::string HexPreview(const TapRecord& record) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex(2 * static_cast<size_t>(record.previewLength), '0');
    for (size_t i = 0; i < record.previewLength; ++i) {
        // High half first, so the byte 0x4F becomes "4f".
        hex[2 * i] = Digits[record.preview[i] >> 4];
        hex[2 * i + 1] = Digits[record.preview[i] & 0xF];
    }
    return hex;
}

// value in exactly width decimal digits, at *at, which moves past them.
void PutDigits(char*& at, unsigned value, int width) {
    // Works from the last digit to the first, padding with zeros: 7 in width 2 gives "07". Digits
    // beyond the width are lost, and no terminator is written.
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    at += width;
}
}  // namespace

// Copies the ids and names once, so that a batch of tap lines can be named without fetching the
// plugin list for every record.
TapNames::TapNames(const CoreView& view) : view_(view) {
    for (PluginEntry& entry : view.Plugins()) plugins_.emplace_back(entry.id, std::move(entry.name));
}

std::string TapNames::OfSource(uint64_t id) const {
    for (const auto& [plugin, name] : plugins_) {
        if (plugin == id) return name;
    }
    // An id that was not in the list when this object was made is looked up in the view at the
    // time of the call.
    return view_.PluginName(id);
}

// Delivery records hold plugin indexes, not ids, so the index is taken out of each known id for
// the comparison. An unnamed plugin or an unknown index shows as its number.
std::string TapNames::OfIndex(unsigned index) const {
    for (const auto& [plugin, name] : plugins_) {
        if (DVR_PLUGIN_INDEX(plugin) == index) return name.empty() ? std::to_string(index) : name;
    }
    return std::to_string(index);
}

// Picks the handler by the first word and, for requests of fixed form, by the word count too, so
// "status now" is refused as unknown. Handlers write to the Reply that Rendered supplies, as text
// or JSON; only log-level may put its answer off.
std::string Answers::Answer(const std::string& request, ControlSession& session) {
    std::vector<std::string> words = Words(request);
    const bool json = TakeJsonFlag(words);
    // The Prometheus text is a form of its own, which has no JSON.
    if (!json && words.size() == 1 && words[0] == "metrics") return Metrics();
    bool later = false;
    std::string answer = Rendered(json, [&](Reply& reply) {
        const std::string verb = words.empty() ? std::string() : words[0];
        // The empty case is split off because begin() + 1 on an empty vector would step past its
        // end.
        const std::vector<std::string> rest(words.empty() ? words.end() : words.begin() + 1, words.end());
        if (words.empty()) {
            Refuse(reply, "empty request; try help");
        } else if (verb == "status" && words.size() == 1) {
            Status(reply);
        } else if (verb == "log-level" && words.size() == 3) {
            later = LogLevel(words[1], words[2], reply, session);
        } else if (verb == "stats" && words.size() == 1) {
            Stats(reply);
        } else if (verb == "metrics" && words.size() == 1) {
            // Reached only with --json, since the plain request was answered above.
            Refuse(reply, "metrics are text only");
        } else if (verb == "monitor") {
            Monitor(rest, json, reply, session);
        } else if (verb == "capture") {
            Capture(rest, reply, session);
        } else if (verb == "help") {
            reply.Map()
                .Field("help",
                       "requests: status, stats, metrics, log-level PLUGIN LEVEL, monitor [source=ID|NAME] [kind=N] "
                       "[class=N] [level=N] [type=event,log,ipc-in,ipc-out,refused,request,cancel], capture [the "
                       "monitor's filters] [cap=BYTES] [buffer=BYTES], help; add --json for JSON",
                       Inline(""))
                .End();
        } else {
            Refuse(reply, "unknown request: " + request.substr(0, 200));
        }
    });
    // When log-level has put its answer off, the session's replier sends it, so nothing may be
    // returned here or the client would be answered twice.
    return later ? std::string() : answer;
}

void Answers::Status(Reply& reply) const {
    const std::vector<PluginEntry> plugins = view_.Plugins();
    const SupervisorIdentity supervisor = view_.Supervisor();
    // Read once, so the JSON field and the words in the text cannot disagree within one answer.
    const bool throttling = view_.Throttling();

    // Opens two maps: "core" is closed at the end of the next statement, the outer one only at the
    // end of this method, after FaultStatus has added its part.
    reply.Map().Map("core");
    reply.Field("version", CoreVersion(), Inline("core "))
        .Field("product", view_.ProductFamily(), Inline(" ("))
        .Field("productVersion", view_.ProductVersion(), Inline(" "))
        .Text(")")
        .Field("pid", static_cast<int64_t>(getpid()), Inline(", process "))
        .Field("throttling", throttling, Hidden)
        .Text(throttling ? ", throttling video\n" : "\n")
        .End();

    if (!supervisor.linked) {
        reply.Null("supervisor").Text("supervisor: none\n");
    } else {
        // The text has four forms: "not identified", "lost" when it went before it was identified,
        // the name and version, or those followed by "(lost)". Name and version stay out of the
        // text until it is identified, but the fields are written in every case.
        const bool named = supervisor.identified;
        reply.Map("supervisor").Text("supervisor: ").Field("identified", named, Hidden);
        if (!named) reply.Text(supervisor.lost ? "lost" : "not identified");
        reply.Field("name", supervisor.name, named ? Inline("") : Hidden)
            .Field("version", supervisor.version, named ? Inline(" ") : Hidden)
            .Field("lost", supervisor.lost, Hidden)
            .Text(named && supervisor.lost ? " (lost)\n" : "\n")
            .End();
    }

    reply.Table("plugins", PluginColumns);
    for (const PluginEntry& plugin : plugins) {
        const unsigned index = DVR_PLUGIN_INDEX(plugin.id);
        // Fields are placed by column, not by the order of the calls: file is written fourth here
        // yet stands last in the table.
        reply.Row()
            .Field("id", HexId(plugin.id), InColumn(PcId))
            .Field("index", index, InColumn(PcIndex))
            .Field("name", plugin.name, InColumn(PcName))
            .Field("file", plugin.file, InColumn(PcFile))
            .Field("openCode", plugin.openCode, InColumn(PcOpen))
            .Field("logLevel", view_.LogLevel(index), InColumn(PcLevel))
            .Field("logLevelDefault", view_.LogLevelDefault(index), InColumn(PcDefault))
            .Field("loadTimeMs", plugin.loadTimeMs, InColumn(PcLoad))
            .Field("openTimeMs", plugin.openTimeMs, InColumn(PcOpenMs))
            .End();
    }
    reply.End();

    reply.List("failed");
    for (const auto& [file, reason] : view_.FailedPlugins())
        reply.Map().Field("file", file, Inline("failed: ")).Field("reason", reason, Inline(": ")).Text("\n").End();
    reply.End();
    FaultStatus(reply);
    reply.End();
}

// True means the answer was put off and will come through the session's replier; false means that
// reply holds the answer now, be it a refusal or a result. All checks come before the change is
// requested.
bool Answers::LogLevel(const std::string& who, const std::string& levelText, Reply& reply,
                       ControlSession& session) {
    long long level = 0;
    if (!ParseDecimal(levelText, &level) || level < -1 || level > 100) {
        Refuse(reply, "level must be a number from -1 to 100: " + levelText.substr(0, 40));
        return false;
    }
    uint64_t id = 0;
    std::string name;
    long long number = 0;
    const bool numeric = ParseInteger(who, &number);
    std::string known = "core";  // the names there are, for an answer to a name that is not
    for (const PluginEntry& plugin : view_.Plugins()) {
        known += ", " + plugin.name;
        // The number, the name and the file name are tried together for each plugin, and the first
        // plugin that fits any of them is taken.
        if ((numeric && static_cast<uint64_t>(number) == plugin.id) || who == plugin.name || who == plugin.file) {
            id = plugin.id;
            name = plugin.name;
            break;
        }
    }
    if (!name.empty()) {
    } else if (who == "core" || (numeric && static_cast<uint64_t>(number) == CoreId)) {
        id = CoreId;
        name = "core";
    } else {
        Refuse(reply, "no plugin " + who.substr(0, 200) + " (there are: " + known + ")");
        return false;
    }
    // Tested before the answer is written, because that answer already says ok.
    if (!view_.HasLogLevelEntry(DVR_PLUGIN_INDEX(id))) {
        Refuse(reply, "plugin " + name + " has no log level table entry");
        return false;
    }
    reply.Map()
        .Field("ok", true, Hidden)
        .Field("id", HexId(id), Hidden)
        .Field("name", name, Inline("log level of "))
        .Text(" (" + HexId(id) + ")")
        .Field("logLevel", level, Inline(" is "))
        .End();
    if (!live_) return false;
    // Defer comes before the request, so the session already expects a late answer should the
    // callback run before ChangeLogLevel returns.
    session.Defer();
    // The callback owns its copy of the replier and the finished answer. It must not refer to
    // session or reply, which are the caller's and may be gone when it runs.
    live_->ChangeLogLevel(id, static_cast<int>(level),
                          [replier = session.Replier(), answer = reply.Take()] { replier(answer); });
    return true;
}

void Answers::Stats(Reply& reply) const {
    struct Row {
        uint64_t id;
        std::string name;
        PluginCounterSnapshot counters;
        size_t held;
    };
    std::vector<Row> rows;
    const CoreStatistics& statistics = view_.Statistics();
    for (PluginEntry& plugin : view_.Plugins()) rows.push_back({plugin.id, std::move(plugin.name), {}, 0});
    for (Row& row : rows) {
        // Counters are copied into the rows before sorting. Calls go on meanwhile, and a sort
        // comparing live figures could see its order change under it.
        row.counters = statistics.Snapshot(DVR_PLUGIN_INDEX(row.id));
        row.held = view_.HeldBy(row.id);
    }
    // Puts the plugin that has used the most time first. Ties keep the order of the plugin list:
    // totals of 5, 0, 9 and 0 ms come out as 9, 5 and the two zeros as they stood.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.counters.TotalNs() > b.counters.TotalNs(); });
    // Index 0 is the core's own slot; of its counters only refused is used, in the core map below.
    const PluginCounterSnapshot core = statistics.Snapshot(0);
    const size_t queued = view_.QueuedEvents();
    // Handed over and not yet written: the send queue and what is on its way to it.
    const SupervisorQueueFigures sending = view_.SupervisorQueue();
    uint64_t heap = 0;
    // heap means something only when this is true; otherwise the answer carries null and the text
    // says "unknown", not 0.
    const bool heapKnown = view_.HeapBytes(&heap);
    const double rate = view_.EventsPerSecond();
    const bool throttling = view_.Throttling();

    reply.Map().Map("core");
    // Each label also finishes the text of the field before it, as in "queue 0 (peak 3)
    // supervisor queue 2 packets 100 bytes", where the bracket after 3 belongs to the next label.
    // Moving or dropping a field therefore breaks its neighbours' text. A rate of 12.34 shows as
    // 12.3 in the field and 12 in the text.
    reply.Field("events", statistics.DispatchedEvents(), Inline("events "))
        .Field("eventsPerSecond", Decimal{Fixed(rate, 1)}, Hidden)
        .Text(" (" + Fixed(rate, 0) + "/s)")
        .Field("queueDepth", queued, Inline("  queue "))
        .Field("queuePeak", statistics.PeakBatch(), Inline(" (peak "))
        .Field("supervisorQueuePackets", sending.packets, Inline(")  supervisor queue "))
        .Field("supervisorQueueBytes", sending.bytes, Inline(" packets "))
        .Text(" bytes  heap ");
    if (heapKnown)
        reply.Field("heapBytes", heap, Hidden).Text(std::to_string(heap / 1024) + " KiB");
    else
        reply.Null("heapBytes").Text("unknown");
    reply.Field("heapLimit", view_.HeapLimit(), Hidden)
        .Field("throttling", throttling, Hidden)
        .Text(throttling ? "  throttling on\n" : "  throttling off\n")
        .Field("refused", core.refused, Hidden)
        .Field("monitors", tap_.Watchers(), Hidden)
        .End();

    reply.Table("plugins", StatsColumns);
    for (const Row& row : rows) {
        const PluginCounterSnapshot& c = row.counters;
        // JSON keeps Write and IOCTL figures apart, while the table joins them in cells of its
        // own: 2 failed Writes and 1 failed IOCTL make 3 under FAILED. MAX_MS is the larger of the
        // two maxima, not their sum.
        reply.Row()
            .Field("id", HexId(row.id), InColumn(ScId))
            .Field("name", row.name, InColumn(ScName))
            .Field("writes", c.writes, InColumn(ScWrites))
            .Field("writeFailures", c.writeFailures, Hidden)
            .Field("writeMs", Decimal{Millis(c.writeNs)}, Hidden)
            .Field("writeMaxMs", Decimal{Millis(c.writeMaxNs)}, Hidden)
            .Field("ioctls", c.ioctls, InColumn(ScIoctls))
            .Field("ioctlFailures", c.ioctlFailures, Hidden)
            .Field("ioctlMs", Decimal{Millis(c.ioctlNs)}, Hidden)
            .Field("ioctlMaxMs", Decimal{Millis(c.ioctlMaxNs)}, Hidden)
            .Field("p99Ms", Decimal{Millis(c.QuantileNs(0.99))}, InColumn(ScP99))
            .Field("raised", c.raised, InColumn(ScRaised))
            .Field("refused", c.refused, InColumn(ScRefused))
            .Field("held", row.held, InColumn(ScHeld))
            .Cell(ScFailed, std::to_string(c.writeFailures + c.ioctlFailures))
            .Cell(ScTime, Millis(c.TotalNs()))
            .Cell(ScMax, Millis(std::max(c.writeMaxNs, c.ioctlMaxNs)))
            .End();
    }
    reply.End();
    LongCalls(reply);
    reply.End();
}

// Returns an empty string on success, else the complaint to show. *out is set only once every word
// has been accepted, so a refused request leaves the caller's filter as it was.
std::string Answers::FilterOf(const std::vector<std::string>& filters, TapFilter* out) const {
    TapFilter filter;
    for (const std::string& word : filters) {
        const size_t equals = word.find('=');
        // Splits at the first '=': "kind=5" gives kind and 5. Without one the whole word is the
        // key and the value is empty, so a bare "kind" ends up in the refusal below.
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        long long number = 0;
        if (key == "source") {
            filter.anySource = false;
            if (ParseInteger(value, &number)) {
                // A number is taken as it is, without checking that a plugin has that id.
                filter.sourceId = static_cast<uint64_t>(number);
            } else if (value == "core") {
                filter.sourceId = CoreId;
            } else {
                bool found = false;
                std::string known = "core";
                for (const PluginEntry& plugin : view_.Plugins()) {
                    known += ", " + plugin.name;
                    if (plugin.name == value || plugin.file == value) {
                        filter.sourceId = plugin.id;
                        found = true;
                        break;
                    }
                }
                if (!found) return "no plugin " + value.substr(0, 200) + " (there are: " + known + ")";
            }
        } else if (key == "kind" && ParseInteger(value, &number)) {
            // Hexadecimal works as well, so the 0x values of a monitor line can be given back as
            // they are. A second kind= replaces the first.
            filter.kind = static_cast<uint64_t>(number);
        } else if (key == "class" && ParseInteger(value, &number)) {
            filter.classBits = static_cast<uint64_t>(number);
        } else if (key == "level" && ParseDecimal(value, &number)) {
            filter.minLevel = number;
        } else if (key == "type" && !value.empty()) {
            std::istringstream names(value);
            // "event," is accepted, as getline yields nothing after a final comma, but
            // "event,,log" yields an empty name in the middle and is refused.
            for (std::string name; std::getline(names, name, ',');) {
                TapType type;
                if (!TapTypeOfName(name, &type)) return "unknown record type " + name.substr(0, 40);
                // Types add up, one bit each, across the commas and across repeated type= words,
                // unlike the other keys, where the last word wins.
                filter.types |= 1u << static_cast<unsigned>(type);
            }
        } else {
            return "bad monitor filter " + word.substr(0, 200);
        }
    }
    *out = filter;
    return std::string();
}

// Checks the filter, registers a watcher with the tap, then gives the session two callbacks: one
// turns waiting records into lines, the other ends the watch. Both keep the watcher and this
// object's address, so this object must outlive the stream.
void Answers::Monitor(const std::vector<std::string>& filters, bool json, Reply& reply, ControlSession& session) {
    TapFilter filter;
    const std::string wrong = FilterOf(filters, &filter);
    if (!wrong.empty()) return Refuse(reply, wrong);
    auto watcher = tap_.Watch(filter, session.Waker());
    // Nothing has been registered at this point, so there is no watch to undo.
    if (!watcher) return Refuse(reply, "too many monitors");
    session.Stream(
        [this, watcher, json] {
            // Room made before the tap's lock is taken, which publishers wait on.
            std::vector<TapRecord> records;
            records.reserve(256);
            // The limit must not exceed the room reserved above, or the vector could grow while
            // the lock is held. A nonzero count of dropped records gets a line of its own, ahead
            // of this batch.
            const uint64_t dropped = watcher->Take(&records, 256);
            std::string lines;
            if (dropped) {
                lines += Rendered(json, [dropped](Reply& line) {
                    line.Map().Field("dropped", dropped, Inline("-- dropped ")).Text(" records").End();
                });
                lines += '\n';
            }
            // Leaves before the plugin list is fetched; lines may still hold the dropped notice.
            if (records.empty()) return lines;
            // Made anew for each batch: up to 256 records share one copy of the list, and a plugin
            // that has since appeared is found by the next batch.
            const TapNames names(view_);
            EitherReply line(json);
            for (const TapRecord& record : records) {
                TapLine(record, names, *line);
                line->MoveTo(lines);
                lines += '\n';
            }
            return lines;
        },
        [this, watcher] { tap_.Unwatch(watcher); });
    // Reached only once the stream is set up; the refusals above have already returned with their
    // own answer.
    reply.Map().Field("monitoring", true, Hidden).Text("monitoring").End();
}

std::string Answers::TapLine(const TapRecord& record, const TapNames& names, bool json) {
    return Rendered(json, [&](Reply& reply) { TapLine(record, names, reply); });
}

// Writes one record as one map. Packet records end early with their index, type and length; the
// others go on with kind, class, level and a preview, refusals adding reason and result and events
// the plugins they went to.
void Answers::TapLine(const TapRecord& record, const TapNames& names, Reply& reply) {
    // 1700000000123000000 ns splits into 1700000000 s, which is the date in the example below, and
    // 123 ms.
    const time_t seconds = static_cast<time_t>(record.wallNs / 1000000000);
    const int millis = static_cast<int>((record.wallNs / 1000000) % 1000);
    struct tm parts {};
    // UTC, as the Z at the end of the stamp states; the _r form fills this call's own buffer, so
    // threads do not share one.
    gmtime_r(&seconds, &parts);
    // 2023-11-14T22:13:20.123Z; the text form shows the time of day alone.
    char stamp[32];
    // Written by hand into 24 of the 32 bytes with no terminator, so the stamp may be used only
    // through views that carry a length.
    char* at = stamp;
    PutDigits(at, static_cast<unsigned>(parts.tm_year + 1900) % 10000, 4);
    *at++ = '-';
    PutDigits(at, static_cast<unsigned>(parts.tm_mon + 1), 2);
    *at++ = '-';
    PutDigits(at, static_cast<unsigned>(parts.tm_mday), 2);
    *at++ = 'T';
    char* const clock = at;
    PutDigits(at, static_cast<unsigned>(parts.tm_hour), 2);
    *at++ = ':';
    PutDigits(at, static_cast<unsigned>(parts.tm_min), 2);
    *at++ = ':';
    PutDigits(at, static_cast<unsigned>(parts.tm_sec), 2);
    *at++ = '.';
    PutDigits(at, static_cast<unsigned>(millis), 3);
    // Taken before the Z is added, so the text shows 22:13:20.123. It points into stamp, which
    // lives to the end of this method.
    const std::string_view timeOfDay(clock, static_cast<size_t>(at - clock));
    *at++ = 'Z';

    reply.Map().Field("time", std::string_view(stamp, static_cast<size_t>(at - stamp)), Hidden).Text(timeOfDay);
    // Width 7 fits the longest names, ipc-out, refused and request, and keeps what follows
    // aligned.
    reply.Field("type", TapTypeName(record.type), Inline(" ", -7)).Text(" ");
    if (record.type != TapType::PacketIn)
        reply.Field("source", HexId(record.sourceId), Inline(""))
            .Field("name", names.OfSource(record.sourceId), Inline(" "))
            .Text(" ");
    if (record.type == TapType::PacketIn || record.type == TapType::PacketOut) {
        // The index is what remains of the target above its low 20 bits: 0x00300000 gives 3.
        reply.Field("index", record.packetTarget >> 20, Inline("index="))
            .Field("packetType", record.packetType, Inline(" type="))
            .Field("length", record.length, Inline(" len="))
            .End();
        // The map is closed by now; going on would add event fields to it and close it a second
        // time.
        return;
    }
    // The level is cut to its low 32 bits and read as signed, so a stored 0xFFFFFFFF shows as -1.
    reply.Field("kind", record.kind, Inline("kind=0x", 0, TextStyle::Hex))
        .Field("class", record.classBits, Inline(" class=0x", 0, TextStyle::Hex))
        .Field("level", static_cast<int32_t>(static_cast<uint32_t>(record.level)), Inline(" level="))
        .Field("length", record.length, Inline(" len="))
        .Text(" ");
    std::string text;
    // A record carries either text or hex, never both. The quotes tell the text "4f" from the byte
    // 4f.
    if (PrintablePreview(record, &text))
        reply.Field("text", text, Inline("", 0, TextStyle::Quoted));
    else
        reply.Field("hex", HexPreview(record), Inline(""));
    if (record.type == TapType::Refusal)
        reply.Field("reason", record.reason, Inline(" reason=")).Field("result", record.result, Inline(" result="));
    if (record.type == TapType::Event) {
        // The count may exceed the indexes stored in the record, so the loop stops at the array's
        // size. With room for 8 and a count of 11, eight names would be followed by " +3"; the
        // full count stays in deliveredCount.
        const size_t named = std::min<size_t>(record.deliveredCount, TapRecord::MaxDelivered);
        reply.Field("deliveredCount", record.deliveredCount, Hidden).List("deliveredTo").Text(" -> ");
        for (size_t i = 0; i < named; ++i) reply.Item(names.OfIndex(record.delivered[i]), Inline(i ? "," : ""));
        if (named == 0) reply.Text("nobody");
        reply.End();
        if (record.deliveredCount > TapRecord::MaxDelivered)
            reply.Text(" +" + std::to_string(record.deliveredCount - TapRecord::MaxDelivered));
    }
    reply.End();
}
