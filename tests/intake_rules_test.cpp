// The intake's rule decides for both the core and the plugin harness what an event is and what
// its raiser is answered; a wrong row here is a wrong answer from both.
#include "plugin_host/intake_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Turns a road into words, so that a mismatch in the table test prints two readable names. The
// switch has no default, which lets a compiler that checks enum switches point out a road without
// a case.
const char* RoadName(IntakeRoad road) {
    switch (road) {
        case IntakeRoad::Release:
            return "release";
        case IntakeRoad::ToSupervisor:
            return "to supervisor";
        case IntakeRoad::CancelKey:
            return "cancel key";
        case IntakeRoad::Request:
            return "request";
        case IntakeRoad::LevelQuery:
            return "level query";
        case IntakeRoad::LogMessage:
            return "log message";
        case IntakeRoad::Queued:
            return "queued";
    }
    // Two roads without a case would both read "?" here and compare equal in the table test, so a
    // new road needs its own case above.
    return "?";
}

// Only the facts a row sets may be asked: the core reads its state for the roads that need it
// only (the threshold is a table read per log event, not per event).
struct Facts {
    // Empty is a third state beside true and false: it claims that the rule decides the row
    // without this fact. The tests fill Facts by position, so the order of these members matters.
    std::optional<bool> stopping, throttling;
    std::optional<int32_t> threshold;
    std::string row;
    bool Stopping() const { return Ask(stopping, "Stopping"); }
    bool Throttling() const { return Ask(throttling, "Throttling"); }
    int32_t Threshold() const { return Ask(threshold, "Threshold"); }
    // Asking for an unset fact records a failure but does not end the test: the caller gets false
    // or 0 and the row's other checks still run. In the row "release" all facts are unset, so a
    // call of Stopping() would report "release: asked Stopping, which its road does not need" and
    // go on with false.
    template <typename T>
    T Ask(const std::optional<T>& fact, const char* name) const {
        if (!fact) ADD_FAILURE() << row << ": asked " << name << ", which its road does not need";
        return fact.value_or(T{});
    }
};

// Static, so the pointer that RecordOf stores stays valid after it returns. The 16 bytes cover the
// longest length a row gives together with data, the 16 of "packet"; the 7 in many rows is the
// text without its terminator.
char payload[16] = "payload";

// Rows fill this by position and may stop early; what they leave out is zero or false. Swapping
// two of the integer fields would still compile and silently change what the rows mean.
struct Raised {
    uint64_t kind;
    uint64_t sourceId;
    uint64_t classBits = 0;
    int32_t length = 0;
    // A flag of its own rather than something derived from length, so that a row can make the two
    // disagree, as "length without data" does with 5 and false.
    bool data = false;
    uint64_t level = 0;
    uint64_t key = 0;
};

// Gives the record its full size, EventParmsInSize, so that the tests using it turn on the event's
// fields alone; other record sizes are tried only in the last test.
_EventParmsIn RecordOf(const Raised& raised) {
    _EventParmsIn event = ZeroedRecord<_EventParmsIn>(EventParmsInSize, 1);
    event.kind = raised.kind;
    event.sourceId = raised.sourceId;
    event.classBits = raised.classBits;
    event.length = raised.length;
    event.data = raised.data ? payload : nullptr;
    event.level = raised.level;
    event.key = raised.key;
    return event;
}

constexpr uint64_t Plugin = 0x2B0000;
constexpr uint64_t CoreSource = CoreId;
const std::optional<bool> Yes = true, No = false;
// The threshold column writes {} for the same claim. A threshold of -1 is different: it is an
// answer the rule may ask for, and means that no level is set.
const std::optional<bool> Unasked;

