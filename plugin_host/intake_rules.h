// What an event raised through the event callback is, and what the intake answers, decided from
// the record and a few facts of the moment. Pure, so that the plugin harness answers a plugin as
// the core does; the effects (releases, packets, requests, the payload copy, the queue) stay with
// each caller, and so do refusals that only an effect can find (memory, a key, a full queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/plugin_abi.h"

// An answer record that declares itself too short to hold result; 0 is taken as unset, as
// existing plugins may leave the field so. The event is then refused unheard: nothing is done.
inline bool AnswerTooShort(const _EventParmsOut* out) {
    return out->recordSize != 0 && out->recordSize < offsetof(_EventParmsOut, result) + sizeof out->result;
}

// Whether a record refused before it is read in full (no core, no room for the answer, too short)
// still hands its buffer over: a supervisor packet whose kind lies within what the record shows.
inline bool HandsOverBuffer(const _EventParmsIn* in) {
    return (in->recordSize == 0 || in->recordSize >= SupervisorFieldsSize) && in->kind == KindToSupervisor;
}

// The road an event takes, from its kind, source and class alone.
enum class IntakeRoad {
    Release,       // kind KindRelease, any source: a hold on a delivered payload given back
    ToSupervisor,  // kind KindToSupervisor, any source: the buffer passes to the core
    CancelKey,     // source 0, kind KindCancelKey
    Request,       // source 0, any other kind: a keyed request that starts request readers
    LevelQuery,    // KindLog with ClassLevelQuery and without ClassLogMessage
    LogMessage,    // KindLog with ClassLogMessage: judged, printed, perhaps queued
    Queued,        // anything else: copied and queued
};

inline IntakeRoad RoadOf(const _EventParmsIn& event) {
    if (event.kind == KindRelease) return IntakeRoad::Release;
    if (event.kind == KindToSupervisor) return IntakeRoad::ToSupervisor;
    if (event.sourceId == 0) return event.kind == KindCancelKey ? IntakeRoad::CancelKey : IntakeRoad::Request;
    if (event.kind & KindLog) {
        if (event.classBits & ClassLogMessage) return IntakeRoad::LogMessage;
        if (event.classBits & ClassLevelQuery) return IntakeRoad::LevelQuery;
    }
    return IntakeRoad::Queued;
}

// The result written into the answer and, for a refusal, the reason the live view names.
struct IntakeVerdict {
    int32_t result;
    const char* reason;  // null: not a refusal
    bool Refused() const { return reason != nullptr; }
};

inline bool operator==(const IntakeVerdict& a, const IntakeVerdict& b) {
    if (a.result != b.result || !a.reason != !b.reason) return false;
    return !a.reason || std::strcmp(a.reason, b.reason) == 0;
}
inline bool operator!=(const IntakeVerdict& a, const IntakeVerdict& b) {
    return !(a == b);
}

namespace Verdict {
inline constexpr IntakeVerdict Accepted{EventAccepted, nullptr};
inline constexpr IntakeVerdict Stopping{EventRefused, "stop"};
inline constexpr IntakeVerdict Throttled{EventThrottled, "throttling"};
// Too short for the fields the core reads.
inline constexpr IntakeVerdict BadRecord{EventRefused, "bad record"};
// Data with a negative length: no copy can be made of it.
inline constexpr IntakeVerdict BadLength{EventNoMemory, "bad record"};
inline constexpr IntakeVerdict NoMemory{EventNoMemory, "no memory"};
inline constexpr IntakeVerdict KeyNotPending{EventRefused, "key not pending"};
inline constexpr IntakeVerdict BadPacket{EventRefused, "bad packet"};
inline constexpr IntakeVerdict QueueFull{EventNoMemory, "full queue"};
}  // namespace Verdict

