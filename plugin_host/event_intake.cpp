// Event intake: every event of every plugin, and of the core itself, enters here.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "common/owned.h"
#include "core/dvrcore.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/intake_rules.h"

namespace {

// Calls that may be inside the core. A call is counted before it looks the core up, so the
// destructor, which unpublishes the core first, can wait until no call touches it any more.
//
// A thread counts on a line it owns while there are free ones, with plain stores: a locked
// instruction there would also wait for the raiser's earlier writes to reach other processors,
// on every event. The destructor, having unpublished the core, makes every running thread pass a
// full memory barrier (membarrier): after that a thread either shows its call on its line or
// finds no core. Where the kernel refuses membarrier, or no line is free, a call counts with
// locked additions on one of a few shared lines. A call enters and leaves on the same line, so
// once every line has been seen at zero after the core was unpublished, no call can reach it.
constexpr unsigned OwnLines = 256, SharedLines = 64;
struct alignas(64) GateLine {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> taken{false};  // own lines: held by a living thread
};
GateLine ownLines[OwnLines];
GateLine sharedLines[SharedLines];
std::atomic<unsigned> sharedLinesGiven{0};
std::atomic<bool> membarrierReady{false};

struct ThreadLine {
    GateLine* own = nullptr;
    GateLine* shared = nullptr;
    bool looked = false;  // for an own line
    ~ThreadLine() {
        if (own) own->taken.store(false, std::memory_order_release);
    }
};
thread_local ThreadLine threadLine;

GateLine* OwnLineOfThisThread() {
    ThreadLine& mine = threadLine;
    if (mine.own || mine.looked) return mine.own;
    if (!membarrierReady.load(std::memory_order_relaxed)) return nullptr;
    mine.looked = true;
    for (GateLine& line : ownLines) {
        bool expected = false;
        if (!line.taken.load(std::memory_order_relaxed) && line.taken.compare_exchange_strong(expected, true)) {
            mine.own = &line;
            break;
        }
    }
    return mine.own;
}

GateLine& SharedLineOfThisThread() {
    ThreadLine& mine = threadLine;
    if (!mine.shared)
        mine.shared = &sharedLines[sharedLinesGiven.fetch_add(1, std::memory_order_relaxed) % SharedLines];
    return *mine.shared;
}

bool NoCallInFlight() {
    for (const GateLine& line : ownLines) {
        if (line.calls.load(std::memory_order_acquire) != 0) return false;
    }
    for (const GateLine& line : sharedLines) {
        if (line.calls.load() != 0) return false;
    }
    return true;
}

// Destructors waiting for calls to leave; a call that leaves a shared line empty wakes them, and
// they look again every millisecond for calls on own lines, which wake nobody.
std::atomic<uint32_t> closers{0};
struct Drain {
    std::mutex mutex;
    std::condition_variable left;
};
// Made with the first core and never destroyed: a plugin thread may call in after exit began.
Drain& TheDrain() {
    static Drain* const drain = new Drain;
    return *drain;
}

class CallInFlight {
public:
    CallInFlight() {
        own_ = OwnLineOfThisThread();
        if (own_) {
            own_->calls.store(own_->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            // Kept before the look at the core by the compiler here, by membarrier at run time.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return;
        }
        shared_ = &SharedLineOfThisThread();
        shared_->calls.fetch_add(1);
    }
    ~CallInFlight() {
        if (own_) {
            own_->calls.store(own_->calls.load(std::memory_order_relaxed) - 1, std::memory_order_release);
            return;
        }
        if (shared_->calls.fetch_sub(1) != 1 || closers.load() == 0) return;
        Drain& drain = TheDrain();
        std::lock_guard<std::mutex> lock(drain.mutex);
        drain.left.notify_all();
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

private:
    GateLine* own_ = nullptr;
    GateLine* shared_ = nullptr;
};

// Set in a child a plugin forked without exec: the core is not there, only a copy of its memory
// that nothing reads, with whatever locks other threads held at the fork (the allocator's too).
std::atomic<bool> forkedChild{false};

void AfterForkInChild() {
    forkedChild.store(true, std::memory_order_relaxed);
    coreInstance.store(nullptr, std::memory_order_relaxed);
}

// No core takes the call: refused, and a supervisor buffer handed over is freed as the core would,
// except in a forked child, where nothing is touched.
void RefuseWithoutCore(_EventParmsIn* in, _EventParmsOut* out) {
    if (out && !AnswerTooShort(out)) out->result = EventRefused;
    if (forkedChild.load(std::memory_order_relaxed)) return;
    MallocPtr<void> handedOver(in && HandsOverBuffer(in) ? in->data : nullptr);
}

// The facts of the moment, read only where an event's road asks for them.
struct CoreFacts {
    const dvrcore& core;
    uint64_t sourceId;
    bool Stopping() const { return core.StopRequested(); }
    bool Throttling() const { return core.MemoryOverLimit(); }
    int32_t Threshold() const { return core.LogLevelAt(DVR_PLUGIN_INDEX(sourceId)); }
};

// A raiser on the dispatch loop's processor would fill the queue for its whole time slice, and
// the loop would then take events whose lines have long left the caches. Far ahead of the loop
// there, a raiser gives the processor away now and then. Elsewhere it does not: yielding to other
// work would only leave the loop without events.
void YieldWhenFarAhead(EventQueue& queue) {
    constexpr unsigned LookEvery = 256;
    constexpr uint64_t FarAhead = EventQueue::SegmentSlots;
    thread_local unsigned sinceLook = 0;
    if (++sinceLook < LookEvery) return;
    sinceLook = 0;
    // The processor first: the count reads the line the loop writes per event.
    const bool sharing = sched_getcpu() == queue.ConsumerProcessor();
    queue.NoteProducerProcessor(sharing);
    if (sharing && queue.Count() > FarAhead) syscall(SYS_sched_yield);
}

}  // namespace

void OpenEventEntry(dvrcore* core) {
    TheDrain();
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
    (void)forkHandled;
    if (!membarrierReady.load() && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
        membarrierReady.store(true);
    coreInstance.store(core);
}

void CloseEventEntry(dvrcore* core) {
    dvrcore* expected = core;
    coreInstance.compare_exchange_strong(expected, nullptr);
    closers.fetch_add(1);
    if (membarrierReady.load()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    {
        Drain& drain = TheDrain();
        std::unique_lock<std::mutex> lock(drain.mutex);
        while (!NoCallInFlight()) drain.left.wait_for(lock, std::chrono::milliseconds(1));
    }
    closers.fetch_sub(1);
}

extern "C" int32_t EventCallback(_EventParmsIn* in, _EventParmsOut* out) {
    // Once the core is gone, later calls are refused without touching the count, so a thread that
    // calls without pause cannot keep a closing core waiting.
    if (!coreInstance.load()) {
        RefuseWithoutCore(in, out);
        return 0;
    }
    CallInFlight call;
    dvrcore* core = coreInstance.load();
    if (!core) {
        RefuseWithoutCore(in, out);
        return 0;
    }
    if (!in) {
        if (out && !AnswerTooShort(out)) out->result = EventRefused;
        return 0;
    }
    // Without an answer record the event is still acted on: a supervisor buffer handed over or a
    // hold released must not be lost because the caller cannot hear the outcome.
    _EventParmsOut scratch{EventParmsOutSize, 1, 0};
    _EventParmsOut* answer = out ? out : &scratch;
    try {
        core->PluginEvent(in, answer);
    } catch (const std::exception&) {
        // Only exhausted memory gets here; an exception must never unwind into a plugin's frames.
        if (!AnswerTooShort(answer)) answer->result = EventNoMemory;
    }
    return 0;
}

int32_t dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
    if (AnswerTooShort(out)) {
        RefuseUnanswerable(in, out->recordSize);
        return 0;
    }
    _EventParmsIn local;
    if (!CopyEventRecord(in, &local)) {
        // A supervisor buffer handed over is still ours.
        MallocPtr<void> handedOver(HandsOverBuffer(in) ? in->data : nullptr);
        out->result = Verdict::BadRecord.result;
        NoteRefusal(_EventParmsIn{}, Verdict::BadRecord.result, Verdict::BadRecord.reason);
        return 0;
    }

    const auto refuse = [this, out](const _EventParmsIn& event, const IntakeVerdict& verdict) {
        out->result = verdict.result;
        NoteRefusal(event, verdict.result, verdict.reason);
        return 0;
    };
    const IntakeOutcome outcome = JudgeEvent(local, CoreFacts{*this, local.sourceId});
    switch (outcome.road) {
        case IntakeRoad::Release:
            if (payloadRegistry.ReleaseHold(local.data, local.sourceId)) {
                // Cleared before the free: once freed, the address may already name a newer payload.
                requestRegistry.ClearPending(local.data);
                std::free(local.data);
            }
            out->result = outcome.verdict.result;
            return 0;
        case IntakeRoad::ToSupervisor:
            // Takes the buffer over and judges the packet with the channel's state.
            supervisorChannel.SendToSupervisor(local, out);
            return 0;
        case IntakeRoad::CancelKey:
            if (LiveViewBuilt && eventTap.Watching()) NoteEvent(TapType::Cancel, local);
            requestRegistry.CancelKey(local.key);
            out->result = outcome.verdict.result;
            return 0;
        case IntakeRoad::Request:
            if (LiveViewBuilt && eventTap.Watching()) NoteEvent(TapType::Request, local);
            StartRequest(local, out);
            return 0;
        case IntakeRoad::LevelQuery:
            out->result = outcome.verdict.result;
            return 0;
        case IntakeRoad::LogMessage:
            if (outcome.log == LogOutcome::Dropped) return 0;
            PrintLogBounded(local);
            if (LiveViewBuilt) statistics.Logged(static_cast<int32_t>(static_cast<uint32_t>(local.level)));
            if (LiveViewBuilt && eventTap.Watching()) NoteEvent(TapType::Log, local);
            if (!outcome.answered) return 0;
            break;
        case IntakeRoad::Queued:
            break;
    }
    if (outcome.verdict.Refused()) return refuse(local, outcome.verdict);

    // Owned from here until the queue takes it, so that no refusal below frees it by hand.
    MallocPtr<void> copy;
    if (outcome.copyLength != 0) {
        copy.reset(std::malloc(outcome.copyLength));
        if (!copy) return refuse(local, Verdict::NoMemory);
        std::memcpy(copy.get(), local.data, outcome.copyLength);
    } else {
        local.length = 0;
    }
    local.data = copy.get();

    if (local.key != 0 && !requestRegistry.AdmitKeyed(local.key, copy.get()))
        return refuse(local, Verdict::KeyNotPending);

    // When the queue is at its bound or cannot grow, the event is lost to nobody but its raiser,
    // who is told.
    const int32_t refusal = QueueEvent(local);
    if (refusal != EventAccepted) {
        if (local.key != 0) requestRegistry.ClearPending(copy.get());
        return refuse(local, refusal == EventRefused ? Verdict::Stopping : Verdict::QueueFull);
    }
    copy.release();  // the queue's now, freed by whoever removes its last hold
    out->result = EventAccepted;
    return 0;
}

int32_t dvrcore::QueueEvent(const _EventParmsIn& event) {
    // Counted right before the ticket is taken, on the ticket's own line (EventQueue): the count
    // costs the raiser no line of its own. A refused raiser has made its copy for nothing, which
    // costs time but never memory.
    const uint64_t payloadBytes = static_cast<uint64_t>(event.length);
    const EventBacklog::Charge charge = eventBacklog.Take(payloadBytes);
    if (charge != EventBacklog::Charge::Taken) {
        if (charge == EventBacklog::Charge::RefusedFirst)
            CoreLog(LogWarning, "event queue full (%lu events, %lu bytes), events are refused",
                    static_cast<unsigned long>(eventBacklog.Events()),
                    static_cast<unsigned long>(eventBacklog.Bytes()));
        return EventNoMemory;
    }
    const EventQueue::Put put = eventQueue.TryPut(event);
    if (put != EventQueue::Put::Done) {
        eventBacklog.Give(payloadBytes);
        return put == EventQueue::Put::Closed ? EventRefused : EventNoMemory;
    }
    dispatchWake.Wake();
    // A batch of payloads dispatch is done with, freed into this thread's allocator cache.
    payloadReturn.TakeBack();
    YieldWhenFarAhead(eventQueue);
    return EventAccepted;
}

// Nothing is acted on and nothing written to the answer; a supervisor buffer handed over is still
// ours to free. Said once per plugin index, since a plugin that does it once does it every time.
void dvrcore::RefuseUnanswerable(const _EventParmsIn* in, uint32_t answerSize) {
    const uint32_t size = in->recordSize;
    const auto shows = [size](size_t end) { return size == 0 || size >= end; };
    MallocPtr<void> handedOver(HandsOverBuffer(in) ? in->data : nullptr);
    const uint64_t source = shows(offsetof(_EventParmsIn, sourceId) + sizeof in->sourceId) ? in->sourceId : 0;
    const unsigned index = DVR_PLUGIN_INDEX(source);
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (shortAnswersReported[index / 64].fetch_or(bit) & bit) return;
    CoreLog(LogWarning, "event of plugin %08lX refused: answer record of %u bytes cannot hold the result",
            static_cast<unsigned long>(source), answerSize);
}

void dvrcore::PrintLogBounded(const _EventParmsIn& event) {
    const LogText text = LogTextOf(event);
    if (!text.text || text.terminated) {
        PrintLog(event.sourceId, event.level, text.text);
        return;
    }
    char bounded[LogTextBound + 1];
    std::memcpy(bounded, text.text, text.size);
    bounded[text.size] = '\0';
    PrintLog(event.sourceId, event.level, bounded);
}