// Rows in which two refusals apply pin their order: with both stopping and throttling set the
// answer is Stopping, and with throttling and a length of -7 it is Throttled. Near-identical rows
// pin what makes a plugin's event throttleable: kind bit 0x1 with class bits 0x1000001 asks for
// throttling, while class bits 0x1 or a kind of KindMask1 must not ask at all.
TEST(IntakeRules, EachEventTakesItsRoadAndGetsTheAnswerBothTheCoreAndTheHarnessGive) {
    struct Case {
        const char* name;
        Raised event;
        std::optional<bool> stopping, throttling;
        std::optional<int32_t> threshold;
        IntakeRoad road;
        // False for a log message that is dropped or only printed; the verdict column is then not
        // compared.
        bool answered;
        // A level query carries the threshold itself as the result, with no reason: a threshold of
        // 50 expects {50, nullptr}.
        IntakeVerdict verdict;
        // Nonzero only in accepted rows on the Queued and LogMessage roads that have both data and
        // a positive length. A queued event of 7 bytes with data expects 7, whereas a request or a
        // release with the same 7 bytes expects 0.
        size_t copyLength;
    };
    // clang-format off
    const Case cases[] = {
        // Releases and packets: whatever the source, and whatever the stop.
        {"release", {KindRelease, Plugin, 0, 7, true}, Unasked, Unasked, {}, IntakeRoad::Release, true,
         Verdict::Accepted, 0},
        {"release from source 0", {KindRelease, 0}, Unasked, Unasked, {}, IntakeRoad::Release, true,
         Verdict::Accepted, 0},
        {"kind 513 is an event of mask 0, not a release", {KindRelease | KindMask0, Plugin, 0, 7, true}, No, Unasked,
         {}, IntakeRoad::Queued, true, Verdict::Accepted, 7},
        {"packet", {KindToSupervisor, Plugin, 0, 16, true}, Unasked, Unasked, {}, IntakeRoad::ToSupervisor, true,
         Verdict::Accepted, 0},
        {"empty packet", {KindToSupervisor, Plugin, 0, 0, false}, Unasked, Unasked, {}, IntakeRoad::ToSupervisor,
         true, Verdict::Accepted, 0},
        {"packet with a negative length", {KindToSupervisor, Plugin, 0, -4, true}, Unasked, Unasked, {},
         IntakeRoad::ToSupervisor, true, Verdict::BadPacket, 0},
        {"packet length without a buffer", {KindToSupervisor, 0, 0, 16, false}, Unasked, Unasked, {},
         IntakeRoad::ToSupervisor, true, Verdict::BadPacket, 0},

        // Source 0: key cancels, and keyed requests, which the stop refuses.
        {"cancel", {KindCancelKey, 0, 0, 0, false, 0, 9}, Unasked, Unasked, {}, IntakeRoad::CancelKey, true,
         Verdict::Accepted, 0},
        {"request", {KindMask3, 0, 0x10, 7, true, 0, 9}, No, Unasked, {}, IntakeRoad::Request, true,
         Verdict::Accepted, 0},
        {"request after the stop", {KindMask3, 0, 0x10, 7, true, 0, 9}, Yes, Unasked, {}, IntakeRoad::Request, true,
         Verdict::Stopping, 0},
        {"log kind from source 0 is a request", {KindLog, 0, ClassLevelQuery}, No, Unasked, {}, IntakeRoad::Request,
         true, Verdict::Accepted, 0},
        {"cancel kind from a plugin is an event", {KindCancelKey, Plugin}, No, Unasked, {}, IntakeRoad::Queued, true,
         Verdict::Accepted, 0},

        // Level queries answer the threshold, stop or not.
        {"query, no level set", {KindLog, Plugin, ClassLevelQuery}, Unasked, Unasked, -1, IntakeRoad::LevelQuery,
         true, IntakeVerdict{-1, nullptr}, 0},
        {"query, level 50", {KindLog, Plugin, ClassLevelQuery}, Unasked, Unasked, 50, IntakeRoad::LevelQuery, true,
         IntakeVerdict{50, nullptr}, 0},

        // Log messages: the message bit is tested first; dropped and print-only ones are unanswered.
        {"message below the threshold", {KindLog, Plugin, ClassLogMessage, 6, true, 20}, Unasked, Unasked, 30,
         IntakeRoad::LogMessage, false, Verdict::Accepted, 0},
        {"message at level 0, no threshold", {KindLog, Plugin, ClassLogMessage, 6, true, 0}, Unasked, Unasked, -1,
         IntakeRoad::LogMessage, false, Verdict::Accepted, 0},
        {"message at the threshold", {KindLog, Plugin, ClassLogMessage | ClassLevelQuery, 6, true, 30}, No, Unasked,
         30, IntakeRoad::LogMessage, true, Verdict::Accepted, 6},
        {"message passed on after the stop", {KindLog, Plugin, ClassLogMessage, 6, true, 40}, Yes, Unasked, 30,
         IntakeRoad::LogMessage, true, Verdict::Stopping, 0},
        {"the core's message is never throttled", {KindLog, CoreSource, 0x1000002, 6, true, 40}, No, Unasked, -1,
         IntakeRoad::LogMessage, true, Verdict::Accepted, 6},
        {"message of kind bit 0x1 throttled", {KindLog | KindMask0, Plugin, 0x1000002, 6, true, 40}, No, Yes, -1,
         IntakeRoad::LogMessage, true, Verdict::Throttled, 0},
        {"message with a negative length", {KindLog, Plugin, ClassLogMessage, -6, true, 40}, No, Unasked, -1,
         IntakeRoad::LogMessage, true, Verdict::BadLength, 0},
        {"log kind without message or query bit", {KindLog, Plugin, 0x10, 6, true}, No, Unasked, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 6},

        // Ordinary events: stop, throttling, then what there is to copy.
        {"event", {KindMask0, Plugin, 0x10, 7, true}, No, Unasked, {}, IntakeRoad::Queued, true, Verdict::Accepted,
         7},
        {"length without data: nothing to copy", {KindMask0, Plugin, 0, 5, false}, No, Unasked, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 0},
        {"data with length 0: nothing to copy", {KindMask0, Plugin, 0, 0, true}, No, Unasked, {}, IntakeRoad::Queued,
         true, Verdict::Accepted, 0},
        {"data with a negative length", {KindMask0, Plugin, 0, -1, true}, No, Unasked, {}, IntakeRoad::Queued, true,
         Verdict::BadLength, 0},
        {"negative length without data", {KindMask0, Plugin, 0, -1, false}, No, Unasked, {}, IntakeRoad::Queued, true,
         Verdict::Accepted, 0},
        {"event after the stop", {KindMask0, Plugin, 0x1000001, 7, true}, Yes, Unasked, {}, IntakeRoad::Queued, true,
         Verdict::Stopping, 0},
        {"throttleable while throttling", {KindMask0, Plugin, 0x1000001, 7, true}, No, Yes, {}, IntakeRoad::Queued,
         true, Verdict::Throttled, 0},
        {"throttleable after throttling ends", {KindMask0, Plugin, 0x1000001, 7, true}, No, No, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 7},
        {"without the class bit, not throttleable", {KindMask0, Plugin, 0x1, 7, true}, No, Unasked, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 7},
        {"without kind bit 0x1, not throttleable", {KindMask1, Plugin, 0x1000001, 7, true}, No, Unasked, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 7},
        {"the stop before throttling", {KindMask0, Plugin, 0x1000001, 7, true}, Yes, Yes, {}, IntakeRoad::Queued,
         true, Verdict::Stopping, 0},
        {"throttling before a bad length", {KindMask0, Plugin, 0x1000001, -7, true}, No, Yes, {}, IntakeRoad::Queued,
         true, Verdict::Throttled, 0},
        {"keyed event: the key is judged with the copy", {KindMask0, Plugin, 0, 7, true, 0, 9}, No, Unasked, {},
         IntakeRoad::Queued, true, Verdict::Accepted, 7},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Facts facts{c.stopping, c.throttling, c.threshold, c.name};
        const IntakeOutcome got = JudgeEvent(RecordOf(c.event), facts);
        // One side is a std::string so that the texts are compared; two plain char pointers would
        // be compared by address.
        EXPECT_EQ(RoadName(got.road), std::string(RoadName(c.road))) << c.name;
        EXPECT_EQ(got.answered, c.answered) << c.name;
        if (c.answered) {
            EXPECT_TRUE(got.verdict == c.verdict) << c.name << ": result " << got.verdict.result << " reason "
                                                  << (got.verdict.reason ? got.verdict.reason : "none");
        }
        // Checked for unanswered rows too: a message that is dropped or only printed must not ask
        // for a copy.
        EXPECT_EQ(got.copyLength, c.copyLength) << c.name;
    }
}

