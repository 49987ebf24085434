#include "dvrcore/plugin_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/owned.h"
#include "common/thread_annotations.h"
#include "plugin_host/call_records.h"
#include "plugin_host/intake_rules.h"
#include "plugin_host/loader.h"
#include "plugin_host/payload_registry.h"
#include "plugin_host/request_registry.h"
#include "plugin_host/routing.h"

namespace dvrcore_harness {

namespace {

using Clock = std::chrono::steady_clock;

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

unsigned long long Hex(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

pid_t ThisTask() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The role of the calling thread, for the events it raises: set on every thread a harness makes.
thread_local Thread currentThread = Thread::Other;

// Tasks of every thread a harness made, so that no harness takes them for the plugin's threads.
// Never destroyed: threads left in a plugin may still end while the process exits.
std::mutex& HarnessTasksMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<pid_t>& HarnessTasks() {
    static auto* tasks = new std::set<pid_t>;
    return *tasks;
}

// Marks the calling thread as the harness's for as long as it lives.
class HarnessThreadScope {
public:
    explicit HarnessThreadScope(Thread role) : task_(ThisTask()) {
        currentThread = role;
        std::lock_guard<std::mutex> lock(HarnessTasksMutex());
        HarnessTasks().insert(task_);
    }
    ~HarnessThreadScope() {
        std::lock_guard<std::mutex> lock(HarnessTasksMutex());
        HarnessTasks().erase(task_);
    }
    HarnessThreadScope(const HarnessThreadScope&) = delete;
    HarnessThreadScope& operator=(const HarnessThreadScope&) = delete;

private:
    pid_t task_;
};

std::set<pid_t> ProcessTasks() {
    std::set<pid_t> tasks;
    if (DIR* directory = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(directory)) {
            if (entry->d_name[0] != '.') tasks.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        closedir(directory);
    }
    return tasks;
}

std::string TaskName(pid_t task) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(task));
    std::string name;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, file)) name = buffer;
        std::fclose(file);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// One thread that makes the calls of one core thread, one at a time.
class Runner {
public:
    explicit Runner(Thread role) : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread([shared = shared_, role] {
            HarnessThreadScope scope(role);
            UniqueLock lock(shared->mutex);
            for (;;) {
                shared->posted.wait(lock.native(),
                                    [&]() REQUIRES(shared->mutex) { return shared->quit || !shared->tasks.empty(); });
                if (shared->tasks.empty()) return;
                std::function<void()> task = std::move(shared->tasks.front());
                shared->tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
                ++shared->finished;
                shared->done.notify_all();
            }
        });
    }
    // A runner stuck in a plugin's call is left to it: joining would wait for good.
    ~Runner() {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->quit = true;
        }
        shared_->posted.notify_all();
        if (Stuck())
            thread_.detach();
        else
            thread_.join();
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs task on the runner's thread. False when it had not ended within limit: the runner is
    // then stuck for good and runs nothing more. Whatever task uses must outlive it (share it).
    bool Run(std::function<void()> task, std::chrono::milliseconds limit) {
        UniqueLock lock(shared_->mutex);
        if (shared_->stuck) return false;
        shared_->tasks.push_back(std::move(task));
        const uint64_t ticket = ++shared_->queued;
        shared_->posted.notify_one();
        if (shared_->done.wait_for(lock.native(), limit,
                                   [&]() REQUIRES(shared_->mutex) { return shared_->finished >= ticket; }))
            return true;
        shared_->stuck = true;
        return false;
    }
    bool Stuck() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->stuck;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable posted;
        std::condition_variable done;
        std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
        uint64_t queued GUARDED_BY(mutex) = 0;
        uint64_t finished GUARDED_BY(mutex) = 0;
        bool quit GUARDED_BY(mutex) = false;
        bool stuck GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// A call's two records with guard bytes after each, so that writes past a record's end show.
constexpr size_t GuardSize = 32;
constexpr uint8_t GuardByte = 0xA5;

template <typename In, typename Out>
struct CallFrame {
    In in;
    uint8_t inGuard[GuardSize];
    Out out;
    uint8_t outGuard[GuardSize];
    In inBefore;
    Out outBefore;
    int32_t status = 0;

    CallFrame(const In& input, const Out& output) : in(input), out(output), inBefore(input), outBefore(output) {
        std::memset(inGuard, GuardByte, GuardSize);
        std::memset(outGuard, GuardByte, GuardSize);
    }
    void Call(PluginEntryFn entry) { status = entry(&in, &out); }

    // What the call did to its records that the plugin may not do; empty when nothing.
    std::vector<std::string> Problems(const char* call) const {
        std::vector<std::string> problems;
        auto guardChanged = [](const uint8_t* guard) {
            for (size_t i = 0; i < GuardSize; ++i)
                if (guard[i] != GuardByte) return true;
            return false;
        };
        if (guardChanged(inGuard))
            problems.push_back(Format("%s wrote past the end of its %zu-byte input record", call, sizeof(In)));
        if (std::memcmp(&in, &inBefore, sizeof(In)) != 0) {
            size_t offset = 0;
            const auto* now = reinterpret_cast<const uint8_t*>(&in);
            const auto* before = reinterpret_cast<const uint8_t*>(&inBefore);
            while (now[offset] == before[offset]) ++offset;
            problems.push_back(
                Format("%s wrote into its input record (byte %zu); a plugin writes only into the "
                       "output record",
                       call, offset));
        }
        if (guardChanged(outGuard))
            problems.push_back(Format("%s wrote past the end of its %zu-byte output record", call, sizeof(Out)));
        if (out.recordSize != outBefore.recordSize || out.version != outBefore.version)
            problems.push_back(Format("%s changed its output record's size and version from %u, %u to %u, %u", call,
                                      outBefore.recordSize, outBefore.version, out.recordSize, out.version));
        return problems;
    }
};

// A thread of the core's making whose whole life is one call into the plugin.
struct CoreThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool Running() const { return thread.joinable() && !done->load(); }
};

