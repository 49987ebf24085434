// Console and system-log output of passing log messages.
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/dvrcore.h"

namespace {

// Decided once per process: a later redirection to a terminal changes nothing.
bool StdoutIsTerminal() {
    static const bool terminal = isatty(fileno(stdout)) == 1;
    return terminal;
}

constexpr int LevelColours[5] = {5, 2, 3, 1, 1};

}  // namespace

void dvrcore::PrintLog(uint64_t id, uint64_t level, const char* text) {
    if (!text) return;
    const bool terminal = StdoutIsTerminal();
    if (level == 100) syslog(LOG_CRIT, "%s", text);
    if (!terminal || backgroundMode.load()) return;

    const time_t now = time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);

    char name[8] = "?";
    {
        std::lock_guard<std::mutex> lock(pluginNamesMutex);
        auto found = pluginNames.find(id);
        if (found != pluginNames.end()) std::snprintf(name, sizeof name, "%s", found->second.c_str());
    }
    if (colourOutput && level <= 100) {
        std::printf("\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m %s\n", LevelColours[level / 25], parts.tm_hour,
                    parts.tm_min, parts.tm_sec, name, text);
    } else {
        std::printf("%02d:%02d:%02d %-6.6s %s\n", parts.tm_hour, parts.tm_min, parts.tm_sec, name, text);
    }
}
