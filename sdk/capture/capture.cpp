#include "dvrcore/capture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace dvrcore_capture {

namespace {

constexpr uint32_t SectionBlock = 0x0A0D0D0A, InterfaceBlock = 1, EnhancedPacketBlock = 6;
constexpr uint32_t ObsoletePacketBlock = 2, SimplePacketBlock = 3;
constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;
// A block holds one record and a few options at most.
constexpr uint32_t MaxBlockSize = MaxRecordSize + 4096;

template <class T>
T Read(const std::string& bytes, size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::string Text(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void Put32(std::string* out, uint32_t value) {
    out->append(reinterpret_cast<const char*>(&value), 4);
}
void Put16(std::string* out, uint16_t value) {
    out->append(reinterpret_cast<const char*>(&value), 2);
}
void PutOption(std::string* out, uint16_t code, const std::string& value) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(value.size()));
    out->append(value);
    out->append((4 - value.size() % 4) % 4, '\0');
}
// Closes a block whose body is out[start + 8 ..]: fills in both length fields.
void FinishBlock(std::string* out, size_t start) {
    const uint32_t length = static_cast<uint32_t>(out->size() - start + 4);
    std::memcpy(&(*out)[start + 4], &length, 4);
    Put32(out, length);
}

bool IsEventShaped(uint16_t type) {
    switch (static_cast<RecordType>(type)) {
        case RecordType::Event:
        case RecordType::Log:
        case RecordType::Refusal:
        case RecordType::Request:
        case RecordType::Cancel:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char* RecordTypeName(RecordType type) {
    switch (type) {
        case RecordType::Core:
            return "core";
        case RecordType::Event:
            return "event";
        case RecordType::Log:
            return "log";
        case RecordType::PacketIn:
            return "ipc-in";
        case RecordType::PacketOut:
            return "ipc-out";
        case RecordType::Refusal:
            return "refused";
        case RecordType::Request:
            return "request";
        case RecordType::Cancel:
            return "cancel";
        case RecordType::Drop:
            return "drop";
    }
    return "?";
}

std::string CheckRecord(const std::string& bytes) {
    if (bytes.size() < sizeof(RecordHeader))
        return Text("a record of %llu bytes is shorter than its 16-byte header", bytes.size());
    const RecordHeader header = Read<RecordHeader>(bytes, 0);
    if (header.size != bytes.size())
        return Text("the record says it has %llu bytes, its block carries %llu", header.size, bytes.size());
    const size_t body = sizeof(RecordHeader);
    const auto exact = [&](size_t want, const char* what) -> std::string {
        if (want == bytes.size()) return std::string();
        return std::string(what) + Text(" record of %llu bytes should have %llu", bytes.size(), want);
    };
    if (IsEventShaped(header.type)) {
        if (bytes.size() < body + sizeof(EventBody)) return Text("an event record of %llu bytes is too short", bytes.size());
        const EventBody event = Read<EventBody>(bytes, body);
        const int64_t length = event.event.length;
        if (event.capturedLength > 0 && (length < 0 || event.capturedLength > static_cast<uint64_t>(length)))
            return Text("an event record keeps %llu payload bytes of an event of %lld", event.capturedLength,
                        static_cast<unsigned long long>(length));
        if (event.capturedLength > MaxRecordSize) return Text("an event record keeps %llu payload bytes", event.capturedLength);
        const bool cut = length > 0 && event.capturedLength < static_cast<uint64_t>(length);
        if (cut != ((header.flags & RecordCut) != 0) && static_cast<RecordType>(header.type) != RecordType::Refusal)
            return Text("an event record of %llu payload bytes out of %lld is ", event.capturedLength,
                        static_cast<unsigned long long>(length)) + (cut ? "cut but not marked so" : "marked cut but whole");
        return exact(EventRecordSize(event.capturedLength, event.deliveredCount, event.reasonLength), "an event");
    }
    switch (static_cast<RecordType>(header.type)) {
        case RecordType::PacketIn:
        case RecordType::PacketOut: {
            if (bytes.size() < body + sizeof(PacketBody)) return Text("a packet record of %llu bytes is too short", bytes.size());
            const PacketBody packet = Read<PacketBody>(bytes, body);
            if (packet.capturedLength > packet.packetLength)
                return Text("a packet record keeps %llu bytes of a packet of %llu", packet.capturedLength,
                            packet.packetLength);
            if ((packet.capturedLength < packet.packetLength) != ((header.flags & RecordCut) != 0))
                return "a packet record's cut flag disagrees with its lengths";
            return exact(PacketRecordSize(packet.capturedLength), "a packet");
        }
        case RecordType::Drop:
            return exact(body + sizeof(DropBody), "a drop");
        case RecordType::Core: {
            Record record;
            record.header = header;
            record.bytes = bytes;
            CoreDescription core;
            std::string why;
            return ParseCore(record, &core, &why) ? std::string() : why;
        }
        default:
            return std::string();  // a newer type: its size is all we can check
    }
}

bool ParseCore(const Record& record, CoreDescription* out, std::string* why) {
    const std::string& bytes = record.bytes;
    size_t at = sizeof(RecordHeader);
    if (record.Type() != RecordType::Core || bytes.size() < at + sizeof(CoreBody)) {
        *why = "not a core record";
        return false;
    }
    const CoreBody core = Read<CoreBody>(bytes, at);
    at += sizeof core;
    if (core.versionLength > bytes.size() - at) {
        *why = Text("a core record's version text of %llu bytes runs past its end", core.versionLength);
        return false;
    }
    CoreDescription description;
    description.formatVersion = core.formatVersion;
    description.payloadCap = core.payloadCap;
    description.version.assign(bytes, at, core.versionLength);
    at += core.versionLength;
    if (core.pluginCount > 4096) {
        *why = Text("a core record lists %llu plugins", core.pluginCount);
        return false;
    }
    for (uint32_t i = 0; i < core.pluginCount; ++i) {
        if (bytes.size() - at < sizeof(PluginEntry)) {
            *why = Text("a core record ends inside plugin %llu of %llu", i, core.pluginCount);
            return false;
        }
        const PluginEntry entry = Read<PluginEntry>(bytes, at);
        at += sizeof entry;
        if (size_t{entry.nameLength} + entry.fileLength > bytes.size() - at) {
            *why = Text("a core record's names of plugin %llu run past its end", i);
            return false;
        }
        PluginDescription plugin;
        plugin.declared = entry.declared;
        plugin.hasWrite = entry.hasWrite != 0;
        plugin.hasIoctl = entry.hasIoctl != 0;
        plugin.hasRead = entry.hasRead != 0;
        plugin.name.assign(bytes, at, entry.nameLength);
        at += entry.nameLength;
        plugin.file.assign(bytes, at, entry.fileLength);
        at += entry.fileLength;
        description.plugins.push_back(std::move(plugin));
    }
    if (at != bytes.size()) {
        *why = Text("a core record has %llu bytes after its last plugin", bytes.size() - at);
        return false;
    }
    *out = std::move(description);
    return true;
}

bool Record::HasEvent() const {
    return IsEventShaped(header.type);
}

EventBody Record::Event() const {
    return HasEvent() ? Read<EventBody>(bytes, sizeof(RecordHeader)) : EventBody{};
}

std::vector<uint16_t> Record::Delivered() const {
    std::vector<uint16_t> delivered;
    if (!HasEvent()) return delivered;
    const EventBody body = Event();
    const size_t at = sizeof(RecordHeader) + sizeof(EventBody);
    for (size_t i = 0; i < body.deliveredCount; ++i) delivered.push_back(Read<uint16_t>(bytes, at + 2 * i));
    return delivered;
}

std::string Record::Reason() const {
    if (!HasEvent()) return std::string();
    const EventBody body = Event();
    return bytes.substr(sizeof(RecordHeader) + sizeof(EventBody) + 2 * size_t{body.deliveredCount}, body.reasonLength);
}

std::string Record::Payload() const {
    if (HasEvent()) {
        const EventBody body = Event();
        return bytes.substr(bytes.size() - body.capturedLength);
    }
    if (Type() == RecordType::PacketIn || Type() == RecordType::PacketOut)
        return bytes.substr(sizeof(RecordHeader) + sizeof(PacketBody));
    return std::string();
}

PacketBody Record::Packet() const {
    if (Type() != RecordType::PacketIn && Type() != RecordType::PacketOut) return PacketBody{};
    return Read<PacketBody>(bytes, sizeof(RecordHeader));
}

DropBody Record::Drops() const {
    if (Type() != RecordType::Drop) return DropBody{};
    return Read<DropBody>(bytes, sizeof(RecordHeader));
}

Reader::~Reader() {
    if (file_) std::fclose(file_);
}

bool Reader::Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "rbe");
    if (!file_) {
        failed_ = true;
        error_ = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode)) fileSize_ = static_cast<uint64_t>(status.st_size);
    return true;
}