const char* ThreadName(Thread thread) {
    switch (thread) {
        case Thread::Main:
            return "main";
        case Thread::Io:
            return "I/O";
        case Thread::Worker:
            return "worker";
        case Thread::Reader:
            return "reader";
        case Thread::RequestReader:
            return "request reader";
        case Thread::Other:
            break;
    }
    return "plugin's own";
}

}  // namespace

const char* RuleName(Rule rule) {
    switch (rule) {
        case Rule::CallHung:
            return "call-hung";
        case Rule::Crashed:
            return "crashed";
        case Rule::ThreadAfterClose:
            return "thread-after-close";
        case Rule::ThreadAfterUnload:
            return "thread-after-unload";
        case Rule::CallbackAfterUnload:
            return "callback-after-unload";
        case Rule::PayloadNotReleased:
            return "payload-not-released";
        case Rule::ReleaseNotHeld:
            return "release-not-held";
        case Rule::BadRecord:
            return "bad-record";
        case Rule::Check:
            break;
    }
    return "check";
}

namespace {

std::string ReportOf(const std::vector<Violation>& violations) {
    std::string report;
    for (const Violation& violation : violations) {
        report += RuleName(violation.rule);
        report += ": ";
        report += violation.text;
        report += '\n';
    }
    return report;
}

enum class Phase { Fresh, Loaded, Opened, Closed, Unloaded, Refused };

}  // namespace

struct Harness::State {
    State(std::string pluginPath, Options opts) : options(opts), path(std::move(pluginPath)) {
        const size_t slash = path.rfind('/');
        filename = slash == std::string::npos ? path : path.substr(slash + 1);
        threshold.store(options.logLevel);
        callLimitMs.store(options.callLimit.count());
    }

    const Options options;
    const std::string path;
    std::string filename;

    Runner main{Thread::Main};
    Runner io{Thread::Io};
    int slot = -1;
    DlHandle handle;  // closed only once nothing of the plugin can run any more
    PluginEntryFn load = nullptr, unload = nullptr, open = nullptr, close = nullptr, read = nullptr, write = nullptr,
                  ioctl = nullptr;
    _LoadParmsOut declared{};  // written before phase leaves Fresh
    std::atomic<uint64_t> pluginId{0};
    std::atomic<Phase> phase{Phase::Fresh};
    std::atomic<bool> stopping{false};
    std::atomic<bool> throttling{false};
    std::atomic<int32_t> threshold{-1};
    std::atomic<long long> callLimitMs{0};
    std::chrono::milliseconds CallLimit() const { return std::chrono::milliseconds(callLimitMs.load()); }
    // A call or thread may still be inside the plugin: it stays mapped and this state alive.
    std::atomic<bool> leftInside{false};
    std::set<pid_t> tasksBefore;

    PayloadRegistry holds;
    RequestRegistry requests;
    std::atomic<const void*> delivering{nullptr};
    // The payload of the call in progress has been released by the plugin: that release ended the
    // call's hold, so another one is a second release.
    bool deliveringReleased GUARDED_BY(mutex) = false;

    CoreThread worker;
    CoreThread reader;
    std::mutex readersMutex;
    std::condition_variable readersEnded;
    int requestReaders GUARDED_BY(readersMutex) = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    uint64_t generation GUARDED_BY(mutex) = 0;
    std::vector<RaisedEvent> events GUARDED_BY(mutex);
    std::vector<LogLine> logs GUARDED_BY(mutex);
    std::vector<Packet> packets GUARDED_BY(mutex);
    std::vector<Violation> violations GUARDED_BY(mutex);
    std::map<const void*, std::string> kept GUARDED_BY(mutex);  // what each kept payload was, for the leak report
    uint64_t deliveries GUARDED_BY(mutex) = 0;
    std::function<void(const Violation&)> sink;  // set before Load, by RunIsolated

    void Changed() REQUIRES(mutex) {
        ++generation;
        changed.notify_all();
    }

    // Records a violation; an exact repeat is dropped, so a plugin looping on a fault cannot flood.
    void Violate(Rule rule, std::string text) {
        Violation violation{rule, std::move(text)};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Violation& seen : violations)
                if (seen.rule == rule && seen.text == violation.text) return;
            violations.push_back(violation);
            Changed();
        }
        if (sink) sink(violation);
    }

    void RecordProblems(const std::vector<std::string>& problems) {
        for (const std::string& problem : problems) Violate(Rule::BadRecord, problem);
    }

    void Hung(const char* call) {
        leftInside.store(true);
        Violate(Rule::CallHung, Format("%s did not return within %lld ms", call, callLimitMs.load()));
    }

    // Once a call never returned, no further call is made: the core would be stuck in that one.
    bool LeftAlone(CallResult& result) const {
        if (!leftInside.load()) return false;
        result.note = "an earlier call into the plugin never returned: no further call is made";
        return true;
    }

    bool Held(const void* data) { return delivering.load() == data || holds.HoldCount(data) > 0; }

    void FreePayload(void* data, bool keyed) {
        if (keyed) requests.ClearPending(data);
        {
            std::lock_guard<std::mutex> lock(mutex);
            kept.erase(data);
        }
        std::free(data);
    }

    void Record(RaisedEvent event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        Changed();
    }

    int32_t Intake(_EventParmsIn* in, _EventParmsOut* out);
    // As the core's StartRequest for this one plugin. True when a request reader was started;
    // result, if given, becomes the core's answer where it differs from the rule's.
    bool StartRequestReader(const _EventParmsIn& request, int32_t* result = nullptr);
    void StartCoreThread(CoreThread& thread, Thread role, PluginEntryFn entry);
    // Waits until the plugin's own threads have ended or the deadline; answers those still there.
    std::set<pid_t> WaitForPluginThreads(Clock::time_point deadline);
    CallResult Unload();
};

