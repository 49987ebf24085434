// Captures of a running core's traffic, as dvrcore-capture writes them and dvrcore-replay reads
// them: the layout of their records and a reader that checks every byte it hands on.
//
// A capture is a pcapng file (little-endian sections) whose interfaces have the link type
// CaptureLinkType (LINKTYPE_USER0); each Enhanced Packet Block carries one record, its timestamp
// the record's time in nanoseconds since the epoch (if_tsresol 9). Other tools that read pcapng
// (tshark, capinfos, editcap, mergecap) count, cut and merge captures; the record layout is ours.
//
// Every record starts with a RecordHeader; all fields are host order (x86-64: little-endian) and
// packed, with no padding between the fixed part of a record and what follows it:
//
//   Core      the first record: CoreBody, the version text, then pluginCount times a PluginEntry
//             followed by its name and file name
//   Event     an event as the dispatch loop takes it, before its first delivery: EventBody, the
//             indexes of the plugins it reaches (uint16 each), then the payload's first bytes
//   Log       a log message that passed its threshold: EventBody (no indexes), the text
//   PacketIn  a supervisor packet, before the core acts on it: PacketBody, the packet's bytes
//   PacketOut a packet a plugin raised for the supervisor: PacketBody, the packet's bytes
//   Refusal   an event the core refused: EventBody, the reason text (no payload)
//   Request   a keyed request (sourceId 0): EventBody, its data
//   Cancel    a cancel of a key (sourceId 0): EventBody
//   Drop      records that did not fit the capture's buffer, here where they were lost: DropBody
//
// A reader skips record types it does not know (newer captures) but checks every size it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if __has_include("plugin_abi.h")
#include "plugin_abi.h"
#else
#include "plugin_host/plugin_abi.h"
#endif

namespace dvrcore_capture {

// The layout's version; a capture says which it was written with in its Core record.
constexpr uint32_t FormatVersion = 1;
constexpr uint16_t CaptureLinkType = 147;  // LINKTYPE_USER0
// No record is larger: the payload cap cannot exceed it.
constexpr uint32_t MaxRecordSize = 16u << 20;

enum class RecordType : uint16_t {
    Core = 1,
    Event = 2,
    Log = 3,
    PacketIn = 4,
    PacketOut = 5,
    Refusal = 6,
    Request = 7,
    Cancel = 8,
    Drop = 9,
};
// "core", "event", ...; "?" for a type this version does not know.
const char* RecordTypeName(RecordType type);

#pragma pack(push, 1)
struct RecordHeader {
    uint32_t size;   // the whole record, this header included
    uint16_t type;   // RecordType
    uint16_t flags;  // RecordCut: the payload or packet is cut at the capture's cap
    int64_t timeNs;  // realtime clock, nanoseconds since the epoch
};
constexpr uint16_t RecordCut = 1;

struct CoreBody {
    uint32_t formatVersion;  // FormatVersion when written
    uint32_t versionLength;  // the core's version text that follows
    uint32_t pluginCount;
    uint32_t payloadCap;  // payload and packet bytes kept per record
};
struct PluginEntry {
    _LoadParmsOut declared;  // as the plugin answered Load
    uint8_t hasWrite, hasIoctl, hasRead, reserved;
    uint16_t nameLength;  // then the name
    uint16_t fileLength;  // then the file name
};
struct EventBody {
    _EventParmsIn event;      // every field as raised; data zero
    uint32_t capturedLength;  // payload bytes at the end of the record (<= event.length)
    uint16_t deliveredCount;  // Event: plugin indexes that follow
    uint16_t reasonLength;    // Refusal: reason text that follows
    int32_t result;           // Refusal: what the raiser was answered
};
struct PacketBody {
    uint64_t sourceId;        // PacketOut: the raising plugin; PacketIn: 0
    uint32_t packetLength;    // the whole packet as sent
    uint32_t capturedLength;  // bytes that follow
};
// Counts by RecordType of the records lost at this place; index 0 unused.
constexpr size_t DropKinds = 10;
struct DropBody {
    uint64_t dropped[DropKinds];
};
#pragma pack(pop)
static_assert(sizeof(RecordHeader) == 16, "record header layout");
static_assert(sizeof(EventBody) == 236, "event body layout");

// One record, checked: its fixed parts copied out, its variable parts as views into bytes.
struct Record {
    uint64_t index = 0;       // 0 for the file's first record
    uint64_t fileOffset = 0;  // where its block starts
    RecordHeader header{};
    std::string bytes;  // the whole record

