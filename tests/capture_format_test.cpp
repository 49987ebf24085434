// The capture file's reader against damaged and hostile files: cut at every byte, lengths flipped
// or absurd, records whose own sizes lie. Each gives one clear error naming the offset of the first
// bad block and hands on nothing from there; the core's shared capture buffer likewise refuses
// positions and sizes that do not add up, and the tap places its drops where they happened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvrcore/capture.h"
#include "live_view/capture_ring.h"
#include "live_view/event_tap.h"

namespace {

using namespace dvrcore_capture;

_EventParmsIn EventOf(uint64_t source, uint64_t kind, uint64_t classBits, int32_t length, uint64_t key = 0) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = source;
    event.kind = kind;
    event.classBits = classBits;
    event.length = length;
    event.key = key;
    return event;
}

std::vector<std::string> SmallRecords() {
    CoreDescription core;
    core.version = "1.2.3.4";
    core.payloadCap = 65536;
    PluginDescription plugin;
    plugin.declared.pluginId = 0x310000;
    plugin.declared.interestMasks[0] = ~uint64_t{0};
    plugin.hasWrite = true;
    plugin.name = "fixture";
    plugin.file = "crash_on_nth.so";
    core.plugins.push_back(plugin);
    const std::string payload = "Cabcdef";
    const std::string packet(20, 'p');
    DropBody drops{};
    drops.dropped[static_cast<size_t>(RecordType::Event)] = 3;
    return {
        MakeCoreRecord(1000, core),
        MakeEventRecord(RecordType::Event, 2000, EventOf(0x300000, KindMask0, 0x10, 7), payload.data(), 7, {0x31}),
        MakePacketRecord(RecordType::PacketIn, 3000, 0, packet.data(), 20, 20),
        MakeDropRecord(4000, drops),
        MakeEventRecord(RecordType::Request, 5000, EventOf(0, KindMask0, 0x10, 3, 0x77), "req", 3),
        MakeEventRecord(RecordType::Refusal, 6000, EventOf(0x300000, KindMask0, 0, 5), nullptr, 0, {}, "stop", 1),
    };
}

struct Capture {
    std::string bytes;
    std::vector<size_t> blockStarts;  // of each record's block
};

Capture SmallCapture() {
    Capture capture;
    capture.bytes = Writer::FileHeader("test");
    for (const std::string& record : SmallRecords()) {
        capture.blockStarts.push_back(capture.bytes.size());
        capture.bytes += Writer::Block(record);
    }
    return capture;
}

struct ReadOutcome {
    std::vector<Record> records;
    std::string error;
    uint64_t errorOffset = 0;
};

ReadOutcome ReadAll(std::string bytes) {
    Reader reader;
    reader.OpenBytes(std::move(bytes));
    ReadOutcome outcome;
    Record record;
    while (reader.Next(&record)) outcome.records.push_back(record);
    outcome.error = reader.Error();
    outcome.errorOffset = reader.ErrorOffset();
    // Once stopped, it stays stopped.
    EXPECT_FALSE(reader.Next(&record));
    return outcome;
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}

TEST(CaptureReader, ReadsEveryRecordOfAWholeCaptureWithItsFields) {
    const Capture capture = SmallCapture();
    const ReadOutcome outcome = ReadAll(capture.bytes);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.records.size(), 6u);
    CoreDescription core;
    std::string why;
    ASSERT_TRUE(ParseCore(outcome.records[0], &core, &why)) << why;
    EXPECT_EQ(core.version, "1.2.3.4");
    ASSERT_EQ(core.plugins.size(), 1u);
    EXPECT_EQ(core.plugins[0].name, "fixture");
    EXPECT_EQ(core.plugins[0].file, "crash_on_nth.so");
    EXPECT_EQ(core.plugins[0].declared.interestMasks[0], ~uint64_t{0});
    const Record& event = outcome.records[1];
    EXPECT_EQ(event.Type(), RecordType::Event);
    EXPECT_EQ(event.header.timeNs, 2000);
    EXPECT_EQ(event.Event().event.sourceId, 0x300000u);
    EXPECT_EQ(event.Payload(), "Cabcdef");
    EXPECT_EQ(event.Delivered(), std::vector<uint16_t>{0x31});
    EXPECT_EQ(outcome.records[2].Payload(), std::string(20, 'p'));
    EXPECT_EQ(outcome.records[3].Drops().dropped[static_cast<size_t>(RecordType::Event)], 3u);
    EXPECT_EQ(outcome.records[4].Event().event.key, 0x77u);
    EXPECT_EQ(outcome.records[5].Reason(), "stop");
    for (size_t i = 0; i < outcome.records.size(); ++i) {
        EXPECT_EQ(outcome.records[i].index, i);
        EXPECT_EQ(outcome.records[i].fileOffset, capture.blockStarts[i]);
    }
}