namespace {

// Each harness answers on its own callback, so a plugin left running by one harness never
// reaches another. A slot is given back only when its plugin is known to have stopped; the
// table is never destroyed, so the state of a plugin left running outlives the process's exit.
constexpr int SlotCount = 64;
struct Slots {
    std::mutex mutex;
    std::shared_ptr<Harness::State> states[SlotCount] GUARDED_BY(mutex);
};
Slots& TheSlots() {
    static auto* slots = new Slots;
    return *slots;
}

int32_t SlotIntake(int slot, _EventParmsIn* in, _EventParmsOut* out) {
    std::shared_ptr<Harness::State> state;
    {
        std::lock_guard<std::mutex> lock(TheSlots().mutex);
        state = TheSlots().states[slot];
    }
    if (state) {
        try {
            return state->Intake(in, out);
        } catch (const std::exception&) {
            // Only exhausted memory gets here; an exception must never unwind into a plugin's frames.
            if (out && !AnswerTooShort(out)) out->result = EventNoMemory;
            return 0;
        }
    }
    // No harness takes the call: refused, and a supervisor buffer handed over freed, as by the core.
    if (out && !AnswerTooShort(out)) out->result = EventRefused;
    MallocPtr<void> handedOver(in && HandsOverBuffer(in) ? in->data : nullptr);
    return 0;
}

template <int N>
int32_t SlotCallback(_EventParmsIn* in, _EventParmsOut* out) {
    return SlotIntake(N, in, out);
}

template <int... N>
constexpr std::array<EventCallbackFn, sizeof...(N)> SlotCallbacks(std::integer_sequence<int, N...>) {
    return {&SlotCallback<N>...};
}

constexpr std::array<EventCallbackFn, SlotCount> slotCallbacks =
    SlotCallbacks(std::make_integer_sequence<int, SlotCount>());

int TakeSlot(const std::shared_ptr<Harness::State>& state) {
    std::lock_guard<std::mutex> lock(TheSlots().mutex);
    for (int i = 0; i < SlotCount; ++i) {
        if (!TheSlots().states[i]) {
            TheSlots().states[i] = state;
            return i;
        }
    }
    return -1;
}

void GiveBackSlot(int slot) {
    if (slot < 0) return;
    // Destroyed outside the lock: a state's end joins its threads.
    std::shared_ptr<Harness::State> state;
    std::lock_guard<std::mutex> lock(TheSlots().mutex);
    state.swap(TheSlots().states[slot]);
}

std::string Describe(const _EventParmsIn& event) {
    return Format("kind 0x%llx class 0x%llx", Hex(event.kind), Hex(event.classBits));
}

// The harness's stand-ins for the core's stop, throttling and threshold.
struct HarnessFacts {
    const Harness::State& state;
    uint64_t sourceId;
    bool Stopping() const { return state.stopping.load(); }
    bool Throttling() const { return state.throttling.load(); }
    // An index past the level tables has no threshold, as in the core.
    int32_t Threshold() const { return DVR_PLUGIN_INDEX(sourceId) < LogLevelArraySize ? state.threshold.load() : -1; }
};

}  // namespace

int32_t Harness::State::Intake(_EventParmsIn* in, _EventParmsOut* out) {
    if (!in) {
        Violate(Rule::BadRecord, "the event callback was called without an event record");
        if (out && !AnswerTooShort(out)) out->result = EventRefused;
        return 0;
    }
    _EventParmsOut scratch{EventParmsOutSize, 1, 0};
    _EventParmsOut* answer = &scratch;
    if (!out) {
        Violate(Rule::BadRecord, "the event callback was called without an answer record");
    } else {
        if (AnswerTooShort(out)) {
            Violate(Rule::BadRecord, Format("an event's answer record says size %u version %u; the core expects 12 "
                                            "and 1, and refuses an event it cannot answer without acting on it",
                                            out->recordSize, out->version));
            MallocPtr<void> handedOver(HandsOverBuffer(in) ? in->data : nullptr);
            return 0;
        }
        if (out->recordSize != EventParmsOutSize || out->version != 1)
            Violate(Rule::BadRecord,
                    Format("an event's answer record says size %u version %u; the core expects 12 and 1",
                           out->recordSize, out->version));
        answer = out;
    }

    _EventParmsIn local;
    if (!CopyEventRecord(in, &local)) {
        MallocPtr<void> handedOver(HandsOverBuffer(in) ? in->data : nullptr);
        Violate(Rule::BadRecord, Format("an event record of %u bytes is too short for the fields the core reads (%u); "
                                        "the core refuses it",
                                        in->recordSize, EventFieldsSize));
        answer->result = Verdict::BadRecord.result;
        return 0;
    }
    if (local.recordSize != EventParmsInSize || local.version != 1)
        Violate(Rule::BadRecord, Format("an event record (%s) says size %u version %u; the core expects 224 and 1",
                                        Describe(local).c_str(), local.recordSize, local.version));

    if (phase.load() == Phase::Unloaded) {
        // Refused whatever it is: the payloads it could release were freed when Unload returned.
        MallocPtr<void> handedOver(local.kind == KindToSupervisor ? local.data : nullptr);
        Violate(Rule::CallbackAfterUnload,
                Format("the plugin raised an event (%s) after its Unload returned, from the %s thread",
                       Describe(local).c_str(), ThreadName(currentThread)));
        answer->result = EventRefused;
        return 0;
    }

    const IntakeOutcome outcome = JudgeEvent(local, HarnessFacts{*this, local.sourceId});
    RaisedEvent raised{local, std::string(), outcome.verdict.result, currentThread};
    if (local.data && local.length > 0) raised.payload.assign(static_cast<const char*>(local.data), local.length);

    switch (outcome.road) {
        case IntakeRoad::Release: {
            const uint64_t own = pluginId.load();
            if (local.data && local.sourceId != own) {
                Violate(Rule::ReleaseNotHeld,
                        Format("KindRelease of payload %p under ID 0x%08llx, not the plugin's own "
                               "0x%08llx: its hold stays",
                               local.data, Hex(local.sourceId), Hex(own)));
            } else if (local.data && !Held(local.data)) {
                Violate(Rule::ReleaseNotHeld,
                        Format("KindRelease of payload %p, which the plugin does not hold (released twice, or never "
                               "kept)",
                               local.data));
            } else if (local.data && delivering.load() == local.data && holds.HoldCount(local.data) == 0) {
                bool again;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    again = deliveringReleased;
                    deliveringReleased = true;
                }
                if (again)
                    Violate(Rule::ReleaseNotHeld,
                            Format("KindRelease of payload %p a second time within the Write that delivered it "
                                   "(released twice)",
                                   local.data));
            }
            if (holds.ReleaseHold(local.data, local.sourceId)) FreePayload(local.data, true);
            answer->result = outcome.verdict.result;
            return 0;
        }
        case IntakeRoad::ToSupervisor: {
            MallocPtr<void> buffer(local.data);
            if (outcome.verdict.Refused()) {
                Violate(Rule::BadRecord, Format("a supervisor packet with length %d and %s data; the core refuses it",
                                                local.length, local.data ? "some" : "no"));
            } else if (local.length > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                packets.push_back({raised.payload, currentThread});
                Changed();
            }
            answer->result = outcome.verdict.result;
            return 0;
        }
        case IntakeRoad::CancelKey:
            requests.CancelKey(local.key);
            Record(std::move(raised));
            answer->result = outcome.verdict.result;
            return 0;
        case IntakeRoad::Request:
            StartRequestReader(local, &raised.result);
            answer->result = raised.result;
            Record(std::move(raised));
            return 0;
        case IntakeRoad::LevelQuery:
            answer->result = outcome.verdict.result;
            return 0;
        case IntakeRoad::LogMessage:
        case IntakeRoad::Queued:
            break;
    }

    int32_t result = outcome.verdict.result;
    if (outcome.verdict.Refused()) {
        if (outcome.verdict == Verdict::BadLength)
            Violate(Rule::BadRecord, Format("an event (%s) with data and the negative length %d",
                                            Describe(local).c_str(), local.length));
    } else if (outcome.answered) {
        MallocPtr<void> copy;
        if (outcome.copyLength != 0) {
            copy.reset(std::malloc(outcome.copyLength));
            if (copy) std::memcpy(copy.get(), local.data, outcome.copyLength);
        }
        // Admitting a keyed answer waits until the reader's previous one is freed; nothing keeps a
        // recorded payload, so it is freed at once, as the dispatch loop frees one nobody kept.
        if (outcome.copyLength != 0 && !copy)
            result = Verdict::NoMemory.result;
        else if (local.key != 0 && !requests.AdmitKeyed(local.key, copy.get()))
            result = Verdict::KeyNotPending.result;
        else if (local.key != 0)
            requests.ClearPending(copy.get());
    }

    if (outcome.road == IntakeRoad::LogMessage) {
        if (outcome.log == LogOutcome::Dropped) return 0;
        const LogText text = LogTextOf(local);
        if (!text.terminated)
            Violate(Rule::BadRecord,
                    Format("a log message of length %d has no terminating NUL within its length", local.length));
        std::lock_guard<std::mutex> lock(mutex);
        logs.push_back({local.sourceId, static_cast<int32_t>(static_cast<uint32_t>(local.level)),
                        std::string(text.text ? text.text : "", text.size), outcome.log == LogOutcome::PrintedAndQueued,
                        currentThread});
        Changed();
    } else {
        raised.result = result;
        Record(std::move(raised));
    }
    if (outcome.answered) answer->result = result;
    return 0;
}

