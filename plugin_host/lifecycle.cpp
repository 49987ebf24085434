// Opening, closing and unloading the plugins, and the threads the core gives them.
//
// Every change to a record in plugins is made with pluginsMutex held exclusively, so that other
// threads may read the list under it held shared (dvrcore::VisitPlugins). No plugin is
// called while it is held: a call is made first and its result stored under the lock afterwards.
#include <algorithm>
#include <future>
#include <memory>
#include <new>
#include <system_error>

#include "core/dvrcore.h"
#include "core/fault_report.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/loader.h"

namespace {

// How often a stop that waits for a plugin says so.
constexpr std::chrono::milliseconds StillWaitingInterval = std::chrono::seconds(5);

long long Seconds(std::chrono::milliseconds waited) { return static_cast<long long>(waited.count() / 1000); }

// A thread the system refuses to start (out of threads or address space) leaves the plugin
// without it; the exception would otherwise end the whole process.
template <typename Call>
PluginThread StartPluginThread(const PLUGININFO& plugin, const char* which, Call call) {
    try {
        return PluginThread(std::move(call));
    } catch (const std::system_error& failure) {
        CoreLog(LogWarning, "plugin %s %s thread not started: %s", plugin.filename.c_str(), which, failure.what());
    } catch (const std::bad_alloc&) {
        CoreLog(LogWarning, "plugin %s %s thread not started: out of memory", plugin.filename.c_str(), which);
    }
    return PluginThread();
}

void CallUnload(const PLUGININFO& plugin) {
    if (!plugin.Unload) return;
    _UnloadParmsIn in = UnloadIn();
    _UnloadParmsOut out = UnloadOut();
    PluginCallScope call(PluginCall::Unload, plugin.Index());
    const int32_t status = plugin.Unload(&in, &out);
    ReportFailedCall(LogDebug, plugin.filename, "unload", status, out.error);
}

}  // namespace

bool dvrcore::OpenPlugins() {
    for (PLUGININFO& plugin : MainThreadPlugins()) {
        _OpenParmsIn in = OpenIn();
        _OpenParmsOut out = OpenOut();
        const int64_t before = Now();
        int32_t code = 0;  // a plugin without Open is treated as opening successfully
        if (plugin.Open) {
            PluginCallScope call(PluginCall::Open, plugin.Index());
            code = plugin.Open(&in, &out);
        }
        const int64_t elapsedMs = (Now() - before) / 1000000;
        {
            std::lock_guard<SharedMutex> lock(pluginsMutex);
            plugin.openCode = code;
            plugin.openTimeMs = elapsedMs;
        }
        requestRegistry.OpenReaders(plugin.Id());
    }
    return true;
}

// Called by loading for a record not yet in plugins; without IOCTL no thread is started.
void dvrcore::ProvideWorkerThread(PLUGININFO& plugin) {
    PluginEntryFn ioctl = plugin.IOCTL;
    if (!ioctl) return;
    const unsigned index = plugin.Index();
    plugin.workerThread = StartPluginThread(plugin, "worker", [ioctl, index] {
        ThreadRoleScope role(ThreadRole::Worker, index);
        _IoctlParmsIn in = IoctlIn(IoctlWorkerThread);
        _IoctlParmsOut out = IoctlOut(IoctlWorkerThread);
        PluginCallScope call(PluginCall::Ioctl, index, IoctlWorkerThread, 0, true);
        ioctl(&in, &out);
    });
}

// Without Read no thread is started.
void dvrcore::StartAsyncReader(PLUGININFO& plugin) {
    PluginEntryFn read = plugin.Read;
    if (!read) return;
    // Waited for until the call has begun: a stop requested meanwhile closes the plugins at once,
    // and no Read may begin after a plugin's Close has.
    std::shared_ptr<std::promise<void>> begun;
    std::future<void> hasBegun;
    try {
        begun = std::make_shared<std::promise<void>>();
        hasBegun = begun->get_future();
    } catch (const std::bad_alloc&) {
        CoreLog(LogWarning, "plugin %s reader thread not started: out of memory", plugin.filename.c_str());
        return;
    }
    const unsigned index = plugin.Index();
    PluginThread reader = StartPluginThread(plugin, "reader", [read, begun, index] {
        ThreadRoleScope role(ThreadRole::StartupReader, index);
        _ReadParmsIn in = ReadIn();
        _ReadParmsOut out = ReadOut();
        begun->set_value();
        PluginCallScope call(PluginCall::Read, index, 0, 0, true);
        read(&in, &out);
    });
    if (reader.joinable()) hasBegun.wait();
    std::lock_guard<SharedMutex> lock(pluginsMutex);
    plugin.readerThread = std::move(reader);
}