// A negative length, or one with no buffer behind it, would be widened into a send of memory
// nobody owns. A packet of length 0 is taken and nothing is sent.
inline IntakeVerdict SupervisorPacketVerdict(const _EventParmsIn& event) {
    return event.length < 0 || (!event.data && event.length != 0) ? Verdict::BadPacket : Verdict::Accepted;
}

// Once the stop has begun plugins close: a request reader started then could run after its Close.
inline IntakeVerdict RequestVerdict(bool stopping) {
    return stopping ? Verdict::Stopping : Verdict::Accepted;
}

// What a plugin's event that is to be queued (an ordinary one, or a log message passed on) meets
// before its payload is copied. Facts as for JudgeEvent.
template <typename Facts>
IntakeVerdict QueueVerdict(const _EventParmsIn& event, const Facts& facts) {
    if (facts.Stopping()) return Verdict::Stopping;
    if ((event.kind & KindMask0) && (event.classBits & ClassThrottleable) && facts.Throttling())
        return Verdict::Throttled;
    if (event.data && event.length < 0) return Verdict::BadLength;
    return Verdict::Accepted;
}

// What is printed of a log message's text, never read past its length: up to its NUL when there
// is one within length, else its first length bytes, at most LogTextBound of them.
inline constexpr size_t LogTextBound = 511;
struct LogText {
    const char* text;  // null: the message has none
    size_t size;
    bool terminated;  // a NUL within length ends it
};
inline LogText LogTextOf(const _EventParmsIn& message) {
    const char* text = static_cast<const char*>(message.data);
    if (!text) return {nullptr, 0, true};
    const size_t limit = message.length > 0 ? static_cast<size_t>(message.length) : 0;
    if (const void* end = limit ? std::memchr(text, '\0', limit) : nullptr)
        return {text, static_cast<size_t>(static_cast<const char*>(end) - text), true};
    return {text, limit < LogTextBound ? limit : LogTextBound, false};
}

struct IntakeOutcome {
    IntakeRoad road;
    LogOutcome log;  // LogMessage: what the log branch makes of it; Dropped elsewhere
    bool answered;   // false: the answer's result is left as the caller set it
    IntakeVerdict verdict;
    // An accepted event to queue: the payload bytes to copy; 0 for none (data null, length 0).
    size_t copyLength;
};

// Facts is asked only what the event's road needs, so a caller may read its state lazily:
//   bool Stopping()       the stop has begun
//   bool Throttling()     memory throttling is in force
//   int32_t Threshold()   the log threshold of the event's source index, -1 where none is set
// Release, CancelKey: accepted. ToSupervisor: SupervisorPacketVerdict; the core judges again with
// its channel's state. Request: RequestVerdict. LevelQuery: the threshold. LogMessage: unanswered
// when dropped or printed only, else queued like the rest.
template <typename Facts>
IntakeOutcome JudgeEvent(const _EventParmsIn& event, const Facts& facts) {
    IntakeOutcome outcome{RoadOf(event), LogOutcome::Dropped, true, Verdict::Accepted, 0};
    switch (outcome.road) {
        case IntakeRoad::Release:
        case IntakeRoad::CancelKey:
            return outcome;
        case IntakeRoad::ToSupervisor:
            outcome.verdict = SupervisorPacketVerdict(event);
            return outcome;
        case IntakeRoad::Request:
            outcome.verdict = RequestVerdict(facts.Stopping());
            return outcome;
        case IntakeRoad::LevelQuery:
            outcome.verdict = IntakeVerdict{facts.Threshold(), nullptr};
            return outcome;
        case IntakeRoad::LogMessage:
            outcome.log = JudgeLogMessage(facts.Threshold(), event);
            if (outcome.log != LogOutcome::PrintedAndQueued) {
                outcome.answered = false;
                return outcome;
            }
            break;
        case IntakeRoad::Queued:
            break;
    }
    outcome.verdict = QueueVerdict(event, facts);
    if (!outcome.verdict.Refused() && event.data && event.length > 0)
        outcome.copyLength = static_cast<size_t>(event.length);
    return outcome;
}
