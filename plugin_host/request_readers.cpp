// Keyed requests: starting one request reader thread in every reader plugin a request selects.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "core/dvrcore.h"
#include "core/stop_signals.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/request_registry.h"
#include "plugin_host/routing.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// What one request reader thread owns. Members go in reverse order: the copy is freed before the
// claim lets the plugin be unloaded.
struct RequestReader {
    RequestRegistry::ReaderClaim claim;
    std::unique_ptr<void, FreeDeleter> copy;
    PluginEntryFn read;
    int32_t length;
    uint64_t key;
    RequestRegistry* registry;

    void operator()() {
        _ReadParmsIn in = ReadIn(copy.get(), length, key);
        _ReadParmsOut out = ReadOut();
        if (!registry->RegisterReader()) return;
        read(&in, &out);
        registry->UnregisterReader();
        copy.reset();
    }
};

struct ReaderTarget {
    uint64_t id;
    PluginEntryFn read;
};

}  // namespace

void dvrcore::StartRequest(const _EventParmsIn& event, _EventParmsOut* out) {
    requestRegistry.LiftCancel(event.key);
    out->result = EventAccepted;

    const uint64_t match = RequestMatchValue(event.classBits);
    std::vector<ReaderTarget> targets;
    {
        std::shared_lock<std::shared_mutex> lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (StartsRequestReader(plugin.loadOut, plugin.Read, event.kind, match))
                targets.push_back({plugin.loadOut.pluginId, plugin.Read});
        }
    }

    for (const ReaderTarget& target : targets) {
        RequestReader reader{
            requestRegistry.ClaimReader(target.id), nullptr, target.read, event.length, event.key, &requestRegistry};
        // Not opened yet, or being unloaded.
        if (!reader.claim) continue;
        if (event.data && event.length != 0) {
            if (event.length > 0) reader.copy.reset(std::malloc(static_cast<size_t>(event.length)));
            if (reader.copy)
                std::memcpy(reader.copy.get(), event.data, static_cast<size_t>(event.length));
            else
                out->result = EventNoMemory;  // the reader still runs, with no data
        }
        try {
            // A thread that cannot start destroys the reader with it: copy freed, claim dropped.
            StopSignalsBlocked blocked;
            std::thread(std::move(reader)).detach();
        } catch (const std::system_error& failure) {
            out->result = EventNoMemory;
            CoreLog(LogWarning, "request reader for plugin %s not started: %s", PluginName(target.id).c_str(),
                    failure.what());
        } catch (const std::bad_alloc&) {
            out->result = EventNoMemory;
        }
    }
}
