// What the control socket answers: the core's state for dvrcore-ctl and dvrcore-top, and run-time
// log levels, which take the same road as a configuration update a plugin raises.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "core/dvrcore.h"
#include "logging/log.h"
#include "monitor/control_socket.h"
#include "monitor/json_text.h"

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
    return "error: " + text;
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
    controlServer = std::make_unique<ControlServer>(
        ioService,
        [this](const std::string& request, ControlSession& session) { return AnswerControlRequest(request, session); },
        [](const std::string& text) { CoreLog(LogWarning, "%s", text.c_str()); });
    std::string why;
    if (controlServer->Open(ControlSocketName, &why)) return true;
    CoreLog(LogWarning, "control socket %s not made: %s", ControlSocketName, why.c_str());
    controlServer.reset();
    return false;
}

std::string dvrcore::AnswerControlRequest(const std::string& request, ControlSession&) {
    std::vector<std::string> words = Words(request);
    const bool json = TakeJsonFlag(words);
    if (words.empty()) return ErrorAnswer(json, "empty request; try help");
    const std::string& verb = words[0];
    if (verb == "status" && words.size() == 1) return StatusAnswer(json);
    if (verb == "log-level" && words.size() == 3) return LogLevelAnswer(words[1], words[2], json);
    if (verb == "help") {
        const char* text = "requests: status, log-level PLUGIN LEVEL, help; add --json for JSON";
        return json ? "{\"help\":" + JsonString(text) + "}" : std::string(text);
    }
    return ErrorAnswer(json, "unknown request: " + request.substr(0, 200));
}

std::string dvrcore::StatusAnswer(bool json) {
    std::vector<PluginRow> rows;
    {
        std::shared_lock<std::shared_mutex> lock(pluginsMutex);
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
    const bool supervised = IpcChannelOpen();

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
        out += "]}";
        return out;
    }

    char line[512];
    std::snprintf(line, sizeof line, "core %s (%s %s), process %d%s\n", CoreVersion(), productFamily.c_str(),
                  productVersion.c_str(), static_cast<int>(getpid()),
                  memoryOverLimit.load() ? ", throttling video" : "");
    out += line;
    if (!supervised) {
        out += "supervisor: none\n";
    } else if (!identified) {
        out += supervisorLost.load() ? "supervisor: lost\n" : "supervisor: not identified\n";
    } else {
        out += "supervisor: " + supervisorName + " " + supervisorVersionText +
               (supervisorLost.load() ? " (lost)" : "") + "\n";
    }
    std::snprintf(line, sizeof line, "%-10s %5s %-16s %5s %5s %7s %8s %8s  %s\n", "ID", "INDEX", "NAME", "OPEN",
                  "LEVEL", "DEFAULT", "LOAD_MS", "OPEN_MS", "FILE");
    out += line;
    for (const PluginRow& row : rows) {
        const unsigned index = DVR_PLUGIN_INDEX(row.id);
        std::snprintf(line, sizeof line, "%-10s %5u %-16.16s %5d %5d %7d %8lld %8lld  %s\n", HexId(row.id).c_str(),
                      index, row.name.c_str(), row.openCode, LogLevelAt(index),
                      index < LogLevelArraySize ? logLevelDefault[index].load() : -1,
                      static_cast<long long>(row.loadTimeMs), static_cast<long long>(row.openTimeMs),
                      row.filename.c_str());
        out += line;
    }
    for (const auto& [filename, error] : failedPlugins) out += "failed: " + filename + ": " + error + "\n";
    out.pop_back();
    return out;
}

std::string dvrcore::LogLevelAnswer(const std::string& who, const std::string& levelText, bool json) {
    long long level = 0;
    if (!ParseInteger(levelText, &level) || level < -1 || level > 100)
        return ErrorAnswer(json, "level must be a number from -1 to 100: " + levelText.substr(0, 40));

    uint64_t id = 0;
    std::string name;
    long long number = 0;
    const bool numeric = ParseInteger(who, &number);
    {
        std::shared_lock<std::shared_mutex> lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            const std::string pluginName = PluginName(plugin.Id());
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
        return ErrorAnswer(json, "no plugin " + who.substr(0, 200));
    }
    const unsigned index = DVR_PLUGIN_INDEX(id);
    if (index >= LogLevelArraySize) return ErrorAnswer(json, "plugin " + name + " has no log level table entry");

    // The plugins hear of it as of any update; the core applies it now, so the answer comes
    // after the change, and the copy the dispatch loop hands back later finds nothing to change.
    const std::string update = "<Corv Delta=\"1\"><Modules><Module><Plugin ID=\"" +
                               std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id))) + "\" LogLevel=\"" +
                               std::to_string(level) + "\"/></Module></Modules></Corv>";
    ApplyConfigurationUpdate(update);
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = CoreId;
    event.kind = KindConfigUpdate;
    event.data = const_cast<char*>(update.c_str());
    event.length = static_cast<int32_t>(update.size() + 1);
    _EventParmsOut out{sizeof out, 1, 0};
    PluginEvent(&event, &out);

    if (json)
        return "{\"ok\":true,\"id\":" + JsonString(HexId(id)) + ",\"name\":" + JsonString(name) +
               ",\"logLevel\":" + std::to_string(level) + "}";
    return "log level of " + name + " (" + HexId(id) + ") is " + std::to_string(level);
}