void dvrcore::StartReaderThreads() {
    for (PLUGININFO& plugin : MainThreadPlugins()) {
        if (plugin.loadOut.wantsAsyncReader) StartAsyncReader(plugin);
    }
}

bool dvrcore::ClosePlugins() {
    if (MainThreadPlugins().empty()) return true;
    {
        std::lock_guard<SharedMutex> lock(pluginsMutex);
        std::stable_sort(plugins.begin(), plugins.end(), [](const PLUGININFO& a, const PLUGININFO& b) {
            return a.loadOut.interestMasks[5] > b.loadOut.interestMasks[5];
        });
    }
    for (PLUGININFO& plugin : MainThreadPlugins()) {
        // No Read begins once the plugin's close has.
        requestRegistry.CloseReaders(plugin.Id());
        if (!plugin.Close) continue;
        _CloseParmsIn in = CloseIn();
        _CloseParmsOut out = CloseOut();
        int32_t status;
        {
            PluginCallScope call(PluginCall::Close, plugin.Index());
            status = plugin.Close(&in, &out);
        }
        ReportFailedCall(LogDebug, plugin.filename, "close", status, out.error);
    }
    return true;
}

// A plugin whose worker or reader call does not return after its close is waited for, however
// long it takes, and named every few seconds: the core cannot end the call, and unmapping the
// code under it would crash the process. Its request readers are waited for in the same way.
bool dvrcore::UnloadPlugins() {
    // Dispatch has ended: an answer waiting for its slot would wait for ever.
    requestRegistry.StopAdmitting();
    for (PLUGININFO& plugin : MainThreadPlugins()) {
        const char* name = plugin.filename.c_str();
        for (PluginThread PLUGININFO::*which : {&PLUGININFO::readerThread, &PLUGININFO::workerThread}) {
            PluginThread thread;
            {
                std::lock_guard<SharedMutex> lock(pluginsMutex);
                thread = std::move(plugin.*which);
            }
            const char* call = which == &PLUGININFO::readerThread ? "reader" : "worker";
            thread.Join(StillWaitingInterval, [&](std::chrono::milliseconds waited) {
                CoreLog(LogWarning, "plugin %s has not returned from its %s thread call %lld s after its close; still waiting",
                        name, call, Seconds(waited));
            });
        }
        // Request readers run the plugin's code until they have ended, thread-exit handlers included.
        requestRegistry.RetireReaders(plugin.Id(), std::chrono::seconds(1), [&plugin](int running) {
            CoreLog(LogWarning, "waiting for %d request readers of plugin %s", running, plugin.filename.c_str());
        });
        CallUnload(plugin);

        DlHandle handle;
        {
            std::lock_guard<SharedMutex> lock(pluginsMutex);
            if (plugin.Id() == StaysMappedId)
                plugin.handle.Release();  // stays mapped until the process exits
            else
                handle = std::move(plugin.handle);
        }
        {
            PluginCallScope call(PluginCall::Unload, plugin.Index());
            handle.Close();  // runs the plugin's static destructors: no lock held
        }
        NoteLoadedFiles();
    }
    std::lock_guard<SharedMutex> lock(pluginsMutex);
    plugins.clear();
    return true;
}

// Load may have started threads that run the plugin's code; its Unload is its one chance to end
// them. Without an Unload nothing says they have ended, so the code stays mapped for good.
void dvrcore::DiscardRefusedPlugin(PLUGININFO& plugin) {
    // Another path to a file already loaded yields that plugin's own handle: closing it only drops
    // a reference, and an Unload would end the state the loaded plugin runs on.
    for (const PLUGININFO& loaded : MainThreadPlugins())
        if (loaded.handle.get() == plugin.handle.get()) return;
    if (!plugin.Unload) {
        const LoadMessage line = NoUnloadMessage(plugin.filename);
        CoreLog(line.level, "%s", line.text.c_str());
        plugin.handle.Release();
        return;
    }
    CallUnload(plugin);
    if (plugin.Id() == StaysMappedId) plugin.handle.Release();
}