bool Harness::State::StartRequestReader(const _EventParmsIn& request, int32_t* result) {
    requests.LiftCancel(request.key);
    // As in the core, no request reader starts once the plugin's close has begun.
    if (phase.load() != Phase::Opened || stopping.load()) return false;
    if (!StartsRequestReader(declared, read != nullptr, request.kind, RequestMatchValue(request.classBits)))
        return false;

    MallocPtr<void> copy;
    if (request.data && request.length != 0) {
        if (request.length > 0) copy.reset(std::malloc(static_cast<size_t>(request.length)));
        if (copy)
            std::memcpy(copy.get(), request.data, static_cast<size_t>(request.length));
        else if (result)
            *result = Verdict::NoMemory.result;  // the reader still runs, with no data
    }
    {
        std::lock_guard<std::mutex> lock(readersMutex);
        ++requestReaders;
    }
    const int32_t length = request.length;
    const uint64_t key = request.key;
    std::thread([this, copy = std::move(copy), length, key]() mutable {
        {
            HarnessThreadScope scope(Thread::RequestReader);
            auto frame =
                std::make_unique<CallFrame<_ReadParmsIn, _ReadParmsOut>>(ReadIn(copy.get(), length, key), ReadOut());
            // The reader's key stays cancelled while it runs, however many keys are cancelled.
            if (requests.RegisterReader(key)) {
                frame->Call(read);
                requests.UnregisterReader();
                RecordProblems(frame->Problems("a request's Read"));
            }
            copy.reset();
        }
        // The last touch of this state: Unload may end it once the count is 0.
        std::lock_guard<std::mutex> lock(readersMutex);
        --requestReaders;
        readersEnded.notify_all();
    }).detach();
    return true;
}

void Harness::State::StartCoreThread(CoreThread& thread, Thread role, PluginEntryFn entry) {
    thread.done = std::make_shared<std::atomic<bool>>(false);
    thread.thread = std::thread([this, role, entry, done = thread.done] {
        {
            HarnessThreadScope scope(role);
            if (role == Thread::Worker) {
                CallFrame<_IoctlParmsIn, _IoctlParmsOut> frame(IoctlIn(IoctlWorkerThread), IoctlOut(IoctlWorkerThread));
                frame.Call(entry);
                RecordProblems(frame.Problems("the worker call (IOCTL code 1)"));
            } else {
                CallFrame<_ReadParmsIn, _ReadParmsOut> frame(ReadIn(), ReadOut());
                frame.Call(entry);
                RecordProblems(frame.Problems("the start-up Read"));
            }
        }
        done->store(true);
        std::lock_guard<std::mutex> lock(mutex);
        Changed();
    });
}

std::set<pid_t> Harness::State::WaitForPluginThreads(Clock::time_point deadline) {
    auto pluginThreads = [this] {
        std::set<pid_t> left;
        std::lock_guard<std::mutex> lock(HarnessTasksMutex());
        for (pid_t task : ProcessTasks())
            if (!tasksBefore.count(task) && !HarnessTasks().count(task)) left.insert(task);
        return left;
    };
    // A thread that has just been joined can stay listed for a moment while it exits.
    std::set<pid_t> left = pluginThreads();
    std::chrono::microseconds pause(100);
    while (!left.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
        left = pluginThreads();
    }
    return left;
}