// Covers the log outcome, which the table above does not compare. Throttling stays unset because
// these messages carry only the message bit, so asking for it would fail the test.
TEST(IntakeRules, LogMessagesAreJudgedByTheirLevelBeforeAnythingElse) {
    struct Case {
        int32_t threshold;
        // Kept at 64 bits so that a row can set bits above the low 32. Compared in full,
        // 0x1FFFFFFFF would be far above a threshold of 0 and the message would be queued; cut to
        // 32 signed bits it is -1 and the message is dropped.
        uint64_t level;
        // Dropped and Printed look alike in the first table, where both are simply unanswered;
        // only this column tells them apart.
        LogOutcome outcome;
    };
    const Case cases[] = {
        {-1, 0, LogOutcome::Printed},
        {-1, 1, LogOutcome::PrintedAndQueued},
        {0, 0, LogOutcome::PrintedAndQueued},
        {30, 29, LogOutcome::Dropped},
        {30, 30, LogOutcome::PrintedAndQueued},
        // The low 32 bits of level, signed: this is -1, below any threshold but none.
        {0, 0x1FFFFFFFFull, LogOutcome::Dropped},
    };
    for (const Case& c : cases) {
        // Stopping is set because a message that passes its level goes on to ask for it.
        const Facts facts{false, std::nullopt, c.threshold, "log message"};
        const IntakeOutcome got = JudgeEvent(RecordOf({KindLog, Plugin, ClassLogMessage, 4, true, c.level}), facts);
        // The road is the same for all three outcomes, a dropped message included.
        EXPECT_EQ(got.road, IntakeRoad::LogMessage);
        EXPECT_EQ(static_cast<int>(got.log), static_cast<int>(c.outcome))
            << "threshold " << c.threshold << " level 0x" << std::hex << c.level;
    }
}