// A capture cut anywhere hands on exactly the records whose blocks are whole, then names the
// block it ends in.
TEST(CaptureReader, ACaptureCutAtEveryOffsetGivesTheWholeRecordsAndTheOffsetOfTheCutBlock) {
    const Capture capture = SmallCapture();
    const size_t sectionEnd = *reinterpret_cast<const uint32_t*>(&capture.bytes[4]);
    std::vector<size_t> blocks = {0, sectionEnd};  // the section and interface blocks first
    blocks.insert(blocks.end(), capture.blockStarts.begin(), capture.blockStarts.end());
    for (size_t cut = 0; cut < capture.bytes.size(); ++cut) {
        const ReadOutcome outcome = ReadAll(capture.bytes.substr(0, cut));
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // The block the cut falls in, and the records before it.
        size_t in = 0;
        while (in + 1 < blocks.size() && blocks[in + 1] <= cut) ++in;
        const size_t whole = in >= 2 ? in - 2 : 0;
        EXPECT_EQ(outcome.records.size(), whole);
        if (cut > 0 && blocks[in] == cut) {
            EXPECT_EQ(outcome.error, "");  // a cut between blocks leaves a shorter whole capture
            continue;
        }
        ASSERT_NE(outcome.error, "");
        EXPECT_EQ(outcome.errorOffset, blocks[in]) << outcome.error;
        EXPECT_EQ(outcome.error.rfind("offset " + std::to_string(blocks[in]) + ": ", 0), 0u) << outcome.error;
    }
}

// Block and record lengths that lie, in every block: the reader stops at that block.
TEST(CaptureReader, LyingOrAbsurdLengthsStopTheReaderAtTheirBlock) {
    const Capture capture = SmallCapture();
    const struct Damage {
        const char* what;
        size_t offsetInBlock;  // from the record block's start
        uint32_t value;
    } damages[] = {
        {"block length one word longer", 4, 0},  // value filled per block below
        {"block length one word shorter", 4, 1},
        {"block length zero", 4, 2},
        {"block length not a multiple of 4", 4, 3},
        {"block length near 4 GiB", 4, 0xFFFFFFFC},
        {"block length past the limit but whole words", 4, 64u << 20},
        {"trailing length wrong", 0, 4},
        {"interface that was never described", 8, 5},
        {"captured length past its block", 20, 0xFFFF},
        {"original length differs (a snapshot cut)", 24, 6},
        {"record size field lies", 28, 7},
        {"record size field absurd", 28, 0x7FFFFFFF},
    };
    for (size_t block = 0; block < capture.blockStarts.size(); ++block) {
        const size_t start = capture.blockStarts[block];
        const uint32_t length = *reinterpret_cast<const uint32_t*>(&capture.bytes[start + 4]);
        for (const Damage& damage : damages) {
            std::string bytes = capture.bytes;
            uint32_t value = damage.value;
            size_t at = start + damage.offsetInBlock;
            if (damage.value == 0) value = length + 4;
            if (damage.value == 1) value = length - 4;
            if (damage.value == 2) value = 0;
            if (damage.value == 3) value = length + 1;
            if (damage.value == 4) {
                at = start + length - 4;
                value = length + 8;
            }
            if (damage.value == 5) value = 1;
            if (damage.value == 6) value = *reinterpret_cast<const uint32_t*>(&bytes[start + 20]) + 1;
            if (damage.value == 7) value = *reinterpret_cast<const uint32_t*>(&bytes[start + 28]) + 1;
            Put32(bytes, at, value);
            const ReadOutcome outcome = ReadAll(bytes);
            SCOPED_TRACE(std::string(damage.what) + " in block " + std::to_string(block));
            EXPECT_EQ(outcome.records.size(), block);
            EXPECT_EQ(outcome.errorOffset, start) << outcome.error;
            EXPECT_NE(outcome.error, "");
        }
    }
}