Harness::Harness(std::string path, Options options) : state_(std::make_shared<State>(std::move(path), options)) {}

Harness::~Harness() {
    const Phase phase = state_->phase.load();
    if (phase == Phase::Loaded || phase == Phase::Opened || phase == Phase::Closed) Unload();
    // A plugin that may still run keeps its slot, and with it this state, for the process's life.
    if (!state_->leftInside.load()) GiveBackSlot(state_->slot);
}

CallResult Harness::Load() {
    State& s = *state_;
    CallResult result;
    if (s.phase.load() != Phase::Fresh) {
        result.note = "Load was already called";
        return result;
    }
    s.slot = TakeSlot(state_);
    if (s.slot < 0) {
        result.note = "no callback left: too many harnesses hold plugins that may still run";
        s.phase.store(Phase::Refused);
        return result;
    }
    s.tasksBefore = ProcessTasks();

    // Opened on the main thread too: the plugin's static constructors run here and may hang.
    auto candidate = std::make_shared<PluginCandidate>(s.path, s.filename);
    auto opened = std::make_shared<bool>(false);
    if (!s.main.Run([candidate, opened] { *opened = candidate->Open(); }, s.CallLimit())) {
        s.Hung("opening the file (its static constructors)");
        result.hung = true;
        return result;
    }
    if (!*opened) {
        result.note = "the file cannot be opened: " + candidate->OpenError();
        s.phase.store(Phase::Refused);
        return result;
    }
    if (!candidate->CheckDeclaration()) {
        result.note = "the core refuses it: " + candidate->DeclarationError();
        s.phase.store(Phase::Refused);
        return result;
    }
    const bool hasLoad = candidate->ResolveEntryPoints();
    PLUGININFO found = candidate->Take();
    s.handle = std::move(found.handle);
    s.load = found.Load;
    s.unload = found.Unload;
    s.open = found.Open;
    s.close = found.Close;
    s.read = found.Read;
    s.write = found.Write;
    s.ioctl = found.IOCTL;
    if (!hasLoad) {
        result.note = "no Load symbol: the core refuses it (missing symbol)";
        s.handle.Close();
        s.phase.store(Phase::Refused);
        return result;
    }

    auto frame = std::make_shared<CallFrame<_LoadParmsIn, _LoadParmsOut>>(
        LoadIn(state_.get(), slotCallbacks[static_cast<size_t>(s.slot)]), LoadOut());
    result.called = true;
    if (!s.main.Run([&s, frame] { frame->Call(s.load); }, s.CallLimit())) {
        s.Hung("Load");
        result.called = false;
        result.hung = true;
        return result;
    }
    s.RecordProblems(frame->Problems("Load"));
    result.status = frame->status;
    result.error = frame->out.error;
    const unsigned index = DVR_PLUGIN_INDEX(frame->out.pluginId);
    const bool indexTooLarge = CheckPluginId(frame->out.pluginId, false) == Refusal::IndexTooLarge;
    if (result.status != 0 || result.error != 0 || indexTooLarge) {
        result.note =
            indexTooLarge && result.status == 0 && result.error == 0
                ? Format("plugin ID 0x%08llx has index %u, above 255: the core refuses it", Hex(frame->out.pluginId),
                         index)
                : Format("Load returned %d error %u: the core leaves the plugin out", result.status, result.error);
        if (result.Ok()) result.status = -1;
        s.phase.store(Phase::Refused);
        // Threads the failed Load started would run unmapped code once the file is closed.
        const std::set<pid_t> left = s.WaitForPluginThreads(Clock::now() + s.options.endLimit);
        for (pid_t task : left)
            s.Violate(Rule::ThreadAfterUnload,
                      Format("thread %d (%s) that the plugin started still runs after its Load failed",
                             static_cast<int>(task), TaskName(task).c_str()));
        if (left.empty()) {
            s.handle.Close();
        } else {
            s.leftInside.store(true);
            s.handle.Release();
        }
        return result;
    }

    s.declared = frame->out;
    s.pluginId.store(frame->out.pluginId);
    // What the core quietly makes of a declaration the plugin cannot have meant.
    auto unmet = [&s](bool asked, PluginEntryFn entry, const char* what) {
        if (asked && !entry) s.Violate(Rule::BadRecord, what);
    };
    unmet(s.declared.wantsWorkerThread, s.ioctl,
          "Load asks for a worker thread, but the plugin exports no IOCTL: the core starts none");
    unmet(s.declared.wantsAsyncReader, s.read,
          "Load declares a reader, but the plugin exports no Read: the core starts no reader");
    unmet(s.declared.acceptsWrite, s.write,
          "Load accepts Write, but the plugin exports no Write: the core delivers nothing");
    const int32_t level = s.declared.logLevelDefault;
    if (level < -1 || level > 100)
        s.Violate(Rule::BadRecord,
                  Format("Load declares the default log level %d, outside -1 to 100: the core ignores it", level));
    // With no level configured, the core judges by the declared default.
    if (s.options.logLevel == -1 && RecordsDefaultLevel(index, level)) s.threshold.store(level);
    s.phase.store(Phase::Loaded);
    if (s.declared.wantsWorkerThread && s.ioctl) s.StartCoreThread(s.worker, Thread::Worker, s.ioctl);
    return result;
}

_LoadParmsOut Harness::Declared() const {
    const Phase phase = state_->phase.load();
    return phase == Phase::Fresh || phase == Phase::Refused ? _LoadParmsOut{} : state_->declared;
}

