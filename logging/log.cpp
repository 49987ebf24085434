#include "logging/log.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owned.h"

namespace {

// Every field the log protocol does not name is zero. Copied from a constant rather than cleared
// in place: the copy compiles to a few vector moves, a clearing loop costs as much as the rest of
// a dropped message.
constexpr _EventParmsIn BlankLogEvent{EventParmsInSize, 1, 0, {}, nullptr, 0, 0, KindLog, 0, {}, 0, {}};

_EventParmsIn LogEventRecord(uint64_t id, uint64_t classBits) {
    _EventParmsIn in = BlankLogEvent;
    in.sourceId = id;
    in.classBits = classBits;
    return in;
}

}  // namespace

int32_t QueryLogLevel(uint64_t id, EventCallbackFn callback) {
    _EventParmsIn in = LogEventRecord(id, ClassLevelQuery);
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&in, &out);
    return out.result;
}

void LogMessage(uint64_t id, EventCallbackFn callback, int32_t level, const char* format, ...) {
    if (!callback) return;
    const int32_t threshold = QueryLogLevel(id, callback);
    if (threshold != -1 && threshold > level) return;

    char stackBuffer[512];
    va_list args;
    va_start(args, format);
    const int needed = vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
    va_end(args);
    // A text of INT_MAX characters could not have its terminator counted in a 32-bit length.
    if (needed <= 0 || needed == INT_MAX) return;

    MallocPtr<char> heapBuffer;
    const char* text = stackBuffer;
    int32_t length = needed + 1;
    if (needed >= static_cast<int>(sizeof stackBuffer)) {
        if (level == 0) {
            heapBuffer.reset(static_cast<char*>(std::calloc(static_cast<size_t>(needed) + 1, 1)));
            if (!heapBuffer) return;
            va_start(args, format);
            const int again = vsnprintf(heapBuffer.get(), static_cast<size_t>(needed) + 1, format, args);
            va_end(args);
            if (again <= 0) return;
            text = heapBuffer.get();
        } else {
            length = static_cast<int32_t>(sizeof stackBuffer);
        }
    }

    _EventParmsIn in = LogEventRecord(id, ClassLogMessage | ClassThrottleable);
    in.length = length;
    in.data = const_cast<char*>(text);
    in.level = static_cast<uint32_t>(level);
    _EventParmsOut out{EventParmsOutSize, 1, 0};
    callback(&in, &out);
}
