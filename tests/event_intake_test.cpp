// The event entry in-process: what each kind of event comes to, what is queued, printed, freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/event_batch.h"
#include "logging/log.h"

namespace {

constexpr uint64_t PluginA = 0x10000;  // index 1
constexpr int32_t Untouched = 77;      // what the caller leaves in result before the call

struct Printed {
    uint64_t id;
    uint64_t level;
    std::string text;
};

class RecordingCore : public dvrcore {
public:
    RecordingCore() : dvrcore("/tmp/dvrcore-intake-test/bin/dvrcore") {
        // Defaults are only shown in the status documents; filtering must never look at them.
        for (auto& entry : CoreTestAccess::logLevelDefault(*this)) entry.store(40);
    }
    ~RecordingCore() override {
        for (auto& record : TakeQueue()) std::free(record.data);
    }

    void PrintLog(uint64_t id, uint64_t level, const char* text) override {
        std::lock_guard<std::mutex> lock(printedMutex);
        // Building a std::string from a null pointer is undefined, so a marker is stored in its
        // place.
        printed.push_back({id, level, text ? text : "(null)"});
    }

    std::vector<_EventParmsIn> TakeQueue() {
        EventBatch taken;
        CoreTestAccess::TakeQueuedEvents(*this, taken);
        return std::vector<_EventParmsIn>(taken.begin(), taken.end());
    }

    std::mutex printedMutex;
    std::vector<Printed> printed;
};

// The record is zeroed as a whole first, because tests compare records with memcmp and stray bytes
// would differ. The pass-through bytes then get the pattern 0, 1, 2 and so on, so a lost or
// shifted byte is noticed after the trip through the queue.
_EventParmsIn Event(uint64_t sourceId, uint64_t kind, uint64_t classBits, const void* data, int32_t length,
                    uint64_t level = 0, uint64_t key = 0) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = 1;
    event.length = length;
    event.data = const_cast<void*>(data);
    event.sourceId = sourceId;
    event.key = key;
    event.kind = kind;
    event.classBits = classBits;
    event.level = level;
    for (size_t i = 0; i < sizeof event.passThrough1; ++i) event.passThrough1[i] = static_cast<uint8_t>(i);
    return event;
}

// The callback itself is expected to return 0 whatever the outcome; the verdict is in out.result.
// Starting it at Untouched shows whether the core wrote it: a message that is printed but not
// queued leaves the 77.
int32_t Raise(_EventParmsIn& event) {
    _EventParmsOut out{EventParmsOutSize, 1, Untouched};
    EXPECT_EQ(EventCallback(&event, &out), 0);
    return out.result;
}

