// A bench for testing one plugin without the core. The harness loads the plugin's shared object
// into the test process and plays the core's part around it: it makes the calls the core makes,
// with the records the core builds, on the threads the core uses; it answers the plugin's event
// callback as the core does and records what the plugin raises through it; and it names every
// rule of the boundary that it sees the plugin break.
//
//   dvrcore_harness::Harness bench("build/my_plugin.so");
//   bench.Load();
//   bench.Open();
//   bench.Deliver(dvrcore_harness::Event{KindMask0, 0x10, "frame"});
//   bench.WaitUntil([&] { return bench.Events().size() == 1; });
//   bench.Close();
//   bench.Unload();
//   EXPECT_TRUE(bench.Clean()) << bench.Report();
//
// Threads, as in the core: Load, Open, Write, IOCTL code 2, Close and Unload run one at a time on
// the harness's main thread; IOCTL code 4 (supervisor packets) on its I/O thread, so it can meet a
// Write; the worker call (IOCTL code 1) and every Read on threads of their own. The test's thread
// waits for each call, up to Options::callLimit. Every member may be called from any thread.
//
// What the plugin raises is recorded, not delivered back to it: the test stands for the other
// plugins. Payload copies the harness makes for recorded events are freed at once, as the core
// frees a payload that no receiver keeps.
//
// A plugin that crashes ends the process it runs in; RunIsolated runs a scenario in a child
// process so that a crash or a hang becomes a failure of one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Installed beside this header; in the source tree under plugin_host/.
#if __has_include("plugin_abi.h")
#include "plugin_abi.h"
#else
#include "plugin_host/plugin_abi.h"
#endif

namespace dvrcore_harness {

struct ReplayOptions;
struct ReplayReport;

struct Options {
    // How long one call into the plugin may take before it counts as hung.
    std::chrono::milliseconds callLimit{30000};
    // How long, at Unload, the worker and reader calls may take to return after Close, and the
    // plugin's own threads to end after Unload.
    std::chrono::milliseconds endLimit{30000};
    // The threshold that level queries answer and log messages are judged by: -1 none, 0..100.
    // Left at -1, Load takes the plugin's declared logLevelDefault, as the core does when no level
    // is configured for the plugin.
    int32_t logLevel = -1;
};

// The rules the harness checks. Each violation names one.
enum class Rule {
    CallHung,             // a call into the plugin did not return within callLimit
    Crashed,              // RunIsolated: the plugin ended its process before the scenario did
    ThreadAfterClose,     // a worker or Read call had not returned endLimit after Close
    ThreadAfterUnload,    // a thread the plugin started still ran endLimit after Unload
    CallbackAfterUnload,  // the plugin called the event callback after its Unload returned
    PayloadNotReleased,   // a payload kept with keep was still held when Unload returned
    ReleaseNotHeld,       // KindRelease of a payload the plugin does not hold, or under another ID
    BadRecord,            // a record of the wrong size or version, written past its end or where
                          // the plugin may not write, a length that cannot be right, or a Load
                          // declaration the core cannot honour
    Check,                // the test's own finding, reported with Harness::Fail
};
// "call-hung", "crashed", ... : the rule's name as reports print it.
const char* RuleName(Rule rule);

struct Violation {
    Rule rule;
    std::string text;  // what happened, naming the call or event
};

// The thread a call ran on or an event was raised from.
enum class Thread { Main, Io, Worker, Reader, RequestReader, Other };

// An event handed to the plugin as the dispatch loop would hand it on.
struct Event {
    uint64_t kind = KindMask0;
    uint64_t classBits = 0;
    std::string payload;  // the bytes at data; empty: data null, length 0
    uint64_t sourceId = CoreId;
    uint64_t key = 0;
    uint64_t level = 0;  // the pass-through area's level field
};

// One event the plugin raised, in the order raised, with the answer it got (refused ones too).
// Keyed requests and key cancels (sourceId 0) are here; releases, log messages and supervisor
// packets are not.
struct RaisedEvent {
    _EventParmsIn record;  // the fields as raised; data points at what the plugin passed, now stale
    std::string payload;   // the length bytes at data when it was raised
    int32_t result;        // what the harness answered in _EventParmsOut.result
    Thread thread;
};

// A log message that passed the threshold (the core would print it).
struct LogLine {
    uint64_t sourceId;
    int32_t level;
    std::string text;
    bool queued;  // the core would also pass it on to plugins: a level other than 0 or a threshold set
    Thread thread;
};

// A packet the plugin handed to the supervisor (KindToSupervisor), byte for byte.
struct Packet {
    std::string bytes;
    Thread thread;
};

// How one call into the plugin went.
struct CallResult {
    bool called = false;  // false: not made (see note), or made and hung
    bool absent = false;  // Open, Close, Unload: not exported, which the core takes as returning 0
    bool hung = false;    // made and not returned within callLimit
    int32_t status = 0;   // the entry point's return value
    uint32_t error = 0;   // the output record's error, where it has one
    bool kept = false;    // Write and IOCTL code 2: the plugin set keep
    std::string note;     // why the call was not made, or what went wrong
    // Made and succeeded, or an optional life call (Open, Close, Unload) the plugin does without.
    bool Ok() const { return (called || absent) && !hung && status == 0 && error == 0; }
};

// What RunIsolated found.
struct Outcome {
    bool finished = false;  // the scenario ran to its end and the plugin was unloaded
    std::vector<Violation> violations;
    bool Clean() const { return finished && violations.empty(); }
    std::string Report() const;
};

class Harness {
public:
    // Nothing is loaded until Load. path: the plugin's shared object.
    explicit Harness(std::string path, Options options = Options());
    // Closes and unloads what is still open, with every check of Unload.
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Opens the file with the core's own loading steps (immediate binding, symbols kept to itself)
    // and calls Load; starts the worker thread when the plugin asks for one. Fails when the core
    // would refuse the plugin: a file cut short, a declaration (DVR_PLUGIN_DECLARE) that is
    // malformed or names a boundary the core does not serve, no Load symbol, a nonzero return or
    // error, a plugin index above 255.
    CallResult Load();
    // What the plugin declared in Load; zeroes before.
    _LoadParmsOut Declared() const;
    // Calls Open, then starts the start-up reader when the plugin declared itself a reader.
    CallResult Open();

