// The records the core hands to a plugin's entry points, each with its header filled in and every
// field not named zero, and the one way a failed call is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "logging/log.h"
#include "plugin_host/clear_record.h"
#include "plugin_host/plugin_abi.h"

// Zeroed bytewise rather than with {}: reserved bytes reach the plugin as zeros whatever the layout.
template <typename Record>
inline Record ZeroedRecord(uint32_t size = sizeof(Record), uint32_t version = 1) {
    Record record;
    ClearRecord(&record);
    record.recordSize = size;
    record.version = version;
    return record;
}

inline _LoadParmsIn LoadIn(void* core, EventCallbackFn callback) {
    _LoadParmsIn in = ZeroedRecord<_LoadParmsIn>(LoadParmsInSize, LoadParmsInVersion);
    in.core = core;
    in.callback = callback;
    return in;
}
inline _LoadParmsOut LoadOut() { return ZeroedRecord<_LoadParmsOut>(LoadParmsOutSize, LoadParmsOutVersion); }

inline _OpenParmsIn OpenIn() { return ZeroedRecord<_OpenParmsIn>(); }
inline _OpenParmsOut OpenOut() { return ZeroedRecord<_OpenParmsOut>(); }
inline _CloseParmsIn CloseIn() { return ZeroedRecord<_CloseParmsIn>(); }
inline _CloseParmsOut CloseOut() { return ZeroedRecord<_CloseParmsOut>(); }
inline _UnloadParmsIn UnloadIn() { return ZeroedRecord<_UnloadParmsIn>(); }
inline _UnloadParmsOut UnloadOut() { return ZeroedRecord<_UnloadParmsOut>(); }

// Every Read the core makes is asynchronous; the start-up reader's has no data and key 0.
inline _ReadParmsIn ReadIn(void* data = nullptr, int32_t length = 0, uint64_t key = 0) {
    _ReadParmsIn in = ZeroedRecord<_ReadParmsIn>();
    in.async = 1;
    in.length = length;
    in.data = data;
    in.key = key;
    return in;
}
inline _ReadParmsOut ReadOut() { return ZeroedRecord<_ReadParmsOut>(); }

// An event as Write delivers it: its fields and the bytes after classBits, unchanged.
inline _WriteParmsIn WriteIn(const _EventParmsIn& event) {
    _WriteParmsIn in = ZeroedRecord<_WriteParmsIn>();
    in.length = event.length;
    in.data = event.data;
    in.sourceId = event.sourceId;
    in.key = event.key;
    in.kind = event.kind;
    in.classBits = event.classBits;
    // level apart: a dispatch loop has just stored it, and a read across it and its neighbour
    // would wait for that store to leave for the cache.
    const uint8_t* const rest = reinterpret_cast<const uint8_t*>(&event) + 56;
    constexpr size_t levelAt = offsetof(_EventParmsIn, level) - 56;
    static_assert(levelAt == sizeof event.passThrough0, "level follows the first pass-through bytes");
    std::memcpy(in.rest, rest, levelAt);
    std::memcpy(in.rest + levelAt, &event.level, sizeof event.level);
    std::memcpy(in.rest + levelAt + sizeof event.level, rest + levelAt + sizeof event.level,
                sizeof in.rest - levelAt - sizeof event.level);
    return in;
}
inline _WriteParmsOut WriteOut() { return ZeroedRecord<_WriteParmsOut>(); }

// A request without data carries the short block, one with data (even empty) the long one.
inline _IoctlParmsIn IoctlIn(uint32_t code) {
    _IoctlParmsIn in = ZeroedRecord<_IoctlParmsIn>();
    in.code = code;
    in.blockSize = 8;
    in.blockVersion = 1;
    return in;
}
inline _IoctlParmsIn IoctlIn(uint32_t code, void* data, uint32_t length) {
    _IoctlParmsIn in = IoctlIn(code);
    in.blockSize = 24;
    in.length = length;
    in.data = data;
    return in;
}
inline _IoctlParmsOut IoctlOut(uint32_t code) {
    _IoctlParmsOut out = ZeroedRecord<_IoctlParmsOut>();
    out.code = code;
    out.blockSize = 8;
    out.blockVersion = 1;
    return out;
}

// The line that reports a failed call of a plugin's entry point.
inline std::string FailedCallText(const std::string& filename, const char* call, int32_t status, uint32_t error) {
    return "plugin " + filename + " " + call + " returned " + std::to_string(status) + " error " +
           std::to_string(static_cast<int>(error));
}

// The fields the core reads of a raised event end with level at offset 72.
constexpr uint32_t EventFieldsSize = offsetof(_EventParmsIn, level) + sizeof(uint64_t);
// Enough of a raised event to know that it hands over a supervisor buffer.
constexpr uint32_t SupervisorFieldsSize = offsetof(_EventParmsIn, kind) + sizeof(uint64_t);

// Copies a raised event without reading past what its recordSize says the caller owns, zeroing
// the rest. A recordSize of 0 or of 224 and more keeps the full read, since existing plugins may
// leave the field unset. False: too short for the fields the core reads.
inline bool CopyEventRecord(const _EventParmsIn* in, _EventParmsIn* local) {
    const uint32_t size = in->recordSize;
    if (size == 0 || size >= EventParmsInSize) {
        std::memcpy(local, in, EventParmsInSize);
        return true;
    }
    if (size < EventFieldsSize) return false;
    std::memset(local, 0, EventParmsInSize);
    std::memcpy(local, in, size);
    return true;
}

// A call failed if it returned nonzero or its output record reports an error; the core names the
// plugin and goes on. Returns whether it failed.
inline bool ReportFailedCall(int32_t level, const std::string& filename, const char* call, int32_t status,
                             uint32_t error) {
    if (status == 0 && error == 0) return false;
    CoreLog(level, "%s", FailedCallText(filename, call, status, error).c_str());
    return true;
}
