// The exact bytes of every record the core builds for a plugin call: plugins read the header and
// the named fields, and may rely on every reserved byte being zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_host/call_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object representation, padding included, so a stray non-zero byte between fields
// shows up in a comparison. The vector takes its length from sizeof, so a record of the wrong size
// also compares unequal.
template <typename Record>
Bytes BytesOf(const Record& record) {
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// A zeroed image of size bytes with the header written and each (offset, 32-bit value) placed.
Bytes Image(size_t size, uint32_t version, std::vector<std::pair<size_t, uint32_t>> words = {},
            std::vector<std::pair<size_t, uint64_t>> quads = {}) {
    // The size must be at least 8, since the header takes bytes 0 to 7: Image(12, 1) holds 12,
    // then 1, then four zero bytes.
    Bytes bytes(size, 0);
    const uint32_t recordSize = static_cast<uint32_t>(size);
    std::memcpy(&bytes[0], &recordSize, 4);
    std::memcpy(&bytes[4], &version, 4);
    // Offsets are not checked: a word needs offset + 4 within size, a quad offset + 8. Quads go in
    // last and win where they overlap a word.
    for (const auto& word : words) std::memcpy(&bytes[word.first], &word.second, 4);
    for (const auto& quad : quads) std::memcpy(&bytes[quad.first], &quad.second, 8);
    return bytes;
}

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// Serves for its address, which the "load in" case expects at offset 16.
int32_t NoCallback(_EventParmsIn*, _EventParmsOut*) { return 0; }

TEST(CallRecords, EachRecordHasItsHeaderItsFieldsAndZeroReservedBytes) {
    char data[4] = "abc";
    int core = 0;
    _EventParmsIn event;
    // The non-zero fill comes before the field assignments, so event bytes not set below stay 0xa5
    // and differ from a zeroed record.
    std::memset(&event, 0xa5, sizeof event);
    event.length = 3;
    event.data = data;
    event.sourceId = 0x20000;
    event.key = 7;
    event.kind = 0x1;
    event.classBits = 0x2;

    Bytes write = Image(232, 1, {{16, 3}}, {{24, Address(data)}, {32, 0x20000}, {40, 7}, {48, 0x1}, {56, 0x2}});
    // Bytes 56 to 223 of the event are expected unchanged from offset 64, which fills the record
    // exactly: 64 + 168 = 232.
    std::memcpy(&write[64], reinterpret_cast<const uint8_t*>(&event) + 56, 168);

    struct Case {
        const char* what;
        Bytes built, expected;
    } cases[] = {
        {"load in", BytesOf(LoadIn(&core, NoCallback)),
         Image(24, 3, {}, {{8, Address(&core)}, {16, Address(reinterpret_cast<void*>(&NoCallback))}})},
        {"load out", BytesOf(LoadOut()), Image(112, 2)},
        {"open in", BytesOf(OpenIn()), Image(24, 1)},
        {"open out", BytesOf(OpenOut()), Image(16, 1)},
        {"close in", BytesOf(CloseIn()), Image(12, 1)},
        {"close out", BytesOf(CloseOut()), Image(12, 1)},
        {"unload in", BytesOf(UnloadIn()), Image(8, 1)},
        {"unload out", BytesOf(UnloadOut()), Image(12, 1)},
        {"start-up read in", BytesOf(ReadIn()), Image(40, 1, {{12, 1}})},
        {"keyed read in", BytesOf(ReadIn(data, 3, 9)), Image(40, 1, {{12, 1}, {16, 3}}, {{24, Address(data)}, {32, 9}})},
        {"read out", BytesOf(ReadOut()), Image(32, 1)},
        {"write in", BytesOf(WriteIn(event)), write},
        {"write out", BytesOf(WriteOut()), Image(32, 1)},
        {"worker ioctl in", BytesOf(IoctlIn(IoctlWorkerThread)), Image(40, 1, {{8, 1}, {16, 8}, {20, 1}})},
        {"ioctl in with data", BytesOf(IoctlIn(IoctlIpcPacket, data, 3)),
         Image(40, 1, {{8, 4}, {16, 24}, {20, 1}, {24, 3}}, {{32, Address(data)}})},
        {"ioctl in with empty data", BytesOf(IoctlIn(IoctlUpdateConfig, nullptr, 0)),
         Image(40, 1, {{8, 2}, {16, 24}, {20, 1}})},
        {"ioctl out", BytesOf(IoctlOut(IoctlUpdateConfig)), Image(28, 1, {{8, 2}, {20, 8}, {24, 1}})},
    };
    // A mismatch does not stop the loop, so one run reports each differing record by name.
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

}  // namespace