    RecordType Type() const { return static_cast<RecordType>(header.type); }
    // Event, Log, Refusal, Request, Cancel.
    bool HasEvent() const;
    EventBody Event() const;
    std::vector<uint16_t> Delivered() const;
    std::string Reason() const;
    // Event, Log, Request: the payload's captured bytes; PacketIn, PacketOut: the packet's.
    std::string Payload() const;
    PacketBody Packet() const;
    DropBody Drops() const;
};

struct PluginDescription {
    _LoadParmsOut declared{};
    bool hasWrite = false, hasIoctl = false, hasRead = false;
    std::string name, file;
};
struct CoreDescription {
    uint32_t formatVersion = 0;
    uint32_t payloadCap = 0;
    std::string version;
    std::vector<PluginDescription> plugins;
};
// False, with *why, for a Core record that does not add up.
bool ParseCore(const Record& record, CoreDescription* out, std::string* why);

// Checks one record's bytes against its type's layout; an empty answer when whole.
std::string CheckRecord(const std::string& bytes);

// Reads a capture block by block. Next hands on only whole, checked records; at the first block
// or record that is not, it stops for good, and Error says what and at which byte offset.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Open(const std::string& path);
    // Reads from memory (tests, and captures received whole).
    void OpenBytes(std::string bytes);
    // The next record; false at the end of the file or at the first fault.
    bool Next(Record* record);
    // Empty at a clean end; otherwise "offset N: what", N the first byte of the bad block.
    const std::string& Error() const { return error_; }
    uint64_t ErrorOffset() const { return errorOffset_; }
    // Records handed on so far.
    uint64_t Records() const { return records_; }

private:
    bool Fail(uint64_t offset, const std::string& what);
    // Up to n bytes at the current position; false when fewer remain.
    bool Take(size_t n, std::string* out);

    FILE* file_ = nullptr;
    std::string memory_;
    bool fromMemory_ = false;
    uint64_t offset_ = 0, records_ = 0, fileSize_ = UINT64_MAX;
    bool sawSection_ = false, failed_ = false;
    std::vector<int> tsResolution_;  // per interface of the current section: decimal digits, or -binary
    std::string error_;
    uint64_t errorOffset_ = 0;
};

// Writes a capture: the section and interface blocks once, then a block per record. Used by
// dvrcore-capture; tests use it to build captures.
class Writer {
public:
    // The section and interface blocks; application names the program in the section header.
    static std::string FileHeader(const std::string& application);
    // One Enhanced Packet Block carrying record (whose header gives the timestamp).
    static std::string Block(const std::string& record);
    static void AppendBlock(std::string* out, const void* record, size_t size);
};

// The size of an event-shaped record, and its bytes written piece by piece to sink(data, size):
// the core writes them so straight into its capture buffer, MakeEventRecord into a string.
inline size_t EventRecordSize(uint32_t capturedLength, size_t deliveredCount, size_t reasonLength) {
    return sizeof(RecordHeader) + sizeof(EventBody) + 2 * deliveredCount + reasonLength + capturedLength;
}
template <class Sink>
void EmitEventRecord(Sink&& sink, RecordType type, uint16_t flags, int64_t timeNs, const _EventParmsIn& event,
                     const void* payload, uint32_t capturedLength, const uint16_t* delivered,
                     uint16_t deliveredCount, const char* reason, uint16_t reasonLength, int32_t result) {
    RecordHeader header{static_cast<uint32_t>(EventRecordSize(capturedLength, deliveredCount, reasonLength)),
                        static_cast<uint16_t>(type), flags, timeNs};
    // The event's fields around its data pointer, which is written as zero.
    constexpr size_t dataAt = offsetof(_EventParmsIn, data), afterData = dataAt + sizeof(void*);
    const uint64_t noData = 0;
#pragma pack(push, 1)
    struct {
        uint32_t capturedLength;
        uint16_t deliveredCount, reasonLength;
        int32_t result;
    } tail{capturedLength, deliveredCount, reasonLength, result};
#pragma pack(pop)
    static_assert(sizeof(EventBody) == sizeof(_EventParmsIn) + sizeof tail, "event body layout");
    sink(&header, sizeof header);
    sink(&event, dataAt);
    sink(&noData, sizeof noData);
    sink(reinterpret_cast<const char*>(&event) + afterData, sizeof(_EventParmsIn) - afterData);
    sink(&tail, sizeof tail);
    if (deliveredCount) sink(delivered, 2 * size_t{deliveredCount});
    if (reasonLength) sink(reason, reasonLength);
    if (capturedLength) sink(payload, capturedLength);
}
inline size_t PacketRecordSize(uint32_t capturedLength) {
    return sizeof(RecordHeader) + sizeof(PacketBody) + capturedLength;
}
template <class Sink>
void EmitPacketRecord(Sink&& sink, RecordType type, uint16_t flags, int64_t timeNs, uint64_t sourceId,
                      const void* packet, uint32_t packetLength, uint32_t capturedLength) {
    RecordHeader header{static_cast<uint32_t>(PacketRecordSize(capturedLength)), static_cast<uint16_t>(type), flags,
                        timeNs};
    PacketBody body{sourceId, packetLength, capturedLength};
    sink(&header, sizeof header);
    sink(&body, sizeof body);
    if (capturedLength) sink(packet, capturedLength);
}

// Builds records as the core does.
std::string MakeEventRecord(RecordType type, int64_t timeNs, const _EventParmsIn& event, const void* payload,
                            uint32_t capturedLength, const std::vector<uint16_t>& delivered = {},
                            const std::string& reason = "", int32_t result = 0);
std::string MakePacketRecord(RecordType type, int64_t timeNs, uint64_t sourceId, const void* packet,
                             uint32_t packetLength, uint32_t capturedLength);
std::string MakeCoreRecord(int64_t timeNs, const CoreDescription& core);
std::string MakeDropRecord(int64_t timeNs, const DropBody& drops);

}  // namespace dvrcore_capture
