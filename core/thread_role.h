// What each thread of the core is and which plugin call it is making, set aside before the call so
// that a fatal-signal handler can name them from what is already there, and so that the call
// watch (health/call_watch.h) can name a call that does not return.
//
// Every thread the core makes takes one record of a fixed table for its life (ThreadRoleScope);
// the table is static, so a reader on another thread or in a signal handler never follows a
// pointer into freed memory. A thread without a record (one a plugin made) writes into a shared
// scratch record that nobody reads. Writers are the record's own thread; every field is a relaxed
// atomic, so a store costs what a plain one does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class ThreadRole : uint8_t {
    Unnamed = 0,    // not made by the core: a plugin's own thread
    Main,           // the main thread outside the dispatch loop
    DispatchLoop,   // the main thread in DispatchEvents
    Io,             // the I/O thread
    Worker,         // a plugin's worker thread
    StartupReader,  // a plugin's start-up reader thread
    RequestReader,  // a request reader thread, with its key
    CallWatch,      // the thread that names calls that do not return
    LiveView,       // the control socket's sessions and answers
};

enum class PluginCall : uint8_t { None = 0, Load, Open, Close, Unload, Write, Ioctl, Read };

// A call word: the call in bits 0-3, a call meant to last the plugin's life (worker IOCTL 1, the
// start-up Read) in bit 4, the plugin index in bits 5-16, the IOCTL code in bits 17-24 and a number
// above, so that two calls one after the other never look alike. 0 while no call is made.
namespace call_word_bits {
constexpr uint64_t LifeLong = 1u << 4;
constexpr int IndexShift = 5, CodeShift = 17, NumberShift = 25;
}  // namespace call_word_bits

constexpr uint64_t CallWord(PluginCall call, unsigned pluginIndex, uint32_t ioctlCode = 0) {
    return static_cast<uint64_t>(call) | (static_cast<uint64_t>(pluginIndex & 0xfff) << call_word_bits::IndexShift) |
           (static_cast<uint64_t>(ioctlCode & 0xff) << call_word_bits::CodeShift);
}
// The plugin index a Load is recorded under: the plugin has none before Load answers.
constexpr unsigned LoadingPluginIndex = 0xfff;

// The entry point's name; async-signal-safe.
constexpr const char* PluginCallName(PluginCall call) {
    switch (call) {
        case PluginCall::None: return "none";
        case PluginCall::Load: return "Load";
        case PluginCall::Open: return "Open";
        case PluginCall::Close: return "Close";
        case PluginCall::Unload: return "Unload";
        case PluginCall::Write: return "Write";
        case PluginCall::Ioctl: return "IOCTL";
        case PluginCall::Read: return "Read";
    }
    return "?";
}

inline PluginCall CallOf(uint64_t word) { return static_cast<PluginCall>(word & 0xf); }
inline unsigned CallIndexOf(uint64_t word) { return static_cast<unsigned>(word >> call_word_bits::IndexShift) & 0xfff; }
inline uint32_t CallCodeOf(uint64_t word) { return static_cast<uint32_t>(word >> call_word_bits::CodeShift) & 0xff; }

struct alignas(64) ThreadRecord {
    // The call in progress (CallWord), 0 for none.
    std::atomic<uint64_t> call{0};
    // The event being delivered, written once per event by the dispatch loop.
    std::atomic<uint64_t> eventNumber{0}, eventSource{0}, eventKind{0}, eventClass{0};
    std::atomic<int64_t> eventLength{0};
    // The key of the Read in progress.
    std::atomic<uint64_t> key{0};
    // Set when the thread takes the record.
    std::atomic<uint8_t> role{0};
    std::atomic<uint16_t> rolePlugin{0};
    std::atomic<uint64_t> roleKey{0};
    std::atomic<pid_t> tid{0};
    // Odd while a thread holds the record; a reader that sees it change knows the thread changed.
    std::atomic<uint32_t> generation{0};
};

constexpr size_t MaxThreadRecords = 1024;
// The table; a record is in use while its generation is odd.
extern ThreadRecord threadRecords[MaxThreadRecords];
// Where threads without a record of their own write.
extern ThreadRecord scratchThreadRecord;
extern thread_local ThreadRecord* currentThreadRecord __attribute__((tls_model("initial-exec")));

inline ThreadRecord& ThisThreadRecord() { return *currentThreadRecord; }
inline bool ThisThreadNamed() { return currentThreadRecord != &scratchThreadRecord; }
// The main thread changes role when it enters and leaves the dispatch loop.
inline void SetThreadRole(ThreadRole role) { currentThreadRecord->role.store(static_cast<uint8_t>(role), std::memory_order_relaxed); }

// A number for a call that is not on the event path, so that two such calls never look alike.
uint64_t NextCallNumber();

// A stack for the fatal-signal handler, so that a thread that overflowed its own stack is still
// reported. Installed on the constructing thread; removed (and freed) by the destructor on it.
class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    void* mapping_ = nullptr;
    size_t size_ = 0;
};

// The record of a thread the core made, for the thread's life: on its own thread, around its
// whole body. Without a free record the thread goes on unnamed.
class ThreadRoleScope {
public:
    explicit ThreadRoleScope(ThreadRole role, unsigned pluginIndex = 0, uint64_t key = 0);
    ~ThreadRoleScope();
    ThreadRoleScope(const ThreadRoleScope&) = delete;
    ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

private:
    ThreadRecord* record_ = nullptr;
    ThreadRecord* previous_ = nullptr;
    AltSignalStack stack_;
};

// One plugin call that is not on the event path (Load, Open, Close, Unload, IOCTL of a
// supervisor packet or of a worker, Read): recorded on the calling thread while it lasts.
class PluginCallScope {
public:
    PluginCallScope(PluginCall call, unsigned pluginIndex, uint32_t ioctlCode = 0, uint64_t key = 0,
                    bool lifeLong = false) {
        ThreadRecord& record = ThisThreadRecord();
        previous_ = record.call.load(std::memory_order_relaxed);
        record.key.store(key, std::memory_order_relaxed);
        record.call.store(CallWord(call, pluginIndex, ioctlCode) | (lifeLong ? call_word_bits::LifeLong : 0) |
                              NextCallNumber() << call_word_bits::NumberShift,
                          std::memory_order_release);
    }
    ~PluginCallScope() { ThisThreadRecord().call.store(previous_, std::memory_order_release); }
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    uint64_t previous_;
};
