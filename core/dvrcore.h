// The one object that holds the core process's state. Its operations live in the file of the
// subsystem they belong to (loading in plugin_host/loader.cpp, dispatch in
// plugin_host/dispatch.cpp, and so on); this header is the map. What others may call is public,
// each with the thread that may call it; the state and the steps of Start are private.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "core/platform.h"
#include "health/core_health_peer.h"
#include "health/health_monitor.h"
#include "live_view/event_tap.h"
#include "live_view/statistics.h"
#include "logging/log.h"
#include "plugin_host/dispatch_wake.h"
#include "plugin_host/event_backlog.h"
#include "plugin_host/event_queue.h"
#include "plugin_host/payload_registry.h"
#include "plugin_host/payload_return.h"
#include "plugin_host/plugin_abi.h"
#include "plugin_host/plugin_info.h"
#include "plugin_host/request_registry.h"
#include "supervisor/channel.h"
#include "supervisor/messages.h"

class TiXmlDocument;
class LiveView;

// The built-in version string.
const char* CoreVersion();

class dvrcore {
public:
    explicit dvrcore(std::string canonicalExePath);
    virtual ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Main thread (core/identity.cpp): identity, privileges, then the supervisor channel on pipe
    // (-1: none). False: cannot start.
    bool Initialize(int pipe);
    // Main thread, once (core/dvrcore.cpp): the whole life of the process; returns once the core
    // has stopped.
    void Start();
    // Any thread.
    void RequestStop();
    // Any thread (plugin_host/event_intake.cpp): entry of every event; always returns 0, the
    // outcome is in out->result.
    int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // Any thread: name registered for id, or "?"; copies under pluginNamesMutex.
    std::string PluginName(uint64_t id) const;
    // Any thread: level table entry of an index; -1 (no threshold) for indexes outside the table.
    int8_t LogLevelAt(unsigned index) const { return index < LogLevelArraySize ? logLevel[index].load() : -1; }
    // Main thread, before Start: tests replace the surroundings through this; the default is the
    // real system.
    void SetPlatform(Platform& replacement) { platform = &replacement; }
    // Any thread: whether a stop was requested, and whether memory is over the health limit.
    bool StopRequested() const { return stopRequested.load(); }
    bool MemoryOverLimit() const { return healthMonitor.MemoryOverLimit(); }
    // Any thread but the main one: visit(const PLUGININFO&) for every plugin in list order, with
    // pluginsMutex held shared; visit only copies from the record (no plugin call, no log, no lock).
    template <typename Visit>
    void VisitPlugins(Visit visit) const EXCLUDES(pluginsMutex) {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) visit(plugin);
    }
    // Any thread, a snapshot: events queued and not yet taken by the dispatch loop.
    size_t QueuedEvents();
    // Any thread, no state (plugin_host/loader.cpp): the plugin files of one directory, and the
    // order in which candidates load.
    static void FindPluginFiles(const std::string& directory, const std::string& extension,
                                std::vector<std::string>& list);
    static bool PluginPathBefore(const std::string& a, const std::string& b);

    // Any thread (core/identity.cpp): the calling thread's capability sets, all three, to mask.
    void SetCapabilities(uint32_t mask);
    // Any thread (documents/configuration.cpp): text is applied on the I/O thread as a
    // configuration update arriving there, then applied() runs on that thread.
    void PostConfigurationUpdate(std::string text, std::function<void()> applied);
    // Any thread: the monitors' feed, which guards itself.
    EventTap& Tap() { return eventTap; }

protected:
    // Seams a test subclass overrides; the core's own code calls them on any thread.
    // Steady-clock nanoseconds (core/dvrcore.cpp).
    virtual int64_t Now();
    // Raises the memory-throttling document (documents/status.cpp).
    virtual void PublishMemoryStatus();
    // Writes one passing log message to the console and the system log (logging/console.cpp).
    virtual void PrintLog(uint64_t id, uint64_t level, const char* text);

