// What the test plugins share: their own file stem, the "<stem>.conf" settings, hex dumps and a
// log file that several threads append lines to.
//
// Each plugin is one translation unit, so everything here has internal linkage: every copy of a
// plugin finds its own file and keeps its own state, whichever other plugins are mapped.
#pragma once

#include <dlfcn.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The name of this plugin's shared object without directory and last extension, so copies under
// other names read and write their own files; fallback when it cannot be found.
inline std::string PluginStem(const char* fallback) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&PluginStem), &info) || !info.dli_fname) return fallback;
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path = path.substr(slash + 1);
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

inline std::map<std::string, uint64_t>& ConfigValues() {
    static std::map<std::string, uint64_t> values;
    return values;
}

// Reads "<stem>.conf" from the working directory: key=value lines, numbers in C notation (0x...
// allowed). Without the file every setting keeps its fallback.
inline void ReadConfig(const std::string& stem) {
    FILE* file = std::fopen((stem + ".conf").c_str(), "r");
    if (!file) return;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        char* equals = std::strchr(line, '=');
        if (!equals) continue;
        *equals = '\0';
        ConfigValues()[line] = std::strtoull(equals + 1, nullptr, 0);
    }
    std::fclose(file);
}

inline uint64_t Get(const std::string& key, uint64_t fallback = 0) {
    const auto& values = ConfigValues();
    auto found = values.find(key);
    return found == values.end() ? fallback : found->second;
}

// Lower-case hex of the first limit bytes; empty without data.
inline std::string Hex(const void* data, int64_t length, int64_t limit = INT64_MAX) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (!data || length <= 0) return text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int64_t i = 0; i < length && i < limit; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Steady-clock nanoseconds, comparable across plugins of one process.
inline long long Nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LogFile {
    std::mutex mutex;
    FILE* file = nullptr;
};

inline LogFile& TheLog() {
    static LogFile log;
    return log;
}

// Appends to name from here on, until CloseLog.
inline void OpenLog(const std::string& name) {
    LogFile& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.file = std::fopen(name.c_str(), "a");
}

inline void CloseLog() {
    LogFile& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.file) std::fclose(log.file);
    log.file = nullptr;
}

// One line of the open log, written out at once so that a test reading it sees whole lines.
__attribute__((format(printf, 1, 2))) inline void Record(const char* format, ...) {
    LogFile& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log.file, format, args);
    va_end(args);
    std::fputc('\n', log.file);
    std::fflush(log.file);
}

// One line appended to name, which is opened and closed for it.
__attribute__((format(printf, 2, 3))) inline void AppendLine(const std::string& name, const char* format, ...) {
    FILE* file = std::fopen(name.c_str(), "a");
    if (!file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// Whether a thread of this process is blocked in a futex wait (a mutex, a condition, a lock of
// stdio): the first field of its syscall file is the number of the call it is in.
inline bool InFutexWait(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    long number = -1;
    const bool read = std::fscanf(file, "%ld", &number) == 1;
    std::fclose(file);
    return read && number == SYS_futex;
}

}  // namespace
