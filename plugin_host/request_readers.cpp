// Keyed requests: starting one request reader thread in every reader plugin a request selects.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/owned.h"
#include "core/dvrcore.h"
#include "core/stop_signals.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/intake_rules.h"
#include "plugin_host/request_registry.h"
#include "plugin_host/routing.h"

namespace {

// What one request reader thread owns; its copy is freed when the thread's body returns.
struct RequestReader {
    MallocPtr<void> copy;
    PluginEntryFn read;
    int32_t length;
    uint64_t key;
    uint64_t pluginId;
    RequestRegistry* registry;

    void operator()() {
        ThreadRoleScope role(ThreadRole::RequestReader, DVR_PLUGIN_INDEX(pluginId), key);
        _ReadParmsIn in = ReadIn(copy.get(), length, key);
        _ReadParmsOut out = ReadOut();
        // The plugin's close may have begun since the request: then it gets no Read.
        if (!registry->BeginRead(pluginId) || !registry->RegisterReader(key)) return;
        {
            PluginCallScope call(PluginCall::Read, DVR_PLUGIN_INDEX(pluginId), 0, key);
            read(&in, &out);
        }
        registry->UnregisterReader();
    }
};

struct ReaderTarget {
    uint64_t id;
    PluginEntryFn read;
};

}  // namespace

void dvrcore::StartRequest(const _EventParmsIn& event, _EventParmsOut* out) {
    requestRegistry.LiftCancel(event.key);
    const IntakeVerdict verdict = RequestVerdict(stopRequested.load());
    if (verdict.Refused()) {
        out->result = verdict.result;
        return;
    }
    out->result = EventAccepted;

    const uint64_t match = RequestMatchValue(event.classBits);
    std::vector<ReaderTarget> targets;
    {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (StartsRequestReader(plugin.loadOut, plugin.Read, event.kind, match))
                targets.push_back({plugin.loadOut.pluginId, plugin.Read});
        }
    }

    for (const ReaderTarget& target : targets) {
        auto reader = std::make_shared<RequestReader>(
            RequestReader{nullptr, target.read, event.length, event.key, target.id, &requestRegistry});
        if (event.data && event.length != 0) {
            if (event.length > 0) reader->copy.reset(std::malloc(static_cast<size_t>(event.length)));
            if (reader->copy)
                std::memcpy(reader->copy.get(), event.data, static_cast<size_t>(event.length));
            else
                out->result = EventNoMemory;  // the reader still runs, with no data
        }
        // A refused reader is destroyed here, its copy with it.
        RequestRegistry::StartResult started;
        {
            StopSignalsBlocked blocked;
            started = requestRegistry.StartReader(target.id, [reader] { (*reader)(); });
        }
        switch (started.outcome) {
            case RequestRegistry::ReaderStart::Started:
            case RequestRegistry::ReaderStart::NotOpen:  // not opened yet, or closing
                break;
            case RequestRegistry::ReaderStart::PluginFull:
                out->result = EventRefused;
                if (started.newEpisode)
                    CoreLog(LogWarning,
                            "request readers of plugin %s at their bound of %d: requests refused until one ends",
                            PluginName(target.id).c_str(), RequestRegistry::MaxReadersPerPlugin);
                break;
            case RequestRegistry::ReaderStart::AllFull:
                out->result = EventRefused;
                if (started.newEpisode)
                    CoreLog(LogWarning, "request readers at their bound of %d in all: requests refused until one ends",
                            RequestRegistry::MaxReadersInAll);
                break;
            case RequestRegistry::ReaderStart::NoThread:
                out->result = EventNoMemory;
                CoreLog(LogWarning, "request reader for plugin %s not started: %s", PluginName(target.id).c_str(),
                        started.error);
                break;
        }
    }
}
