// Console and system-log output of passing log messages.
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text_escape.h"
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

// The longest line: the journal splits a line of 48 KiB or more into several entries.
constexpr size_t OperatorLineMax = 32768;

std::mutex operatorLineMutex;
char operatorLine[OperatorLineMax] GUARDED_BY(operatorLineMutex);

// One line per message, always: name and text are escaped (common/text_escape.h), so neither a
// line break nor a control byte gets through, and a text too long for the line is cut with a
// marker. The line is built in one buffer and written under one lock, so lines of different
// threads never interleave however the writes are split.
void WriteOperatorLine(int priority, const char* name, const char* text) {
    static constexpr char CutMarker[] = " [cut: %zu more bytes]";
    constexpr size_t CutRoom = sizeof CutMarker + 20;
    std::lock_guard<std::mutex> lock(operatorLineMutex);
    char* const line = operatorLine;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    gmtime_r(&now.tv_sec, &parts);
    size_t used = static_cast<size_t>(std::snprintf(line, OperatorLineMax, "<%d>%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                                                    priority, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                                    parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000));
    // Names are short (cut to 255 bytes by the caller); room is left for the text and the marker.
    used += EscapeTerminalText(name, line + used, OperatorLineMax / 4, nullptr);
    line[used++] = ' ';
    const std::string_view whole(text);
    size_t shown = 0;
    used += EscapeTerminalText(whole, line + used, OperatorLineMax - used - CutRoom - 1, &shown);
    if (shown < whole.size())
        used += static_cast<size_t>(std::snprintf(line + used, CutRoom, CutMarker, whole.size() - shown));
    line[used++] = '\n';
    for (size_t done = 0; done < used;) {
        const ssize_t wrote = write(STDERR_FILENO, line + done, used - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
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