CallResult Harness::Open() {
    State& s = *state_;
    CallResult result;
    if (s.LeftAlone(result)) return result;
    if (s.phase.load() != Phase::Loaded) {
        result.note = "Open needs a loaded plugin that is not open yet";
        return result;
    }
    if (s.open) {
        auto frame = std::make_shared<CallFrame<_OpenParmsIn, _OpenParmsOut>>(OpenIn(), OpenOut());
        if (!s.main.Run([&s, frame] { frame->Call(s.open); }, s.CallLimit())) {
            s.Hung("Open");
            result.hung = true;
            return result;
        }
        result.called = true;
        result.status = frame->status;
        s.RecordProblems(frame->Problems("Open"));
    } else {
        result.absent = true;
        result.note = "the plugin exports no Open: the core goes on as if it had returned 0";
    }
    // Whatever Open answered, the plugin now takes part like every other.
    s.phase.store(Phase::Opened);
    if (s.declared.wantsAsyncReader && s.read) s.StartCoreThread(s.reader, Thread::Reader, s.read);
    return result;
}

CallResult Harness::Deliver(const Event& event) {
    _EventParmsIn record = ZeroedRecord<_EventParmsIn>(EventParmsInSize, 1);
    record.length = static_cast<int32_t>(event.payload.size());
    record.data = event.payload.empty() ? nullptr : const_cast<char*>(event.payload.data());
    record.sourceId = event.sourceId;
    record.key = event.key;
    record.kind = event.kind;
    record.classBits = event.classBits;
    record.level = event.level;
    return Deliver(record);
}

CallResult Harness::Deliver(const _EventParmsIn& record) {
    State& s = *state_;
    CallResult result;
    if (s.LeftAlone(result)) return result;
    if (s.phase.load() != Phase::Opened) {
        result.note = "the dispatch loop delivers only to open plugins";
        return result;
    }
    const uint64_t match = DispatchMatchValue(record.classBits);
    const Delivery delivery =
        DeliveryTo(s.declared, s.write != nullptr, s.ioctl != nullptr, record.kind, record.sourceId, match);
    if (delivery == Delivery::None) {
        if ((record.kind & KindConfigUpdate) && record.sourceId != s.declared.pluginId)
            result.note = "the plugin exports no IOCTL for the configuration update";
        else if (!(record.kind & AnyMaskSelector))
            result.note = Format("kind 0x%llx selects no interest mask", Hex(record.kind));
        else if (!s.declared.acceptsWrite)
            result.note = "the plugin does not accept Write";
        else if (!s.write)
            result.note = "the plugin exports no Write";
        else
            result.note = Format("no interest mask that kind 0x%llx selects covers class 0x%llx (match value 0x%llx)",
                                 Hex(record.kind), Hex(record.classBits), Hex(match));
        return result;
    }
    if (record.data && record.length < 0) {
        result.note = "the core never queues an event with data and a negative length";
        return result;
    }

    // The core's own copy of the payload, which the plugin may keep.
    _EventParmsIn event = record;
    void* copy = nullptr;
    if (record.data && record.length > 0) {
        copy = std::malloc(static_cast<size_t>(record.length));
        if (!copy) {
            result.note = "out of memory for the payload copy";
            return result;
        }
        std::memcpy(copy, record.data, static_cast<size_t>(record.length));
    } else {
        event.length = 0;
    }
    event.data = copy;

    const bool update = delivery == Delivery::UpdateConfig;
    const uint64_t id = s.declared.pluginId;
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        number = ++s.deliveries;
    }
    const std::string what = Format("delivery %llu (%s, %d bytes)", static_cast<unsigned long long>(number),
                                    Describe(event).c_str(), event.length);
    struct Job {
        CallFrame<_WriteParmsIn, _WriteParmsOut> write;
        CallFrame<_IoctlParmsIn, _IoctlParmsOut> update;
        bool keep = false;
    };
    auto job = std::make_shared<Job>(
        Job{{WriteIn(event), WriteOut()},
            {IoctlIn(IoctlUpdateConfig, copy, static_cast<uint32_t>(event.length)), IoctlOut(IoctlUpdateConfig)},
            false});
    const bool returned = s.main.Run(
        [&s, job, copy, update, id, what, key = event.key] {
            s.holds.BeginDispatch(copy);
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.deliveringReleased = false;
            }
            s.delivering.store(copy);
            s.holds.BeginDelivery(id);
            if (update) {
                job->update.Call(s.ioctl);
                job->keep = job->update.out.keep != 0;
            } else {
                job->write.Call(s.write);
                job->keep = job->write.out.keep != 0;
            }
            // Noted before the hold moves to the table, so a release from another thread at once
            // is never taken for one of a payload not held.
            if (job->keep && copy) {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.kept[copy] = what;
            }
            s.holds.EndDelivery(job->keep);
            s.delivering.store(nullptr);
            if (s.holds.EndDispatch()) s.FreePayload(copy, key != 0);
        },
        s.CallLimit());
    const char* call = update ? "IOCTL code 2 (configuration update)" : "Write";
    if (!returned) {
        s.Hung(update ? "IOCTL code 2 (configuration update)" : Format("Write of %s", what.c_str()).c_str());
        result.hung = true;
        return result;
    }
    result.called = true;
    result.kept = job->keep;
    if (update) {
        result.status = job->update.status;
        result.error = job->update.out.error;
        s.RecordProblems(job->update.Problems(call));
    } else {
        result.status = job->write.status;
        result.error = job->write.out.error;
        s.RecordProblems(job->write.Problems(call));
    }
    return result;
}

CallResult Harness::UpdateConfig(const std::string& text) {
    return Deliver(Event{KindConfigUpdate, 0, text});
}

CallResult Harness::SendPacket(uint32_t type, const std::string& payload, uint32_t targetLow) {
    IpcPacketHeader header{};
    header.length = static_cast<uint32_t>(IpcPacketHeaderSize + payload.size());
    header.target = (DVR_PLUGIN_INDEX(state_->declared.pluginId) << 20) | (targetLow & 0xFFFFF);
    header.type = type;
    std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
    return SendRawPacket(packet + payload);
}

