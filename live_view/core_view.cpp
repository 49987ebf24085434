/*
 * Gives the live view a read-only window on a running core. Each call goes straight to the core,
 * with nothing cached here, so two calls can show different moments. Lists and names guarded by a
 * mutex are copied while it is held, and the caller works on the copy without a lock. Other
 * members pass on what the core's own parts report.
 */
#include "live_view/core_view.h"

#include <mutex>

#include "core/dvrcore.h"

// Reads only what the core lets any thread read: the plugin list under pluginsMutex held shared,
// the supervisor's identity under queueMutex, and atomics.
class RunningCoreView final : public CoreView {
public:
    explicit RunningCoreView(dvrcore& core) : core_(core) {}

    // The shared lock is held for the whole loop, so the list cannot change halfway. The entries
    // own their strings and stay valid after a plugin leaves the list.
    std::vector<PluginEntry> Plugins() const override {
        std::vector<PluginEntry> entries;
        SharedLock lock(core_.pluginsMutex);
        entries.reserve(core_.plugins.size());
        for (const PLUGININFO& plugin : core_.plugins) {
            PluginEntry entry;
            entry.id = plugin.Id();
            entry.name = core_.PluginName(plugin.Id());
            entry.file = plugin.filename;
            entry.openCode = plugin.openCode;
            entry.loadTimeMs = plugin.loadTimeMs;
            entry.openTimeMs = plugin.openTimeMs;
            entry.declared = plugin.loadOut;
            // A null function pointer means that the plugin does not offer that call.
            entry.hasWrite = plugin.Write != nullptr;
            entry.hasIoctl = plugin.IOCTL != nullptr;
            entry.hasRead = plugin.Read != nullptr;
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    std::string PluginName(uint64_t id) const override { return core_.PluginName(id); }
    // Returns the core's own map rather than a copy and takes no lock, so it relies on the map no
    // longer changing.
    const std::map<std::string, std::string>& FailedPlugins() const override { return core_.failedPlugins; }
    // The name, version and identified flag belong together and are copied under one lock. The
    // other two are read after it is released and may be slightly newer.
    SupervisorIdentity Supervisor() const override {
        SupervisorIdentity identity;
        {
            std::lock_guard<std::mutex> lock(core_.queueMutex);
            identity.name = core_.supervisorFileName;
            identity.version = core_.supervisorVersion;
            identity.identified = core_.supervisorIdentified;
        }
        identity.linked = core_.supervisorChannel.IpcChannelOpen();
        identity.lost = core_.supervisorLost.load();
        return identity;
    }
    SupervisorQueueFigures SupervisorQueue() const override {
        const IpcSendBudget& budget = core_.supervisorChannel.SendBudget();
        // The values follow the order of the struct's fields: packets, bytes, refusals. They are
        // read one after the other, so a packet queued in between may show in one and not in
        // another.
        return {budget.Packets(), budget.Bytes(), budget.RefusedInAll()};
    }
    const std::string& ProductFamily() const override { return core_.productFamily; }
    const std::string& ProductVersion() const override { return core_.productVersion; }
    bool Throttling() const override { return core_.healthMonitor.MemoryOverLimit(); }
    bool HasLogLevelEntry(unsigned index) const override { return index < LogLevelArraySize; }
    int LogLevel(unsigned index) const override { return core_.LogLevelAt(index); }
    int LogLevelDefault(unsigned index) const override {
        // The index is tested before the array is touched; -1 stands for an index outside the
        // table.
        return index < LogLevelArraySize ? core_.logLevelDefault[index].load() : -1;
    }
    const CoreStatistics& Statistics() const override { return core_.statistics; }
    size_t HeldBy(uint64_t id) const override { return core_.payloadRegistry.HoldsOf(id); }
    std::unordered_map<uint64_t, size_t> HeldByHolder() const override { return core_.payloadRegistry.HoldsByHolder(); }
    std::map<uint64_t, int> RunningReaders() const override { return core_.requestRegistry.RunningReaders(); }
    size_t QueuedEvents() const override { return core_.QueuedEvents(); }
    double EventsPerSecond() const override { return core_.healthMonitor.EventsPerSecond(); }
    uint64_t HeapLimit() const override { return core_.healthMonitor.HeapLimit(); }
    bool HeapBytes(uint64_t* bytes) const override { return core_.platform->HeapAllocatedBytes(bytes); }

private:
    // The registries and the queue count guard themselves but are not declared const.
    dvrcore& core_;
};

// The view keeps a reference and owns nothing of the core.
std::unique_ptr<CoreView> ViewOf(dvrcore& core) {
    return std::make_unique<RunningCoreView>(core);
}