void Reader::OpenBytes(std::string bytes) {
    memory_ = std::move(bytes);
    fromMemory_ = true;
    fileSize_ = memory_.size();
}

bool Reader::Fail(uint64_t offset, const std::string& what) {
    failed_ = true;
    errorOffset_ = offset;
    error_ = Text("offset %llu: ", offset) + what;
    return false;
}

bool Reader::Take(size_t n, std::string* out) {
    out->clear();
    if (fromMemory_) {
        const size_t available = offset_ < memory_.size() ? memory_.size() - offset_ : 0;
        out->assign(memory_, static_cast<size_t>(std::min<uint64_t>(offset_, memory_.size())), std::min(n, available));
    } else if (file_) {
        out->resize(n);
        out->resize(std::fread(&(*out)[0], 1, n, file_));
    }
    offset_ += out->size();
    return out->size() == n;
}

bool Reader::Next(Record* record) {
    if (failed_) return false;
    std::string head, rest;
    for (;;) {
        const uint64_t start = offset_;
        if (!Take(8, &head)) {
            if (head.empty()) {
                if (file_ && std::ferror(file_)) return Fail(start, std::string("read failed: ") + std::strerror(errno));
                if (!sawSection_) return Fail(start, "empty file: no pcapng section header");
                return false;  // a clean end
            }
            return Fail(start, Text("the file ends %llu bytes into a block header", head.size()));
        }
        const uint32_t type = Read<uint32_t>(head, 0), length = Read<uint32_t>(head, 4);
        if (!sawSection_ && type != SectionBlock)
            return Fail(start, Text("not a pcapng capture: the first block has type 0x%llx", type));
        if (length < 12 || length % 4 != 0)
            return Fail(start, Text("block of type 0x%llx has length %llu, not a whole block", type, length));
        if (length > MaxBlockSize)
            return Fail(start, Text("block length %llu is past the limit of %llu", length, MaxBlockSize));
        if (fileSize_ != UINT64_MAX && length > fileSize_ - start)
            return Fail(start, Text("block of %llu bytes is cut short: the file ends %llu bytes into it", length,
                                    fileSize_ - start));
        if (!Take(length - 8, &rest))
            return Fail(start, Text("block of %llu bytes is cut short: the file ends %llu bytes into it", length,
                                    8 + rest.size()));
        if (Read<uint32_t>(rest, rest.size() - 4) != length)
            return Fail(start, Text("block's trailing length %llu disagrees with its leading %llu",
                                    Read<uint32_t>(rest, rest.size() - 4), length));
        const size_t body = rest.size() - 4;  // the block between its two lengths
        if (type == SectionBlock) {
            if (body < 16) return Fail(start, "section header too short");
            const uint32_t magic = Read<uint32_t>(rest, 0);
            if (magic == 0x4D3C2B1A) return Fail(start, "a big-endian section: captures are little-endian");
            if (magic != ByteOrderMagic) return Fail(start, Text("bad byte-order magic 0x%llx", magic));
            if (Read<uint16_t>(rest, 4) != 1) return Fail(start, Text("pcapng version %llu is not 1", Read<uint16_t>(rest, 4)));
            sawSection_ = true;
            tsResolution_.clear();
            continue;
        }
        if (type == InterfaceBlock) {
            if (body < 8) return Fail(start, "interface block too short");
            const uint16_t linkType = Read<uint16_t>(rest, 0);
            if (linkType != CaptureLinkType)
                return Fail(start, Text("interface %llu has link type %llu, not a dvrcore capture's %llu",
                                        tsResolution_.size(), linkType, CaptureLinkType));
            tsResolution_.push_back(9);
            continue;
        }
        if (type == ObsoletePacketBlock || type == SimplePacketBlock)
            return Fail(start, Text("packet block type %llu carries no record", type));
        if (type != EnhancedPacketBlock) continue;  // statistics, names, comments, custom blocks
        if (body < 20) return Fail(start, "packet block too short");
        const uint32_t interface = Read<uint32_t>(rest, 0);
        const uint32_t captured = Read<uint32_t>(rest, 12), original = Read<uint32_t>(rest, 16);
        if (interface >= tsResolution_.size())
            return Fail(start, Text("packet names interface %llu of %llu", interface, tsResolution_.size()));
        if (captured > body - 20)
            return Fail(start, Text("packet of %llu bytes in a block with room for %llu", captured, body - 20));
        if (original != captured)
            return Fail(start, Text("record cut to %llu of its %llu bytes by the tool that wrote the file", captured,
                                    original));
        std::string bytes = rest.substr(20, captured);
        const std::string wrong = CheckRecord(bytes);
        if (!wrong.empty()) return Fail(start, Text("record %llu: ", records_) + wrong);
        record->index = records_++;
        record->fileOffset = start;
        record->header = Read<RecordHeader>(bytes, 0);
        record->bytes = std::move(bytes);
        return true;
    }
}

