// What the live view's answers may read of the core, and nothing else: copies taken under the
// core's locks, atomics, and the figures the I/O thread publishes for other threads. No member
// changes the core; a log-level change goes to the core as a configuration update instead
// (live_view/live_view.h). Any thread may call every member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin_host/plugin_abi.h"

class CoreStatistics;
class dvrcore;

// The built-in version string (core/dvrcore.cpp).
const char* CoreVersion();

// One plugin as the core lists it, copied.
struct PluginEntry {
    uint64_t id = 0;
    std::string name;
    std::string file;
    int32_t openCode = 0;
    int64_t loadTimeMs = 0;
    int64_t openTimeMs = 0;
    _LoadParmsOut declared{};
    bool hasWrite = false, hasIoctl = false, hasRead = false;
};

struct SupervisorIdentity {
    bool linked = false;  // the core was started with a supervisor channel
    bool identified = false;
    bool lost = false;
    std::string name, version;
};

// The supervisor link's send queue: handed over and not yet written.
struct SupervisorQueueFigures {
    uint64_t packets = 0, bytes = 0, refusedInAll = 0;
};

class CoreView {
public:
    virtual ~CoreView() = default;

    // In the core's order.
    virtual std::vector<PluginEntry> Plugins() const = 0;
    // The name registered for id, or "?".
    virtual std::string PluginName(uint64_t id) const = 0;
    // File name to the loader's reason; fixed once the live view runs.
    virtual const std::map<std::string, std::string>& FailedPlugins() const = 0;
    virtual SupervisorIdentity Supervisor() const = 0;
    virtual SupervisorQueueFigures SupervisorQueue() const = 0;
    virtual const std::string& ProductFamily() const = 0;
    virtual const std::string& ProductVersion() const = 0;
    virtual bool Throttling() const = 0;
    // Level table entries of an index; -1 outside the table.
    virtual bool HasLogLevelEntry(unsigned index) const = 0;
    virtual int LogLevel(unsigned index) const = 0;
    virtual int LogLevelDefault(unsigned index) const = 0;
    virtual const CoreStatistics& Statistics() const = 0;
    // Payloads each holder keeps, and request readers each plugin runs.
    virtual size_t HeldBy(uint64_t id) const = 0;
    virtual std::unordered_map<uint64_t, size_t> HeldByHolder() const = 0;
    virtual std::map<uint64_t, int> RunningReaders() const = 0;
    virtual size_t QueuedEvents() const = 0;
    // As the health monitor last measured them.
    virtual double EventsPerSecond() const = 0;
    virtual uint64_t HeapLimit() const = 0;
    // False when the allocator has no figure.
    virtual bool HeapBytes(uint64_t* bytes) const = 0;
};

// The view of a running core; it must outlive the view.
std::unique_ptr<CoreView> ViewOf(dvrcore& core);
