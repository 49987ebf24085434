// Records cleared on every event's road.
#pragma once

#include <cstring>

// Every byte zero, padding too, as in any object of static storage. Copied from such an object
// rather than set: a record of a couple of hundred bytes is set with a string instruction, whose
// start alone costs more than the copy's few moves, and this is paid per event and per call.
template <typename Record>
inline void ClearRecord(Record* record) {
    static constexpr Record zero{};
    std::memcpy(static_cast<void*>(record), &zero, sizeof zero);
}