CallResult Harness::SendRawPacket(const std::string& packet) {
    State& s = *state_;
    CallResult result;
    if (s.LeftAlone(result)) return result;
    const Phase phase = s.phase.load();
    if (phase != Phase::Loaded && phase != Phase::Opened && phase != Phase::Closed) {
        result.note = "the core forwards packets only between Load and Unload";
        return result;
    }
    IpcPacketHeader header{};
    if (packet.size() >= sizeof header) std::memcpy(&header, packet.data(), sizeof header);
    if (packet.size() < IpcPacketHeaderSize || packet.size() > IpcPacketMaxSize || header.length != packet.size()) {
        result.note = "the supervisor channel cuts packets by their length header: 16 to 65536 bytes, all of them";
        return result;
    }
    if (header.type == IpcPacketStop || (header.type == IpcPacketIdentity && header.length > IpcPacketHeaderSize)) {
        result.note = "stop and identity packets are the core's own";
        return result;
    }
    if ((header.target >> 20) != DVR_PLUGIN_INDEX(s.declared.pluginId)) {
        result.note = "the packet's target names another plugin index";
        return result;
    }
    if (!s.ioctl) {
        result.note = "the plugin exports no IOCTL";
        return result;
    }
    // The core hands over its receive buffer, valid for the call only.
    std::shared_ptr<char> data(static_cast<char*>(std::malloc(packet.size())), std::free);
    if (!data) {
        result.note = "out of memory for the packet";
        return result;
    }
    std::memcpy(data.get(), packet.data(), packet.size());
    auto frame = std::make_shared<CallFrame<_IoctlParmsIn, _IoctlParmsOut>>(
        IoctlIn(IoctlIpcPacket, data.get(), static_cast<uint32_t>(packet.size())), IoctlOut(IoctlIpcPacket));
    if (!s.io.Run([&s, frame, data] { frame->Call(s.ioctl); }, s.CallLimit())) {
        s.Hung("IOCTL code 4 (supervisor packet)");
        result.hung = true;
        return result;
    }
    result.called = true;
    result.status = frame->status;
    result.error = frame->out.error;
    s.RecordProblems(frame->Problems("IOCTL code 4 (supervisor packet)"));
    return result;
}

bool Harness::Request(uint64_t key, uint64_t kind, uint64_t classBits, const std::string& data) {
    _EventParmsIn request = ZeroedRecord<_EventParmsIn>(EventParmsInSize, 1);
    request.key = key;
    request.kind = kind;
    request.classBits = classBits;
    request.length = static_cast<int32_t>(data.size());
    request.data = data.empty() ? nullptr : const_cast<char*>(data.data());
    return state_->StartRequestReader(request);
}

void Harness::CancelKey(uint64_t key) {
    state_->requests.CancelKey(key);
}

void Harness::SetLogLevel(int32_t level) {
    state_->threshold.store(level);
}

void Harness::SetCallLimit(std::chrono::milliseconds limit) {
    state_->callLimitMs.store(limit.count());
}

void Harness::SetThrottling(bool on) {
    state_->throttling.store(on);
}

CallResult Harness::Close() {
    State& s = *state_;
    CallResult result;
    if (s.LeftAlone(result)) return result;
    const Phase phase = s.phase.load();
    if (phase != Phase::Loaded && phase != Phase::Opened) {
        result.note = "Close needs a loaded plugin that is not closed yet";
        return result;
    }
    s.stopping.store(true);
    if (s.close) {
        auto frame = std::make_shared<CallFrame<_CloseParmsIn, _CloseParmsOut>>(CloseIn(), CloseOut());
        if (!s.main.Run([&s, frame] { frame->Call(s.close); }, s.CallLimit())) {
            s.Hung("Close");
            result.hung = true;
            return result;
        }
        result.called = true;
        result.status = frame->status;
        result.error = frame->out.error;
        s.RecordProblems(frame->Problems("Close"));
    } else {
        result.absent = true;
        result.note = "the plugin exports no Close: the core goes on as if it had returned 0";
    }
    s.phase.store(Phase::Closed);
    return result;
}

CallResult Harness::Unload() {
    return state_->Unload();
}

CallResult Harness::State::Unload() {
    CallResult result;
    Phase now = phase.load();
    if (now == Phase::Loaded || now == Phase::Opened) {
        // The core closes every plugin before it unloads any.
        stopping.store(true);
        if (close && !leftInside.load()) {
            auto frame = std::make_shared<CallFrame<_CloseParmsIn, _CloseParmsOut>>(CloseIn(), CloseOut());
            if (!main.Run([this, frame] { frame->Call(close); }, CallLimit())) {
                Hung("Close");
            } else {
                RecordProblems(frame->Problems("Close"));
            }
        }
        phase.store(Phase::Closed);
        now = Phase::Closed;
    }
    if (now != Phase::Closed) {
        result.note = "Unload needs a loaded plugin";
        return result;
    }
    if (leftInside.load()) {
        result.note = "a call into the plugin never returned: it stays loaded";
        return result;
    }

    // The core joins the reader, then the worker, and waits for request readers, before Unload.
    const Clock::time_point deadline = Clock::now() + options.endLimit;
    const long long limitMs = static_cast<long long>(options.endLimit.count());
    auto join = [&](CoreThread& thread, const char* what) {
        if (!thread.thread.joinable()) return true;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, deadline, [&] { return thread.done->load(); });
        lock.unlock();
        if (thread.done->load()) {
            thread.thread.join();
            return true;
        }
        Violate(Rule::ThreadAfterClose, Format("%s had not returned %lld ms after Close; the core joins it before "
                                               "Unload and would wait for good",
                                               what, limitMs));
        thread.thread.detach();
        return false;
    };
    bool ended = join(reader, "the start-up Read call (reader thread)");
    ended = join(worker, "the worker call (IOCTL code 1)") && ended;
    {
        UniqueLock lock(readersMutex);
        readersEnded.wait_until(lock.native(), deadline, [&]() REQUIRES(readersMutex) { return requestReaders == 0; });
        if (requestReaders != 0) {
            const int running = requestReaders;
            lock.unlock();
            Violate(Rule::ThreadAfterClose,
                    Format("%d request Read call(s) had not returned %lld ms after Close", running, limitMs));
            ended = false;
        }
    }
    if (!ended) {
        leftInside.store(true);
        result.note = "calls into the plugin are still running: it stays loaded";
        return result;
    }

    if (unload) {
        auto frame = std::make_shared<CallFrame<_UnloadParmsIn, _UnloadParmsOut>>(UnloadIn(), UnloadOut());
        if (!main.Run([this, frame] { frame->Call(unload); }, CallLimit())) {
            Hung("Unload");
            result.hung = true;
            return result;
        }
        result.called = true;
        result.status = frame->status;
        result.error = frame->out.error;
        RecordProblems(frame->Problems("Unload"));
    } else {
        result.absent = true;
        result.note = "the plugin exports no Unload: the core goes on as if it had returned 0";
    }
    phase.store(Phase::Unloaded);

    holds.ReportLeaks([this](const void* address, uint64_t holder) {
        std::string what;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = kept.find(address);
            if (found != kept.end()) what = found->second;
        }
        Violate(Rule::PayloadNotReleased, Format("the payload of %s, kept by plugin 0x%08llx, was never released",
                                                 what.empty() ? "an event" : what.c_str(), Hex(holder)));
    });
    {
        // Nobody can release them now; the core would only report them.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [address, what] : kept) std::free(const_cast<void*>(address));
        kept.clear();
    }

    const std::set<pid_t> left = WaitForPluginThreads(Clock::now() + options.endLimit);
    for (pid_t task : left)
        Violate(Rule::ThreadAfterUnload,
                Format("thread %d (%s) that the plugin started still ran %lld ms after Unload; its code is unmapped "
                       "once the core closes the file",
                       static_cast<int>(task), TaskName(task).c_str(), limitMs));
    if (!left.empty()) leftInside.store(true);
    if (!left.empty() || declared.pluginId == StaysMappedId)
        handle.Release();
    else
        handle.Close();
    return result;
}