// Records whose own fields do not add up, each built whole in a well-formed block.
TEST(CaptureReader, RecordsWhoseFieldsDoNotAddUpAreRefusedWithTheirOffset) {
    const std::string event =
        MakeEventRecord(RecordType::Event, 1, EventOf(1, KindMask0, 0, 4), "abcd", 4, {1, 2});
    const auto patched = [](std::string record, size_t at, uint32_t value, size_t width) {
        std::memcpy(&record[at], &value, width);
        return record;
    };
    const size_t body = sizeof(RecordHeader);
    const size_t eventLength = body + 8, captured = body + 224, delivered = body + 228;
    CoreDescription core;
    core.version = "v";
    core.plugins.resize(1);
    const std::string coreRecord = MakeCoreRecord(1, core);
    const struct {
        const char* what;
        std::string record;
    } cases[] = {
        {"shorter than a header", std::string(10, '\0')},
        {"payload longer than the event's length", patched(event, eventLength, 2, 4)},
        {"negative event length with a payload", patched(event, eventLength, 0xFFFFFFFF, 4)},
        {"captured length past the record", patched(event, captured, 1000, 4)},
        {"delivered count past the record", patched(event, delivered, 0xFFFF, 2)},
        {"payload cut but not marked", patched(event, eventLength, 5, 4)},
        {"packet keeps more than the packet", patched(MakePacketRecord(RecordType::PacketIn, 1, 0, "0123456789abcdef", 16, 16), body + 8, 4, 4)},
        {"drop record of the wrong size", MakeDropRecord(1, DropBody{}).substr(0, 40)},
        {"core record listing a million plugins", patched(coreRecord, body + 8, 1000000, 4)},
        {"core record's version past its end", patched(coreRecord, body + 4, 0xFFFFFF, 4)},
        {"core record's plugin names past its end", patched(coreRecord, coreRecord.size() - 4, 0xFFFF, 2)},
    };
    const std::string header = Writer::FileHeader("test");
    for (const auto& c : cases) {
        std::string record = c.record;
        if (record.size() >= 4 && std::string(c.what) != "shorter than a header") {
            const uint32_t size = static_cast<uint32_t>(record.size());
            std::memcpy(&record[0], &size, 4);
        }
        const std::string good = Writer::Block(event);
        const ReadOutcome outcome = ReadAll(header + good + Writer::Block(record) + good);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome.records.size(), 1u);
        EXPECT_EQ(outcome.errorOffset, header.size() + good.size());
        EXPECT_NE(outcome.error.find("record 1: "), std::string::npos) << outcome.error;
    }
}

TEST(CaptureReader, FilesThatAreNotCapturesSayWhatTheyAre) {
    const std::string header = Writer::FileHeader("test");
    std::string bigEndian = header;
    const uint32_t swapped = 0x4D3C2B1A;
    std::memcpy(&bigEndian[8], &swapped, 4);
    std::string otherLink = header;
    const uint16_t ethernet = 1;
    std::memcpy(&otherLink[*reinterpret_cast<const uint32_t*>(&header[4]) + 8], &ethernet, 2);
    const struct {
        const char* what;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "offset 0: empty file"},
        {"a classic pcap file", std::string("\xd4\xc3\xb2\xa1", 4) + std::string(40, '\0'), "offset 0: not a pcapng capture"},
        {"a big-endian section", bigEndian, "offset 0: a big-endian section"},
        {"another link type", otherLink, "has link type 1"},
    };
    for (const auto& c : cases) {
        const ReadOutcome outcome = ReadAll(c.bytes.empty() ? c.bytes : c.bytes + Writer::Block(SmallRecords()[1]));
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(outcome.records.empty());
        EXPECT_NE(outcome.error.find(c.says), std::string::npos) << outcome.error;
    }
    Reader missing;
    EXPECT_FALSE(missing.Open("/nonexistent/capture.pcapng"));
    EXPECT_NE(missing.Error().find("No such file"), std::string::npos);
}

