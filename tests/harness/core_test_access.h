// The one way tests and benchmarks set up and look at a core's state without running it: each
// member hands out one part by reference. The caller plays the thread or takes the lock that
// owns the part (see the state's headings in core/dvrcore.h); nothing here checks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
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
};