// Uses malloc because the core releases handed-over buffers to the C allocator. An empty string
// still gets one byte, since malloc(0) may return null.
void* HeapCopy(const std::string& bytes) {
    void* buffer = std::malloc(bytes.size() ? bytes.size() : 1);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

// Where the event's data comes from; a handed-over supervisor buffer must be the C allocator's.
enum class Data { None, Text, HandedOver };

// Each row holds a core state, one event and the expected effect. The threshold is stored for
// indexes 0 and 1, so it applies to events from the core's ID as well as from PluginA. The result
// is what the raiser finds in its answer record, with Untouched meaning that the core wrote none.
struct IntakeCase {
    const char* name;
    // Conditions: threshold of index 1, stopping, memory over the limit.
    int8_t threshold;
    bool stopping;
    bool overLimit;
    // The event. Text is "hello log" with its terminator, 10 bytes.
    uint64_t sourceId;
    uint64_t kind;
    uint64_t classBits;
    Data data;
    int32_t length;
    uint64_t level;
    uint64_t key;
    // Outcome.
    int32_t result;
    bool printed;
    bool queued;
    int32_t queuedLength;  // 0: queued without data
};

// The explicit length takes in the terminator: nine characters plus the NUL make the 10 bytes that
// most rows pass as length.
const std::string Text("hello log", 10);

// The rows also fix the order of the checks. A level query is answered even while stopping, a log
// message is printed before the stop refuses it, and the stop is tested before the memory limit.
// Level and threshold are compared as signed 32-bit numbers: 0x700000032 keeps 0x32, which is 50
// and reaches a threshold of 50, while 0xffffffff is -1 and stays below 0. With no threshold (-1),
// level 0 is printed only, and level 25 is printed and queued.
const IntakeCase IntakeCases[] = {
    // name, threshold, stopping, overLimit, sourceId, kind, classBits, data, length, level, key,
    //   result, printed, queued, queuedLength
    {"null data with a length is queued without data", -1, false, false, PluginA, 0x2, 0x5, Data::None, 5, 0, 0, 0,
     false, true, 0},
    {"data with length 0 is queued without data", -1, false, false, PluginA, 0x2, 0x5, Data::Text, 0, 0, 0, 0, false,
     true, 0},
    {"payload is copied whole", -1, false, false, PluginA, 0x2, 0x5, Data::Text, 10, 0, 0, 0, false, true, 10},
    {"kind 513 is an ordinary event, not a release", -1, false, false, PluginA, 513, 0x5, Data::Text, 10, 0, 0, 0,
     false, true, 10},
    {"negative length with data is an allocation failure", -1, false, false, PluginA, 0x2, 0x5, Data::Text, -3, 0, 0,
     EventNoMemory, false, false, 0},
    {"ordinary event while stopping is refused", -1, true, false, PluginA, 0x2, 0x5, Data::Text, 10, 0, 0, EventRefused,
     false, false, 0},
    {"level query without threshold answers -1", -1, false, false, PluginA, KindLog, ClassLevelQuery, Data::None, 0, 0,
     0, -1, false, false, 0},
    {"level query answers the threshold", 50, false, false, PluginA, KindLog, ClassLevelQuery, Data::None, 0, 0, 0, 50,
     false, false, 0},
    {"level query while stopping still answers", 50, true, false, PluginA, KindLog, ClassLevelQuery, Data::None, 0, 0,
     0, 50, false, false, 0},
    {"level query past the table answers -1", 50, false, false, 0x1000000, KindLog, ClassLevelQuery, Data::None, 0, 0,
     0, -1, false, false, 0},
    {"level query at index 255 answers -1", 50, false, false, 0xff0000, KindLog, ClassLevelQuery, Data::None, 0, 0, 0,
     -1, false, false, 0},
    {"level 0 message without threshold is printed, not queued", -1, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 0, 0, Untouched, true, false, 0},
    {"level 0 message past the table has no threshold", 50, false, false, 0x1000000, KindLog, ClassLogMessage,
     Data::Text, 10, 0, 0, Untouched, true, false, 0},
    {"level 25 message without threshold is printed and queued", -1, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 25, 0, 0, true, true, 10},
    {"message below the threshold is neither printed nor queued", 50, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 25, 0, Untouched, false, false, 0},
    {"message at the threshold is printed and queued", 50, false, false, PluginA, KindLog, ClassLogMessage, Data::Text,
     10, 50, 0, 0, true, true, 10},
    {"level 0 message with threshold 0 is printed and queued", 0, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 0, 0, 0, true, true, 10},
    {"level compares as signed low 32 bits: -1 is below 0", 0, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 0xffffffff, 0, Untouched, false, false, 0},
    {"level compares as low 32 bits: high bits ignored", 50, false, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 0x700000032, 0, 0, true, true, 10},
    {"message bit wins over query bit", 50, false, false, PluginA, KindLog, ClassLogMessage | ClassLevelQuery,
     Data::Text, 10, 60, 0, 0, true, true, 10},
    {"log event with neither class bit is queued unprinted", 50, false, false, PluginA, KindLog, 0, Data::Text, 10, 0,
     0, 0, false, true, 10},
    {"passing message while stopping is printed and refused", -1, true, false, PluginA, KindLog, ClassLogMessage,
     Data::Text, 10, 25, 0, EventRefused, true, false, 0},
    {"throttleable event over the limit is refused with 5", -1, false, true, PluginA, 0x1, 0x1000001, Data::Text, 10, 0,
     0, EventThrottled, false, false, 0},
    {"throttling needs the class bit", -1, false, true, PluginA, 0x1, 0x1, Data::Text, 10, 0, 0, 0, false, true, 10},
    {"throttling needs kind bit 0x1", -1, false, true, PluginA, 0x2, 0x1000001, Data::Text, 10, 0, 0, 0, false, true,
     10},
    {"core's log message is never throttled", -1, false, true, CoreId, KindLog, 0x1000002, Data::Text, 10, 25, 0, 0,
     true, true, 10},
    {"throttleable event under the limit is taken", -1, false, false, PluginA, 0x1, 0x1000001, Data::Text, 10, 0, 0, 0,
     false, true, 10},
    {"stop refusal comes before throttling", -1, true, true, PluginA, 0x1, 0x1000001, Data::Text, 10, 0, 0,
     EventRefused, false, false, 0},
    {"key cancel from source 0 is acted on, not queued", -1, true, false, 0, KindCancelKey, 0, Data::None, 0, 0, 9, 0,
     false, false, 0},
    {"keyed request from source 0 is acted on, not queued", -1, false, false, 0, 0x2, 0, Data::Text, 10, 0, 9, 0, false,
     false, 0},
    // Plugins close once the stop has begun: no reader may start, and the raiser hears so.
    {"keyed request from source 0 while stopping is refused, not queued", -1, true, false, 0, 0x2, 0, Data::Text, 10, 0,
     9, 1, false, false, 0},
    {"log event from source 0 is a keyed request, never printed", -1, false, false, 0, KindLog, ClassLogMessage,
     Data::Text, 10, 25, 9, 0, false, false, 0},
    {"keyed event from a thread that is no request reader is refused", -1, false, false, PluginA, 0x2, 0, Data::Text,
     10, 0, 9, EventRefused, false, false, 0},
    {"supervisor packet without a channel is freed and refused", -1, false, false, PluginA, KindToSupervisor, 0,
     Data::HandedOver, 10, 0, 0, EventRefused, false, false, 0},
    {"supervisor packet while stopping still goes the packet way", -1, true, false, PluginA, KindToSupervisor, 0,
     Data::HandedOver, 10, 0, 0, EventRefused, false, false, 0},
    {"supervisor packet with a negative length is freed and refused", -1, false, false, PluginA, KindToSupervisor, 0,
     Data::HandedOver, -10, 0, 0, EventRefused, false, false, 0},
    {"supervisor packet with a length and no buffer is refused", -1, false, false, PluginA, KindToSupervisor, 0,
     Data::None, 10, 0, 0, EventRefused, false, false, 0},
};

TEST(EventIntake, EachEventComesToItsOutcome) {
    for (const IntakeCase& c : IntakeCases) {
        SCOPED_TRACE(c.name);
        RecordingCore core;
        CoreTestAccess::logLevel(core)[1].store(c.threshold);
        CoreTestAccess::logLevel(core)[0].store(c.threshold);
        CoreTestAccess::stopRequested(core).store(c.stopping);
        CoreTestAccess::healthMonitor(core).SetMemoryOverLimit(c.overLimit);

        const void* data = nullptr;
        if (c.data == Data::Text) data = Text.data();
        if (c.data == Data::HandedOver) data = HeapCopy(Text);  // freed by the core, or ASan reports a leak
        _EventParmsIn event = Event(c.sourceId, c.kind, c.classBits, data, c.length, c.level, c.key);
        const _EventParmsIn sent = event;

        EXPECT_EQ(Raise(event), c.result);
        EXPECT_EQ(std::memcmp(&event, &sent, sizeof event), 0) << "the caller's record was changed";

        ASSERT_EQ(core.printed.size(), c.printed ? 1u : 0u);
        if (c.printed) {
            EXPECT_EQ(core.printed[0].id, c.sourceId);
            EXPECT_EQ(core.printed[0].level, c.level);
            EXPECT_EQ(core.printed[0].text, "hello log");
        }

        const auto queue = core.TakeQueue();
        ASSERT_EQ(queue.size(), c.queued ? 1u : 0u);
        if (!c.queued) continue;
        const _EventParmsIn& record = queue[0];
        EXPECT_EQ(record.length, c.queuedLength);
        if (c.queuedLength == 0) {
            EXPECT_EQ(record.data, nullptr);
        } else {
            ASSERT_NE(record.data, nullptr);
            EXPECT_NE(record.data, data) << "the core must queue its own copy";
            EXPECT_EQ(std::string(static_cast<const char*>(record.data), 10), Text);
        }
        // Everything but data and length travels unchanged.
        _EventParmsIn expected = sent;
        expected.data = record.data;
        expected.length = record.length;
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
        std::free(record.data);
    }
}

TEST(EventIntake, ThrottledEventIsTakenAgainOnceTheFlagClears) {
    RecordingCore core;
    const std::string payload = "frame";
    _EventParmsIn event = Event(PluginA, 0x1, 0x1000001, payload.data(), 5);
    CoreTestAccess::healthMonitor(core).SetMemoryOverLimit(true);
    EXPECT_EQ(Raise(event), EventThrottled);
    EXPECT_EQ(Raise(event), EventThrottled);
    EXPECT_TRUE(core.TakeQueue().empty());
    CoreTestAccess::healthMonitor(core).SetMemoryOverLimit(false);
    EXPECT_EQ(Raise(event), 0);
    auto queue = core.TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    std::free(queue[0].data);
}

// A backlog spans segments, and events whose pass-through bytes a slot does not carry travel
// boxed; either way they come out in raising order with every byte they were raised with, and
// once the stop is set none is taken.
TEST(EventIntake, RaisingOrderHoldsAcrossSegmentsAndBoxesAndTheStopClosesTheQueue) {
    struct Case {
        const char* name;
        std::vector<uint32_t> rounds;  // events raised before each take
        uint32_t passThroughEvery;     // every nth event has pass-through bytes set; 0: none
    };
    const uint32_t slots = static_cast<uint32_t>(EventQueue::SegmentSlots);
    const std::vector<Case> cases = {
        {"within a segment", {3, slots}, 0},
        {"across segments", {slots + 1, 3 * slots + 7}, 0},
        {"segments used again after a backlog", {9 * slots, 5, slots - 1, slots + 2, 20 * slots + 3}, 0},
        {"pass-through bytes now and then", {7, slots / 2, slots + 3}, 5},
        {"pass-through bytes on every event", {3, slots + 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore core;
        uint32_t next = 0;
        const auto passesThrough = [&c](uint32_t sequence) {
            return c.passThroughEvery != 0 && sequence % c.passThroughEvery == 0;
        };
        for (uint32_t count : c.rounds) {
            const uint32_t first = next;
            for (uint32_t i = 0; i < count; ++i, ++next) {
                _EventParmsIn event = Event(PluginA, 0x1, 0x1, &next, sizeof next, next);
                if (!passesThrough(next)) std::memset(event.passThrough1, 0, sizeof event.passThrough1);
                ASSERT_EQ(Raise(event), 0);
            }
            EXPECT_EQ(core.QueuedEvents(), count);
            const auto queue = core.TakeQueue();
            ASSERT_EQ(queue.size(), count);
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t sequence = 0;
                std::memcpy(&sequence, queue[i].data, sizeof sequence);
                EXPECT_EQ(sequence, first + i);
                EXPECT_EQ(queue[i].level, first + i);
                const _EventParmsIn raised = Event(PluginA, 0x1, 0x1, nullptr, 0);
                const bool set = passesThrough(first + i);
                for (size_t b = 0; b < sizeof raised.passThrough1; ++b)
                    ASSERT_EQ(queue[i].passThrough1[b], set ? raised.passThrough1[b] : 0) << "event " << first + i;
                std::free(queue[i].data);
            }
        }
    }

    // The stop with nothing queued, within a segment, and just past a segment's end.
    for (uint32_t before : {0u, 5u, slots, slots + 1, 2 * slots + 5}) {
        RecordingCore core;
        for (uint32_t i = 0; i < before; ++i) {
            _EventParmsIn event = Event(PluginA, 0x1, 0x1, &i, sizeof i);
            ASSERT_EQ(Raise(event), 0);
        }
        core.RequestStop();
        // Queued directly too: a raiser may have passed the intake's first look at the stop.
        uint32_t late = 7;
        _EventParmsIn event = Event(PluginA, 0x1, 0x1, &late, sizeof late);
        EXPECT_EQ(Raise(event), EventRefused) << before;
        EXPECT_EQ(CoreTestAccess::QueueEvent(core, Event(PluginA, 0x1, 0x1, nullptr, 0)), EventRefused) << before;
        const auto queue = core.TakeQueue();
        EXPECT_EQ(queue.size(), before);
        for (const auto& record : queue) std::free(record.data);
    }
}

// The holders share one payload, with one hold each. The releaser need not be among them.
struct ReleaseCase {
    const char* name;
    std::vector<uint64_t> holders;
    uint64_t releaser;
    bool stopping;
    size_t holdsLeft;  // 0: the payload is freed by the release
};

TEST(EventIntake, ReleaseFreesExactlyWhenTheLastHoldGoes) {
    const ReleaseCase cases[] = {
        {"last hold released frees", {PluginA}, PluginA, false, 0},
        {"last hold released while stopping still frees", {PluginA}, PluginA, true, 0},
        {"one of two holds released keeps the payload", {PluginA, 0x20000}, PluginA, false, 1},
        {"release by a plugin without a hold changes nothing", {PluginA}, 0x20000, false, 1},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore core;
        CoreTestAccess::stopRequested(core).store(c.stopping);
        void* payload = HeapCopy("payload");
        for (uint64_t holder : c.holders) CoreTestAccess::payloadRegistry(core).AddHold(payload, holder);
        _EventParmsIn release = Event(c.releaser, KindRelease, 0, payload, 0);
        EXPECT_EQ(Raise(release), 0);
        EXPECT_EQ(CoreTestAccess::payloadRegistry(core).HoldCount(payload), c.holdsLeft);
        EXPECT_TRUE(core.TakeQueue().empty());
        if (c.holdsLeft == 0) continue;  // freed by the core; ASan reports a double free otherwise
        CoreTestAccess::payloadRegistry(core).ReportLeaks([](const void*, uint64_t) {});
        std::free(payload);
    }
    RecordingCore core;
    _EventParmsIn nothing = Event(PluginA, KindRelease, 0, nullptr, 0);
    EXPECT_EQ(Raise(nothing), 0);
}

// A record whose recordSize says it is short: the core reads no further, and fills the rest with
// zeros. Each record lives in a heap block of exactly its declared size, so ASan sees any overread.
struct ShortRecordCase {
    uint32_t recordSize;
    int32_t result;
    bool queued;
};

// The shortest record taken here has 72 bytes, as 71 is refused. A size of 0 and one above 224
// both count as a full record of 224 bytes.
TEST(EventIntake, ShortRecordIsReadNoFurtherThanItsSize) {
    const ShortRecordCase cases[] = {
        {1, EventRefused, false},
        {40, EventRefused, false},
        {71, EventRefused, false},
        {72, 0, true},
        {100, 0, true},
        {223, 0, true},
        {224, 0, true},
        {0, 0, true},
        {1000, 0, true},
    };
    const std::string payload = "abc";
    for (const ShortRecordCase& c : cases) {
        SCOPED_TRACE(c.recordSize);
        RecordingCore core;
        const size_t declared = c.recordSize == 0 || c.recordSize >= EventParmsInSize ? EventParmsInSize : c.recordSize;
        // At least four bytes are allocated even for size 1, because the core has to read
        // recordSize itself to learn the size.
        const size_t owned = std::max<size_t>(declared, sizeof(uint32_t));
        _EventParmsIn model = Event(PluginA, 0x2, 0x5, payload.data(), 3, 0x1234);
        model.recordSize = c.recordSize;
        // The value 0xab fills whatever the model does not supply, so a byte that was really read
        // differs from one the core zeroed. The level is copied separately since it lies behind
        // passThrough0, and the block then receives just the owned bytes.
        std::vector<uint8_t> full(EventParmsInSize, 0xab);
        std::memcpy(full.data(), &model, offsetof(_EventParmsIn, passThrough0));
        std::memcpy(full.data() + offsetof(_EventParmsIn, level), &model.level, sizeof model.level);
        void* block = std::malloc(owned);
        std::memcpy(block, full.data(), owned);
        _EventParmsOut out{EventParmsOutSize, 1, Untouched};
        EventCallback(static_cast<_EventParmsIn*>(block), &out);
        // The block is freed before the queue is looked at, so the queued record has to be a copy.
        std::free(block);
        EXPECT_EQ(out.result, c.result);

        auto queue = core.TakeQueue();
        ASSERT_EQ(queue.size(), c.queued ? 1u : 0u);
        if (!c.queued) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&queue[0]);
        EXPECT_EQ(queue[0].sourceId, PluginA);
        EXPECT_EQ(queue[0].level, 0x1234u);
        // For size 100, the bytes from passThrough1 up to 99 must be 0xab and those from 100 to
        // 223 zero. For 224, 0 and 1000 the pattern runs to the end.
        for (size_t i = offsetof(_EventParmsIn, passThrough1); i < EventParmsInSize; ++i) {
            ASSERT_EQ(bytes[i], i < owned ? 0xab : 0) << "byte " << i;
        }
        std::free(queue[0].data);
    }
}

TEST(EventIntake, ShortSupervisorRecordStillFreesItsBuffer) {
    RecordingCore core;
    // The record ends just before classBits, so length, data and kind are complete and the buffer
    // can be recognised as handed over, although the event itself is refused.
    const uint32_t size = offsetof(_EventParmsIn, classBits);
    auto* block = static_cast<_EventParmsIn*>(std::malloc(size));
    std::memset(block, 0, size);
    block->recordSize = size;
    block->length = 10;
    block->data = HeapCopy(Text);  // leaks under ASan unless the core frees it
    block->sourceId = PluginA;
    block->kind = KindToSupervisor;
    _EventParmsOut out{EventParmsOutSize, 1, Untouched};
    EventCallback(block, &out);
    std::free(block);
    EXPECT_EQ(out.result, EventRefused);
}

TEST(EventIntake, MissingRecordsNeverCrashTheCallback) {
    RecordingCore core;
    _EventParmsOut out{EventParmsOutSize, 1, Untouched};
    // With no event there is nothing to judge, so the answer is a refusal. With neither record the
    // callback still returns 0.
    EXPECT_EQ(EventCallback(nullptr, &out), 0);
    EXPECT_EQ(out.result, EventRefused);
    EXPECT_EQ(EventCallback(nullptr, nullptr), 0);

    // Without an answer record a handed-over buffer is still taken (ASan reports a leak otherwise)
    // and an ordinary event still queued.
    _EventParmsIn packet = Event(PluginA, KindToSupervisor, 0, HeapCopy(Text), 10);
    EXPECT_EQ(EventCallback(&packet, nullptr), 0);
    _EventParmsIn ordinary = Event(PluginA, 0x2, 0, Text.data(), 10);
    EXPECT_EQ(EventCallback(&ordinary, nullptr), 0);
    auto queue = core.TakeQueue();
    ASSERT_EQ(queue.size(), 1u);
    std::free(queue[0].data);
}

// A plugin's text is printed no further than its length, up to its first NUL. Each text lives in a
// heap block of exactly `length` bytes, so ASan sees any read past it.
struct TextCase {
    const char* name;
    std::string bytes;
    std::string printed;
};

// The cut to 511 characters concerns text without a terminator, such as the 700 x; with one at the
// end, 700 y print in full. Level 0 without a threshold is printed and not queued, so there is no
// copy to take and free afterwards.
TEST(EventIntake, LogTextIsNeverReadPastItsLength) {
    const TextCase cases[] = {
        {"terminated text prints whole", std::string("hi there", 9), "hi there"},
        {"text without terminator prints its length", "hello", "hello"},
        {"early terminator ends the text", std::string("ab\0cd", 5), "ab"},
        {"long text without terminator is cut to 511", std::string(700, 'x'), std::string(511, 'x')},
        {"long terminated text prints whole", std::string(700, 'y') + '\0', std::string(700, 'y')},
        {"empty length prints empty", "", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore core;
        // In the empty case the block has one byte that is not initialised, so the empty print
        // must come from the length and not from the contents.
        void* text = HeapCopy(c.bytes);
        _EventParmsIn event = Event(PluginA, KindLog, ClassLogMessage, text, static_cast<int32_t>(c.bytes.size()), 0);
        Raise(event);
        std::free(text);
        ASSERT_EQ(core.printed.size(), 1u);
        EXPECT_EQ(core.printed[0].text, c.printed);
    }
    RecordingCore core;
    // A negative length counts as no text: the message is still printed, but empty, and the bytes
    // of the literal are not used.
    _EventParmsIn negative = Event(PluginA, KindLog, ClassLogMessage, "abc", -4, 0);
    Raise(negative);
    ASSERT_EQ(core.printed.size(), 1u);
    EXPECT_EQ(core.printed[0].text, "");
}

}  // namespace

namespace {

// The printed length excludes the terminator and the queued length includes it, hence 511 next to
// 512.
struct CoreLengthCase {
    int32_t level;
    size_t characters;
    size_t printedLength;
    int32_t queuedLength;  // 0: not queued
};

TEST(EventIntake, CoreMessagesArrivePrintedAndQueuedAtTheirCutLength) {
    const CoreLengthCase cases[] = {
        {0, 511, 511, 0},     // level 0 without threshold: printed only
        {0, 600, 600, 0},     // whole, from the heap
        {25, 600, 511, 512},  // cut to the stack buffer
        {50, 511, 511, 512},
    };
    for (const CoreLengthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.characters));
        RecordingCore core;
        const std::string text(c.characters, 'q');
        // CoreLog takes no core argument and reaches the one constructed above. At level 0, which
        // is not queued here, 600 characters are printed whole; at level 25 the same text is cut
        // to 511 characters for printing and queueing alike.
        CoreLog(c.level, "%s", text.c_str());
        ASSERT_EQ(core.printed.size(), 1u);
        EXPECT_EQ(core.printed[0].id, CoreId);
        EXPECT_EQ(core.printed[0].text, text.substr(0, c.printedLength));
        auto queue = core.TakeQueue();
        ASSERT_EQ(queue.size(), c.queuedLength ? 1u : 0u);
        if (queue.empty()) continue;
        EXPECT_EQ(queue[0].length, c.queuedLength);
        EXPECT_EQ(queue[0].classBits, 0x1000002u);
        // The string is built from the pointer alone, so this also requires the copy to contain
        // its terminator: 511 characters and the NUL make the 512.
        EXPECT_EQ(std::string(static_cast<const char*>(queue[0].data)), text.substr(0, c.printedLength));
        std::free(queue[0].data);
    }
}

}  // namespace