std::vector<RaisedEvent> Harness::Events() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

std::vector<LogLine> Harness::Logs() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->logs;
}

std::vector<Packet> Harness::Packets() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->packets;
}

std::vector<Violation> Harness::Violations() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->violations;
}

Harness::Counts Harness::Tally() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Counts{state_->events.size(), state_->logs.size(), state_->packets.size(), state_->violations.size()};
}

bool Harness::Has(Rule rule) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const Violation& violation : state_->violations)
        if (violation.rule == rule) return true;
    return false;
}

bool Harness::Clean() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->violations.empty();
}

std::string Harness::Report() const {
    return ReportOf(Violations());
}

void Harness::Fail(const std::string& text) {
    state_->Violate(Rule::Check, text);
}

bool Harness::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            seen = state_->generation;
        }
        if (done()) return true;
        UniqueLock lock(state_->mutex);
        if (!state_->changed.wait_until(lock.native(), deadline,
                                        [&]() REQUIRES(state_->mutex) { return state_->generation != seen; })) {
            lock.unlock();
            return done();
        }
    }
}

std::string Outcome::Report() const {
    std::string report = ReportOf(violations);
    if (!finished) report += "(the scenario did not finish)\n";
    return report;
}

namespace {

// One violation a line across the pipe: the rule's number, a tab, the text with \ and newline escaped.
std::string Encode(const Violation& violation) {
    std::string line = std::to_string(static_cast<int>(violation.rule)) + '\t';
    for (char c : violation.text) {
        if (c == '\\')
            line += "\\\\";
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line + '\n';
}

bool Decode(const std::string& line, Violation& violation) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    const int rule = std::atoi(line.substr(0, tab).c_str());
    if (rule < static_cast<int>(Rule::CallHung) || rule > static_cast<int>(Rule::Check)) return false;
    violation.rule = static_cast<Rule>(rule);
    violation.text.clear();
    for (size_t i = tab + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            violation.text += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else {
            violation.text += line[i];
        }
    }
    return true;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

constexpr char FinishedLine[] = "finished";

}  // namespace

Outcome RunIsolated(const std::string& path, const std::function<void(Harness&)>& scenario, Options options,
                    std::chrono::milliseconds limit) {
    Outcome outcome;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        outcome.violations.push_back({Rule::Check, Format("no pipe to the child: %s", std::strerror(errno))});
        return outcome;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        outcome.violations.push_back({Rule::Check, Format("no child process: %s", std::strerror(errno))});
        return outcome;
    }
    if (child == 0) {
        readEnd.reset();
        const int fd = writeEnd.get();
        auto writeMutex = std::make_shared<std::mutex>();
        {
            Harness harness(path, options);
            harness.state_->sink = [fd, writeMutex](const Violation& violation) {
                std::lock_guard<std::mutex> lock(*writeMutex);
                WriteAll(fd, Encode(violation));
            };
            try {
                scenario(harness);
            } catch (const std::exception& failure) {
                harness.Fail(std::string("the scenario threw: ") + failure.what());
            } catch (...) {
                harness.Fail("the scenario threw");
            }
        }
        {
            std::lock_guard<std::mutex> lock(*writeMutex);
            WriteAll(fd, std::string(FinishedLine) + '\n');
        }
        // Neither the test framework's exit handlers nor its buffered output belong to the child.
        _exit(0);
    }

    writeEnd.reset();
    const Clock::time_point deadline = Clock::now() + limit;
    std::string pending;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!killed && left <= 0) {
            kill(child, SIGKILL);
            killed = true;
        }
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, killed ? -1 : static_cast<int>(std::min<long long>(left, 1000)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            Violation violation;
            if (line == FinishedLine)
                outcome.finished = true;
            else if (Decode(line, violation))
                outcome.violations.push_back(violation);
        }
    }
    readEnd.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        outcome.finished = false;
        outcome.violations.push_back(
            {Rule::CallHung, Format("the isolated scenario had not ended after %lld ms; its process was killed",
                                    static_cast<long long>(limit.count()))});
    } else if (WIFSIGNALED(status)) {
        outcome.finished = false;
        outcome.violations.push_back({Rule::Crashed, Format("the plugin's process died of signal %d (%s)",
                                                            WTERMSIG(status), strsignal(WTERMSIG(status)))});
    } else if (!outcome.finished) {
        outcome.violations.push_back(
            {Rule::Crashed, Format("the plugin's process exited with status %d before the scenario ended",
                                   WIFEXITED(status) ? WEXITSTATUS(status) : -1)});
    }
    return outcome;
}

}  // namespace dvrcore_harness