std::string Writer::FileHeader(const std::string& application) {
    std::string out;
    Put32(&out, SectionBlock);
    Put32(&out, 0);
    Put32(&out, ByteOrderMagic);
    Put16(&out, 1);
    Put16(&out, 0);
    const int64_t unknown = -1;
    out.append(reinterpret_cast<const char*>(&unknown), 8);
    PutOption(&out, 4, application);  // shb_userappl
    Put32(&out, 0);                   // opt_endofopt
    FinishBlock(&out, 0);

    const size_t start = out.size();
    Put32(&out, InterfaceBlock);
    Put32(&out, 0);
    Put16(&out, CaptureLinkType);
    Put16(&out, 0);
    Put32(&out, 0);  // no snapshot length
    PutOption(&out, 2, "dvrcore");            // if_name
    PutOption(&out, 9, std::string(1, '\x09'));  // if_tsresol: nanoseconds
    Put32(&out, 0);
    FinishBlock(&out, start);
    return out;
}

void Writer::AppendBlock(std::string* out, const void* record, size_t size) {
    RecordHeader header{};
    if (size >= sizeof header) std::memcpy(&header, record, sizeof header);
    const uint64_t time = static_cast<uint64_t>(header.timeNs);
    const size_t start = out->size();
    Put32(out, EnhancedPacketBlock);
    Put32(out, 0);
    Put32(out, 0);  // interface
    Put32(out, static_cast<uint32_t>(time >> 32));
    Put32(out, static_cast<uint32_t>(time));
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(size));
    out->append(static_cast<const char*>(record), size);
    out->append((4 - size % 4) % 4, '\0');
    FinishBlock(out, start);
}

