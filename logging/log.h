// Logging as every part of the system does it: a message is a log event raised through an
// event callback, judged against the per-index threshold before anything is formatted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin_host/plugin_abi.h"

// Number of entries in each level table: indexes 0 to 254.
constexpr size_t LogLevelArraySize = 255;

// Levels the core's own messages use.
constexpr int32_t LogDebug = LogLevelDebug;
constexpr int32_t LogInfo = LogLevelInfo;
constexpr int32_t LogWarning = LogLevelWarning;
constexpr int32_t LogCritical = LogLevelCritical;

// What the log branch does with a log message under threshold (negative: none): drops it, prints
// it only (level 0 with no threshold), or prints it and passes it on to plugins like any event.
enum class LogOutcome { Dropped, Printed, PrintedAndQueued };
inline LogOutcome JudgeLogMessage(int32_t threshold, const _EventParmsIn& message) {
    // The low 32 bits of level, signed.
    const int32_t level = static_cast<int32_t>(static_cast<uint32_t>(message.level));
    if (threshold >= 0 && threshold > level) return LogOutcome::Dropped;
    if (threshold < 0 && level == 0) return LogOutcome::Printed;
    return LogOutcome::PrintedAndQueued;
}

// The current threshold of id's index as the callback answers it (-1: none).
int32_t QueryLogLevel(uint64_t id, EventCallbackFn callback);

// printf-style; does nothing without a callback or when the threshold drops the level.
void LogMessage(uint64_t id, EventCallbackFn callback, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The core's event callback, through which its own messages go.
extern "C" int32_t EventCallback(_EventParmsIn* in, _EventParmsOut* out);

// Whether DVRCORE_LOG_STDERR asks for the operator's standard-error lines; read once.
bool OperatorLogRequested();

// The core's own messages: LogMessage under CoreId through EventCallback.
#define CoreLog(level, ...) LogMessage(CoreId, EventCallback, (level), __VA_ARGS__)
