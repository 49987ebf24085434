// The one way tests and benchmarks set up and look at a core's state without running it: each
// member hands out one part by reference. The caller plays the thread or takes the lock that
// owns the part (see the state's headings in core/dvrcore.h); nothing here checks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/dvrcore.h"

struct CoreTestAccess {
    // Plugin list and names.
    static std::vector<PLUGININFO>& plugins(dvrcore& core) NO_THREAD_SAFETY_ANALYSIS { return core.plugins; }
    static SharedMutex& pluginsMutex(dvrcore& core) { return core.pluginsMutex; }
    static std::map<uint64_t, std::string>& pluginNames(dvrcore& core) NO_THREAD_SAFETY_ANALYSIS {
        return core.pluginNames;
    }
    static std::map<std::string, std::string>& failedPlugins(dvrcore& core) { return core.failedPlugins; }

    // I/O service and supervisor link.
    static boost::asio::io_context& ioService(dvrcore& core) { return core.ioService; }
    static SupervisorMessages& supervisorMessages(dvrcore& core) { return core.supervisorMessages; }
    static SupervisorChannel& supervisorChannel(dvrcore& core) { return core.supervisorChannel; }

    // Stop and supervisor identity.
    static std::mutex& queueMutex(dvrcore& core) { return core.queueMutex; }
    static std::atomic<bool>& stopRequested(dvrcore& core) { return core.stopRequested; }
    static std::atomic<bool>& supervisorLost(dvrcore& core) { return core.supervisorLost; }
    static std::string& supervisorFileName(dvrcore& core) NO_THREAD_SAFETY_ANALYSIS { return core.supervisorFileName; }
    static std::string& supervisorVersion(dvrcore& core) NO_THREAD_SAFETY_ANALYSIS { return core.supervisorVersion; }
    static bool& supervisorIdentified(dvrcore& core) NO_THREAD_SAFETY_ANALYSIS { return core.supervisorIdentified; }
    static std::atomic<bool>& backgroundMode(dvrcore& core) { return core.backgroundMode; }

    // Registries.
    static PayloadRegistry& payloadRegistry(dvrcore& core) { return core.payloadRegistry; }
    static RequestRegistry& requestRegistry(dvrcore& core) { return core.requestRegistry; }

    // Settings.
    static std::string& productFamily(dvrcore& core) { return core.productFamily; }
    static std::string& productVersion(dvrcore& core) { return core.productVersion; }
    static bool& throttlingEnabled(dvrcore& core) { return core.throttlingEnabled; }
    using LevelTable = std::atomic<int8_t>[LogLevelArraySize];
    static LevelTable& logLevel(dvrcore& core) { return core.logLevel; }
    static LevelTable& logLevelDefault(dvrcore& core) { return core.logLevelDefault; }

    // Health monitor.
    static HealthMonitor& healthMonitor(dvrcore& core) { return core.healthMonitor; }

    // The steps Start runs, one at a time, on the thread the test plays.
    static void SetPluginName(dvrcore& core, uint64_t id, std::string name) { core.SetPluginName(id, std::move(name)); }
    static bool LoadPlugins(dvrcore& core) { return core.LoadPlugins(); }
    static bool OpenPlugins(dvrcore& core) { return core.OpenPlugins(); }
    static bool UnloadPlugins(dvrcore& core) { return core.UnloadPlugins(); }
    static void DispatchEvents(dvrcore& core) { core.DispatchEvents(); }
    static int32_t QueueEvent(dvrcore& core, const _EventParmsIn& event) { return core.QueueEvent(event); }
    static void ReadConfiguration(dvrcore& core) { core.ReadConfiguration(); }
    static void ApplyConfigurationUpdate(dvrcore& core, const std::string& text) {
        core.ApplyConfigurationUpdate(text);
    }
    static void WriteStatusDocuments(dvrcore& core) { core.WriteStatusDocuments(); }
    static void PublishMemoryStatus(dvrcore& core) { core.PublishMemoryStatus(); }
    static void PrintLog(dvrcore& core, uint64_t id, uint64_t level, const char* text) {
        core.PrintLog(id, level, text);
    }

    // Standing in for the dispatch loop: everything queued so far, in order, to batch.push_back
    // (tests/harness/event_batch.h), the backlog's bound given back as the loop does.
    template <class Batch>
    static void TakeQueuedEvents(dvrcore& core, Batch& batch) {
        const uint64_t end = core.eventQueue.Given();
        uint64_t events = 0, bytes = 0;
        while (core.eventQueue.Next() != end) {
            const _EventParmsIn event = core.eventQueue.Take();
            ++events;
            bytes += static_cast<uint64_t>(event.length);
            batch.push_back(event);
        }
        core.EventsTaken(events, bytes);
    }
};