// The tool maps what the core made; a buffer whose positions or sizes do not add up (a tool that
// scribbled, a core cut off mid-way) stops the side that finds it instead of copying outside it.
TEST(CaptureBuffer, PositionsOrSizesThatDoNotAddUpAreRefusedOnBothSides) {
    std::string why;
    auto core = CaptureRing::Create(CaptureRing::MinCapacity, &why);
    ASSERT_TRUE(core) << why;
    auto tool = CaptureRing::Map(dup(core->Fd()), &why);
    ASSERT_TRUE(tool) << why;
    const std::string record = SmallRecords()[1];
    // Wrapping records come out whole.
    std::string taken;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(core->Append(record));
        ASSERT_EQ(tool->Take(&taken, &why), 1) << why;
        ASSERT_EQ(taken, record);
    }
    EXPECT_EQ(tool->Take(&taken, &why), 0);
    // A full buffer refuses instead of overwriting.
    while (core->Append(record)) {
    }
    EXPECT_LT(core->Room(), record.size());

    // The tool claims to have read more than was written: the core writes nothing more.
    core->Header().consumed.store(core->Header().written.load() + 1);
    EXPECT_EQ(core->Room(), 0u);
    EXPECT_FALSE(core->Append(record));

    // A record size that runs past what was written.
    auto core2 = CaptureRing::Create(CaptureRing::MinCapacity, &why);
    auto tool2 = CaptureRing::Map(dup(core2->Fd()), &why);
    ASSERT_TRUE(core2 && tool2);
    std::string lying = record;
    const uint32_t huge = 1u << 20;
    std::memcpy(&lying[0], &huge, 4);
    ASSERT_TRUE(core2->Append(lying));
    EXPECT_EQ(tool2->Take(&taken, &why), -1);
    EXPECT_NE(why.find("impossible size"), std::string::npos);

    // Only a sealed descriptor of the right size is mapped.
    char name[] = "/tmp/dvrcore-capture-test-XXXXXX";
    const int plain = mkstemp(name);
    ASSERT_GE(plain, 0);
    unlink(name);
    ASSERT_EQ(ftruncate(plain, CaptureRing::HeaderBytes + CaptureRing::MinCapacity), 0);
    EXPECT_FALSE(CaptureRing::Map(plain, &why));
    EXPECT_NE(why.find("not sealed"), std::string::npos);
}

// A capture that cannot keep up: every record published is either in the buffer or counted by a
// Drop record placed where the records went missing, and the counts add up.
TEST(CaptureTap, RecordsThatDoNotFitAreCountedInADropRecordAtTheirPlace) {
    std::string why;
    auto ring = CaptureRing::Create(CaptureRing::MinCapacity, &why);
    ASSERT_TRUE(ring) << why;
    auto tool = CaptureRing::Map(dup(ring->Fd()), &why);
    ASSERT_TRUE(tool) << why;
    EventTap tap;
    auto watcher = tap.WatchCapture(TapFilter(), std::move(ring), 4096);
    ASSERT_TRUE(watcher);
    std::vector<uint8_t> payload(256);
    uint64_t published = 0;
    const auto publish = [&](int n) {
        for (int i = 0; i < n; ++i, ++published) {
            _EventParmsIn event = EventOf(0x300000, KindMask0, 0x10, 256);
            std::memcpy(payload.data(), &published, sizeof published);
            event.data = payload.data();
            tap.Publish(TapRecord::OfWholeEvent(TapType::Event, event));
        }
    };
    uint64_t events = 0, dropped = 0, next = 0;
    bool gapSeen = false;
    std::string taken;
    const auto drain = [&] {
        while (tool->Take(&taken, &why) == 1) {
            Record record;
            record.header = *reinterpret_cast<const RecordHeader*>(taken.data());
            record.bytes = taken;
            ASSERT_EQ(CheckRecord(taken), "");
            if (record.Type() == RecordType::Drop) {
                const uint64_t lost = record.Drops().dropped[static_cast<size_t>(RecordType::Event)];
                dropped += lost;
                next += lost;  // the records lost are exactly the ones before the next one seen
                gapSeen = true;
                continue;
            }
            uint64_t number = 0;
            std::memcpy(&number, record.Payload().data(), sizeof number);
            ASSERT_EQ(number, next);
            ++next;
            ++events;
        }
    };
    publish(1000);  // far more than 64 KiB holds
    drain();
    publish(10);
    drain();
    tap.Unwatch(watcher);
    EXPECT_TRUE(gapSeen);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(events + dropped, published);
}

}  // namespace