private:
    // The parts the core owns, which act on its state from their own files; the read-only view the
    // live view's answers read (live_view/core_view.cpp); and the one seam through which tests and
    // benchmarks set up and look at it (tests/harness/core_test_access.h).
    friend class SupervisorMessages;
    friend class CoreHealthPeer;
    friend class RunningCoreView;
    friend struct CoreTestAccess;

    // --- core/dvrcore.cpp
    // The I/O thread's body: runs the I/O service until it is stopped.
    void RunIoService();
    void SetPluginName(uint64_t id, std::string name);

    // --- plugin_host/event_intake.cpp
    // PrintLog for a log event's text, read no further than its length.
    void PrintLogBounded(const _EventParmsIn& event);
    // An event whose answer record is too short for the result: refused without writing to it.
    void RefuseUnanswerable(const _EventParmsIn* in, uint32_t answerSize);
    // Queues an accepted event for dispatch; EventAccepted, EventRefused once the stop is set, or
    // EventNoMemory, having queued nothing, when the queue is at its bound or cannot grow.
    int32_t QueueEvent(const _EventParmsIn& event);

    // --- plugin_host/loader.cpp
    // Those that call into plugins say so with EXCLUDES: no core lock may be held around them.
    bool LoadPlugins() EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);

    // --- plugin_host/lifecycle.cpp
    bool OpenPlugins() EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);
    void StartReaderThreads();
    bool ClosePlugins() EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);
    bool UnloadPlugins() EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);
    void ProvideWorkerThread(PLUGININFO& plugin);
    void StartAsyncReader(PLUGININFO& plugin);
    // A plugin whose Load succeeded but which is not taken: ends it without unmapping code it may
    // still run.
    void DiscardRefusedPlugin(PLUGININFO& plugin) EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);

    // --- plugin_host/dispatch.cpp
    // Main thread; returns once a stop was requested and the queue is empty.
    void DispatchEvents() EXCLUDES(pluginsMutex, pluginNamesMutex, queueMutex);
    // The dispatch thread: gives the backlog's bound back for events taken off the queue.
    void EventsTaken(uint64_t events, uint64_t payloadBytes);
    // The dispatch thread: one event through every plugin, and its tap record; targets, one per
    // plugin, or null to work each out on the spot.
    struct DispatchTarget;
    void DispatchEvent(const std::vector<DispatchTarget>* targets, const _EventParmsIn& event);
    void PublishDispatched(const std::vector<DispatchTarget>* targets, const _EventParmsIn& event, uint64_t match);

    // --- plugin_host/request_readers.cpp
    // A keyed request (sourceId 0): lifts its key's cancel, starts the matching readers.
    void StartRequest(const _EventParmsIn& event, _EventParmsOut* out);

    // --- supervisor/: the link is supervisorChannel, what its packets mean supervisorMessages.

    // --- documents/configuration.cpp
    void ReadConfiguration();
    void ApplyConfigurationUpdate(const std::string& text);

    // --- documents/status.cpp
    void WriteStatusDocuments();
    void PublishDocument(TiXmlDocument& document, uint64_t kind);

    // --- health/: the monitor is healthMonitor (health/health_monitor.h).

    // --- live_view/core_notes.cpp
    // The operator's socket in the working directory, served by the live view on its own thread
    // (live_view/live_view.h, whose answers read the core through live_view/core_view.h); false
    // (and one message) if it cannot be made.
    bool OpenControlSocket();
    // What the statistics and the monitors hear of an event refused, passed (log messages, which
    // may never be queued) or crossing the supervisor link; any thread.
    void NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason);
    void NoteEvent(TapType type, const _EventParmsIn& event);
    void NotePacket(TapType type, uint64_t sourceId, const void* packet, uint64_t length);
    // The end of a call the dispatch thread made into plugin id, begun with statistics.BeginWrite
    // (which said whether it is timed) or BeginIoctl; a slow timed one is named in a level-50
    // message here, an untimed one by the watchdog.
    void NoteDispatchWrite(const WriteTally& tally, uint64_t id, bool timed, int32_t status, uint32_t error,
                           const std::string& filename) {
        uint64_t ticks = 0;
        if (statistics.EndWrite(tally, timed, status != 0 || error != 0, &ticks))
            ReportSlowDelivery(DVR_PLUGIN_INDEX(id), "write", DeliveryNanos(ticks), &filename);
    }
    void NoteDispatchIoctl(uint64_t id, const char* what, int32_t status, uint32_t error, const std::string& filename) {
        uint64_t ticks = 0;
        if (statistics.EndIoctl(DVR_PLUGIN_INDEX(id), status != 0 || error != 0, &ticks))
            ReportSlowDelivery(DVR_PLUGIN_INDEX(id), what, DeliveryNanos(ticks), &filename);
    }
    // A call on another thread that took ticks (the file name is looked up when it is not given).
    void NoteDelivery(uint64_t id, DeliveryCall call, const char* what, uint64_t ticks, int32_t status, uint32_t error,
                      const std::string* filename) {
        if (statistics.Delivered(DVR_PLUGIN_INDEX(id), call, ticks, status != 0 || error != 0))
            ReportSlowDelivery(DVR_PLUGIN_INDEX(id), what, DeliveryNanos(ticks), filename);
    }
    void ReportSlowDelivery(unsigned index, const char* what, int64_t ns, const std::string* filename);

    // --- State, grouped by subsystem; each heading names the thread or lock that owns the group.
    // Members in the order their destruction must run backwards.

    // Plugin list and names. plugins is changed only on the main thread (loading appends, closing
    // sorts, unloading empties) and only while pluginsMutex is held exclusively. The main thread
    // reads it without the lock; every other thread reads it under pluginsMutex held shared, copies
    // what it needs and lets go before calling into a plugin.
    std::vector<PLUGININFO> plugins GUARDED_BY(pluginsMutex);
    mutable SharedMutex pluginsMutex;
    // The main thread's reads, which need no lock since it alone writes plugins.
    std::vector<PLUGININFO>& MainThreadPlugins() NO_THREAD_SAFETY_ANALYSIS { return plugins; }
    // pluginNames is read by any thread that logs while loading inserts: guarded by pluginNamesMutex.
    std::map<uint64_t, std::string> pluginNames GUARDED_BY(pluginNamesMutex);
    mutable std::mutex pluginNamesMutex;
    // Written by loading on the main thread before the I/O and live view threads start; read-only after.
    std::map<std::string, std::string> failedPlugins;

    // The I/O service the I/O thread runs; before everything built on it.
    boost::asio::io_context ioService;
    // Supervisor link (supervisor/channel.h): the channel owns the socket, the receive area, the send
    // queue, its bound and the drain, and says which thread may call what; it reaches the core only
    // through supervisorMessages (supervisor/messages.h), which acts on the packets.
    SupervisorMessages supervisorMessages{*this};
    SupervisorChannel supervisorChannel{ioService, supervisorMessages};

    // Stop and supervisor identity (core/dvrcore.cpp, supervisor/messages.cpp).
    // Guards no event (the queue needs no lock): the stop's hand-off and the supervisor identity below.
    std::mutex queueMutex;
    // Start's wait for the supervisor's identity; woken by the identity packet and by RequestStop.
    std::condition_variable queueCondition;
    // Set only by RequestStop, under queueMutex; read by any thread.
    std::atomic<bool> stopRequested{false};
    // Set on the I/O thread before its RequestStop; read by the main thread and the live view.
    std::atomic<bool> supervisorLost{false};
    std::string supervisorFileName GUARDED_BY(queueMutex);
    std::string supervisorVersion GUARDED_BY(queueMutex);
    bool supervisorIdentified GUARDED_BY(queueMutex) = false;  // ends Start's identity wait
    // Stored under queueMutex on the I/O thread; read by any thread that logs.
    std::atomic<bool> backgroundMode{false};

    // Event road (plugin_host/): raisers on any thread, the dispatch loop on the main thread; no lock.
    // The dispatch loop's sleep when nothing is queued.
    DispatchWake dispatchWake;
    // Events wait for dispatch here, in the order of raising.
    EventQueue eventQueue;
    // What waits there, against its bound: taken by intake, given back by dispatch.
    EventBacklog eventBacklog{eventQueue.RaiserLineWord()};
    // Payloads nobody keeps, on their way from dispatch back to the raisers, who free them.
    PayloadReturn payloadReturn;
    // One bit per plugin index that has raised an event with a too short answer record; any thread.
    std::atomic<uint64_t> shortAnswersReported[4096 / 64] = {};

    // Registries: any thread; each guards itself (plugin_host/payload_registry.h, request_registry.h).
    PayloadRegistry payloadRegistry;
    RequestRegistry requestRegistry;

    // Settings. The strings and flags are set before the I/O and live view threads start (the
    // constructor, Start, ReadConfiguration) and are read-only after. The level tables are atomics
    // that any thread reads: logLevel written by configuration and its updates on the I/O thread,
    // logLevelDefault by loading.
    std::string exePath;
    std::string productFamily = "Corvantis";
    std::string productVersion;
    bool colourOutput = true;
    bool throttlingEnabled = true;
    std::atomic<int8_t> logLevel[LogLevelArraySize];
    std::atomic<int8_t> logLevelDefault[LogLevelArraySize];

    // Health monitor (health/health_monitor.h): ticks on the I/O thread with timers on ioService;
    // any thread reads whether memory is over the limit, the live view the rate and heap limit it
    // publishes. It reaches the core through healthPeer alone.
    CoreHealthPeer healthPeer{*this};
    HealthMonitor healthMonitor{ioService, healthPeer};

    // The seam to the OS: replaced by tests before Start, read by any thread.
    Platform* platform = &DefaultPlatform();

    // Live view (live_view/). What the operator's tools read: statistics and the tap, any thread, each
    // guarding itself; the tap outlives the control sessions that watch it.
    CoreStatistics statistics;
    EventTap eventTap;
    // A delivery that takes this long is named in a level-50 message.
    static constexpr int64_t slowDeliveryNs = 1000000000;

    // The signal set, the I/O thread's, exists from just before loading until Start returns.
    std::unique_ptr<boost::asio::signal_set> stopSignals;

    // The live view (live_view/live_view.h), created and ended by the main thread: opened after
    // loading, stopped after the I/O thread is joined and before the plugins are unloaded.
    std::unique_ptr<LiveView> liveView;
    // The main thread's: started and joined by Start.
    std::thread ioThread;
};

// The one core object, set by its constructor; EventCallback reaches it through this.
extern std::atomic<dvrcore*> coreInstance;

extern "C" int32_t EventCallback(_EventParmsIn* in, _EventParmsOut* out);

// plugin_host/event_intake.cpp. Open publishes core to EventCallback. Close unpublishes it (if it
// is still the one published), then waits until no call is inside any core; calls after that are
// refused with 1 without touching one.
void OpenEventEntry(dvrcore* core);
void CloseEventEntry(dvrcore* core);
