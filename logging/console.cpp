// Console and system-log output of passing log messages.
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/dvrcore.h"

namespace {

// Decided once per process: a later redirection to a terminal changes nothing.
bool StdoutIsTerminal() {
    static const bool terminal = isatty(fileno(stdout)) == 1;
    return terminal;
}

constexpr int LevelColours[5] = {5, 2, 3, 1, 1};

int SyslogPriority(uint64_t level) {
    const int32_t signedLevel = static_cast<int32_t>(static_cast<uint32_t>(level));
    if (signedLevel >= 100) return LOG_CRIT;
    if (signedLevel >= 50) return LOG_WARNING;
    if (signedLevel >= 25) return LOG_INFO;
    return LOG_DEBUG;
}

// One write per line, so lines of different threads never interleave; a newline inside the
// text would split the entry, so it becomes a blank.
void WriteOperatorLine(int priority, const char* name, const char* text) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    gmtime_r(&now.tv_sec, &parts);
    char line[4096];
    size_t used = static_cast<size_t>(std::snprintf(
        line, sizeof line, "<%d>%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s ", priority, parts.tm_year + 1900,
        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, name));
    if (used >= sizeof line) used = sizeof line - 1;
    for (const char* c = text;; ++c) {
        if (*c == '\0' || used == sizeof line - 1) {
            if (*c == '\0') line[used++] = '\n';
            for (size_t done = 0; done < used;) {
                const ssize_t wrote = write(STDERR_FILENO, line + done, used - done);
                if (wrote <= 0) return;
                done += static_cast<size_t>(wrote);
            }
            if (*c == '\0') return;
            used = 0;
        }
        line[used++] = (*c == '\n' || *c == '\r') ? ' ' : *c;
    }
}

}  // namespace

// Service managers file standard-error lines by a leading "<n>"; the default output stays as it
// is unless an operator asks for this.
bool OperatorLogRequested() {
    static const bool requested = [] {
        const char* value = std::getenv("DVRCORE_LOG_STDERR");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return requested;
}

void dvrcore::PrintLog(uint64_t id, uint64_t level, const char* text) {
    if (!text) return;
    const bool terminal = StdoutIsTerminal();
    if (level == 100) syslog(LOG_CRIT, "%s", text);
    if (OperatorLogRequested()) {
        char fullName[256] = "?";
        {
            std::lock_guard<std::mutex> lock(pluginNamesMutex);
            auto found = pluginNames.find(id);
            if (found != pluginNames.end()) std::snprintf(fullName, sizeof fullName, "%s", found->second.c_str());
        }
        WriteOperatorLine(SyslogPriority(level), fullName, text);
    }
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