    // Hands the event on as the dispatch loop does: by Write when the plugin accepts Write and one
    // of its interest masks that the kind selects covers the event's class; by IOCTL code 2 when
    // the kind has KindConfigUpdate and sourceId is not the plugin's. The payload is copied into
    // malloc'd memory that the plugin may keep; a kept payload must come back by KindRelease.
    // Not called (called false) when the core would not deliver it.
    CallResult Deliver(const Event& event);
    // The same from a whole record, whose data and length are copied.
    CallResult Deliver(const _EventParmsIn& record);
    // IOCTL code 2 with the document text, as for another plugin's configuration update.
    CallResult UpdateConfig(const std::string& text);
    // IOCTL code 4 on the I/O thread with a packet: the 16-byte header (length, target with the
    // plugin's index in bits 20..31 over targetLow, type) and the payload.
    CallResult SendPacket(uint32_t type, const std::string& payload, uint32_t targetLow = 0);
    // IOCTL code 4 with exactly these bytes.
    CallResult SendRawPacket(const std::string& packet);

    // A keyed request from another plugin: when the plugin is open and not closing, is a reader
    // and one of its masks that kind selects covers the request's class, starts a request reader
    // thread that calls Read with a copy of data and the key. Lifts a cancel of the key. True
    // when a thread was started.
    bool Request(uint64_t key, uint64_t kind, uint64_t classBits, const std::string& data);
    // Another plugin cancels key: the plugin's keyed answers with it are refused from now on.
    void CancelKey(uint64_t key);
    // A new threshold for level queries and log messages (a configuration update would do this).
    void SetLogLevel(int32_t level);
    // The callLimit for the calls from now on: a test that expects a call to hang can load and
    // open under a generous limit and wait briefly for the call that hangs.
    void SetCallLimit(std::chrono::milliseconds limit);
    // While on, throttleable events (kind bit 0x1 with ClassThrottleable) are refused with 5.
    void SetThrottling(bool on);

    // From here on ordinary events, log messages passed on and keyed requests are refused with 1,
    // as the stopping core does; then Close.
    CallResult Close();
    // Closes first if not closed. Waits up to endLimit for the worker and Read calls to return,
    // calls Unload, checks that no kept payload is left and no thread of the plugin's still runs,
    // and closes the file. A plugin whose calls or threads are still running stays mapped. Any
    // thread that appeared in the process since Load counts as the plugin's: join the test's own
    // threads first.
    CallResult Unload();

    // What the plugin raised so far, in order. Copies.
    std::vector<RaisedEvent> Events() const;
    std::vector<LogLine> Logs() const;
    std::vector<Packet> Packets() const;
    std::vector<Violation> Violations() const;
    bool Has(Rule rule) const;
    // How many of each there are so far, without copying them.
    struct Counts {
        size_t events = 0, logs = 0, packets = 0, violations = 0;
    };
    Counts Tally() const;
    // No violation so far.
    bool Clean() const;
    // Every violation, one a line: "rule-name: text".
    std::string Report() const;
    // Records a Check violation: the test's own finding, which RunIsolated carries out too.
    void Fail(const std::string& text);

    // Plays a capture (dvrcore-capture) into the loaded, open plugin as the core would; see
    // <dvrcore/replay.h>, which declares the options and the report.
    ReplayReport Replay(const std::string& capturePath, const ReplayOptions& options);

    // Blocks until done() answers true, asking again each time the plugin raises something or a
    // violation is recorded, or until limit has passed; answers done()'s last answer. done runs on
    // the calling thread with no lock of the harness held, so it may call Events() and the like.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    struct State;  // the library's own

private:
    friend Outcome RunIsolated(const std::string&, const std::function<void(Harness&)>&, Options,
                               std::chrono::milliseconds);
    std::shared_ptr<State> state_;
};

// Runs scenario in a child process of the test (fork) against a Harness of path made there, then
// unloads the plugin. Violations reach the parent as they are found, so a crash or a hang loses
// none found before it; a child that dies adds Crashed, one that is not done within limit is
// killed and adds CallHung. Findings of the scenario itself come back through Harness::Fail. Call
// it while the test process runs no other threads of its own that the child would need.
Outcome RunIsolated(const std::string& path, const std::function<void(Harness&)>& scenario, Options options = Options(),
                    std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace dvrcore_harness