// Two conditions must hold together: the stated size has to reach far enough to show the kind, and
// the kind has to be KindToSupervisor. The second half checks the size rule of the answer record.
TEST(IntakeRules, ARecordRefusedBeforeItIsReadStillHandsOverAPacketOnlyWhereItShowsTheKind) {
    struct Case {
        uint32_t recordSize;
        uint64_t kind;
        bool handsOver;
    };
    // SupervisorFieldsSize and one byte less form the boundary pair for the size; the last two
    // rows keep the full size and change only the kind.
    const Case cases[] = {
        {0, KindToSupervisor, true},  // unset: read in full
        {EventParmsInSize, KindToSupervisor, true},
        {SupervisorFieldsSize, KindToSupervisor, true},
        {SupervisorFieldsSize - 1, KindToSupervisor, false},  // the kind is not the caller's to show
        {EventParmsInSize, KindMask0, false},
        {EventParmsInSize, KindRelease, false},
    };
    for (const Case& c : cases) {
        // Only the stated size varies; the object is always a whole record. The kind is therefore
        // present even in the row that is one byte short, and the false expected there shows that
        // the stated size decides.
        _EventParmsIn event = ZeroedRecord<_EventParmsIn>(c.recordSize, 1);
        event.kind = c.kind;
        EXPECT_EQ(HandsOverBuffer(&event), c.handsOver) << "size " << c.recordSize << " kind " << c.kind;
    }

    struct Answer {
        uint32_t recordSize;
        bool tooShort;
    };
    // 11 and 12 are the boundary: 12 bytes is the least that passes, and a larger record such as
    // 64 passes as well. A size of 0 is not treated as short.
    const Answer answers[] = {{0, false}, {4, true}, {8, true}, {11, true}, {12, false}, {64, false}};
    for (const Answer& a : answers) {
        const _EventParmsOut out{a.recordSize, 1, 0};
        EXPECT_EQ(AnswerTooShort(&out), a.tooShort) << "answer record of " << a.recordSize << " bytes";
    }
}

}  // namespace