std::string Writer::Block(const std::string& record) {
    std::string out;
    AppendBlock(&out, record.data(), record.size());
    return out;
}

std::string MakeEventRecord(RecordType type, int64_t timeNs, const _EventParmsIn& event, const void* payload,
                            uint32_t capturedLength, const std::vector<uint16_t>& delivered, const std::string& reason,
                            int32_t result) {
    std::string out;
    const uint16_t flags = event.length > 0 && capturedLength < static_cast<uint32_t>(event.length) &&
                                   type != RecordType::Refusal
                               ? RecordCut
                               : 0;
    EmitEventRecord([&out](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }, type,
                    flags, timeNs, event, payload, capturedLength, delivered.data(),
                    static_cast<uint16_t>(delivered.size()), reason.data(), static_cast<uint16_t>(reason.size()),
                    result);
    return out;
}

std::string MakePacketRecord(RecordType type, int64_t timeNs, uint64_t sourceId, const void* packet,
                             uint32_t packetLength, uint32_t capturedLength) {
    std::string out;
    EmitPacketRecord([&out](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }, type,
                     capturedLength < packetLength ? RecordCut : 0, timeNs, sourceId, packet, packetLength,
                     capturedLength);
    return out;
}

std::string MakeCoreRecord(int64_t timeNs, const CoreDescription& core) {
    std::string out(sizeof(RecordHeader), '\0');
    CoreBody body{core.formatVersion ? core.formatVersion : FormatVersion,
                  static_cast<uint32_t>(core.version.size()), static_cast<uint32_t>(core.plugins.size()),
                  core.payloadCap};
    out.append(reinterpret_cast<const char*>(&body), sizeof body);
    out += core.version;
    for (const PluginDescription& plugin : core.plugins) {
        PluginEntry entry{};
        entry.declared = plugin.declared;
        entry.hasWrite = plugin.hasWrite;
        entry.hasIoctl = plugin.hasIoctl;
        entry.hasRead = plugin.hasRead;
        entry.nameLength = static_cast<uint16_t>(std::min<size_t>(plugin.name.size(), 0xFFFF));
        entry.fileLength = static_cast<uint16_t>(std::min<size_t>(plugin.file.size(), 0xFFFF));
        out.append(reinterpret_cast<const char*>(&entry), sizeof entry);
        out.append(plugin.name, 0, entry.nameLength);
        out.append(plugin.file, 0, entry.fileLength);
    }
    const RecordHeader header{static_cast<uint32_t>(out.size()), static_cast<uint16_t>(RecordType::Core), 0, timeNs};
    std::memcpy(&out[0], &header, sizeof header);
    return out;
}

std::string MakeDropRecord(int64_t timeNs, const DropBody& drops) {
    std::string out;
    const RecordHeader header{sizeof(RecordHeader) + sizeof(DropBody), static_cast<uint16_t>(RecordType::Drop), 0,
                              timeNs};
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    out.append(reinterpret_cast<const char*>(&drops), sizeof drops);
    return out;
}

}  // namespace dvrcore_capture
