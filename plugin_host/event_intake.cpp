// Event intake: every event of every plugin, and of the core itself, enters here.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "core/dvrcore.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"

namespace {

// An answer record that declares itself too short to hold result; 0 is taken as unset, as
// existing plugins may leave the field so.
bool AnswerTooShort(const _EventParmsOut* out) {
    return out->recordSize != 0 && out->recordSize < offsetof(_EventParmsOut, result) + sizeof out->result;
}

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
    if (in && (in->recordSize == 0 || in->recordSize >= SupervisorFieldsSize) && in->kind == KindToSupervisor)
        std::free(in->data);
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
        // Too short for the fields the core reads; a supervisor buffer handed over is still ours.
        if (in->recordSize >= SupervisorFieldsSize && in->kind == KindToSupervisor) std::free(in->data);
        out->result = EventRefused;
        NoteRefusal(_EventParmsIn{}, EventRefused, "bad record");
        return 0;
    }

    if (local.kind == KindRelease) {
        if (payloadRegistry.ReleaseHold(local.data, local.sourceId)) {
            // Cleared before the free: once freed, the address may already name a newer payload.
            requestRegistry.ClearPending(local.data);
            std::free(local.data);
        }
        out->result = EventAccepted;
        return 0;
    }
    if (local.kind == KindToSupervisor) {
        // Takes the buffer over and refuses a length that is negative or has no buffer behind it.
        supervisorChannel.SendToSupervisor(local, out);
        return 0;
    }
    if (local.sourceId == 0) {
        if (LiveViewBuilt && eventTap.Watching())
            NoteEvent(local.kind == KindCancelKey ? TapType::Cancel : TapType::Request, local);
        if (local.kind == KindCancelKey) {
            requestRegistry.CancelKey(local.key);
            out->result = EventAccepted;
        } else {
            StartRequest(local, out);
        }
        return 0;
    }

    if (local.kind & KindLog) {
        const int8_t threshold = LogLevelAt(DVR_PLUGIN_INDEX(local.sourceId));
        if (local.classBits & ClassLogMessage) {
            const LogOutcome outcome = JudgeLogMessage(threshold, local);
            if (outcome == LogOutcome::Dropped) return 0;
            PrintLogBounded(local);
            if (LiveViewBuilt) statistics.Logged(static_cast<int32_t>(static_cast<uint32_t>(local.level)));
            if (LiveViewBuilt && eventTap.Watching()) NoteEvent(TapType::Log, local);
            if (outcome == LogOutcome::Printed) return 0;
        } else if (local.classBits & ClassLevelQuery) {
            out->result = threshold;
            return 0;
        }
    }

    if (stopRequested.load()) {
        out->result = EventRefused;
        NoteRefusal(local, EventRefused, "stop");
        return 0;
    }
    if ((local.kind & KindMask0) && (local.classBits & ClassThrottleable) && memoryOverLimit.load()) {
        out->result = EventThrottled;
        NoteRefusal(local, EventThrottled, "throttling");
        return 0;
    }

    void* copy = nullptr;
    if (local.data && local.length != 0) {
        if (local.length < 0 || !(copy = std::malloc(static_cast<size_t>(local.length)))) {
            out->result = EventNoMemory;
            NoteRefusal(local, EventNoMemory, local.length < 0 ? "bad record" : "no memory");
            return 0;
        }
        std::memcpy(copy, local.data, static_cast<size_t>(local.length));
    } else {
        local.length = 0;
    }
    local.data = copy;

    if (local.key != 0 && !requestRegistry.AdmitKeyed(local.key, copy)) {
        std::free(copy);
        out->result = EventRefused;
        NoteRefusal(local, EventRefused, "key not pending");
        return 0;
    }

    // When the queue is at its bound or cannot grow, the event is lost to nobody but its raiser,
    // who is told.
    const int32_t refusal = QueueEvent(local);
    if (refusal != EventAccepted) {
        if (local.key != 0) requestRegistry.ClearPending(copy);
        std::free(copy);
        out->result = refusal;
        NoteRefusal(local, refusal, refusal == EventRefused ? "stop" : "full queue");
        return 0;
    }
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
    return EventAccepted;
}

// Nothing is acted on and nothing written to the answer; a supervisor buffer handed over is still
// ours to free. Said once per plugin index, since a plugin that does it once does it every time.
void dvrcore::RefuseUnanswerable(const _EventParmsIn* in, uint32_t answerSize) {
    const uint32_t size = in->recordSize;
    const auto shows = [size](size_t end) { return size == 0 || size >= end; };
    if (shows(SupervisorFieldsSize) && in->kind == KindToSupervisor) std::free(in->data);
    const uint64_t source = shows(offsetof(_EventParmsIn, sourceId) + sizeof in->sourceId) ? in->sourceId : 0;
    const unsigned index = DVR_PLUGIN_INDEX(source);
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (shortAnswersReported[index / 64].fetch_or(bit) & bit) return;
    CoreLog(LogWarning, "event of plugin %08lX refused: answer record of %u bytes cannot hold the result",
            static_cast<unsigned long>(source), answerSize);
}

void dvrcore::PrintLogBounded(const _EventParmsIn& event) {
    const char* text = static_cast<const char*>(event.data);
    if (!text) {
        PrintLog(event.sourceId, event.level, nullptr);
        return;
    }
    // A plugin's text is only known to be `length` bytes long; never read past that.
    const size_t limit = event.length > 0 ? static_cast<size_t>(event.length) : 0;
    if (limit > 0 && std::memchr(text, '\0', limit)) {
        PrintLog(event.sourceId, event.level, text);
        return;
    }
    char bounded[512];
    const size_t keep = limit < sizeof bounded - 1 ? limit : sizeof bounded - 1;
    std::memcpy(bounded, text, keep);
    bounded[keep] = '\0';
    PrintLog(event.sourceId, event.level, bounded);
}
