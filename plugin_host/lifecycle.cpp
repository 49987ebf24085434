// Opening, closing and unloading the plugins, and the threads the core gives them.
#include <algorithm>
#include <cstring>

#include "core/dvrcore.h"
#include "logging/log.h"

bool dvrcore::OpenPlugins() {
    for (PLUGININFO& plugin : plugins) {
        _OpenParmsIn in{};
        in.recordSize = sizeof in;
        in.version = 1;
        _OpenParmsOut out{};
        out.recordSize = sizeof out;
        out.version = 1;
        const int64_t before = Now();
        // A plugin without Open is treated as opening successfully.
        plugin.openCode = plugin.Open ? plugin.Open(&in, &out) : 0;
        plugin.openTimeMs = (Now() - before) / 1000000;
        requestRegistry.OpenReaders(plugin.Id());
    }
    return true;
}

void dvrcore::ProvideWorkerThread(PLUGININFO& plugin) {
    PluginEntryFn ioctl = plugin.IOCTL;
    if (!ioctl) return;
    plugin.workerThread = std::thread([ioctl] {
        _IoctlParmsIn in{};
        in.recordSize = sizeof in;
        in.version = 1;
        in.code = IoctlWorkerThread;
        in.blockSize = 8;
        in.blockVersion = 1;
        _IoctlParmsOut out{};
        out.recordSize = sizeof out;
        out.version = 1;
        out.code = IoctlWorkerThread;
        out.blockSize = 8;
        out.blockVersion = 1;
        ioctl(&in, &out);
    });
}

void dvrcore::StartAsyncReader(PLUGININFO& plugin) {
    PluginEntryFn read = plugin.Read;
    if (!read) return;
    plugin.readerThread = std::thread([read] {
        _ReadParmsIn in{};
        in.recordSize = sizeof in;
        in.version = 1;
        in.async = 1;
        _ReadParmsOut out{};
        out.recordSize = sizeof out;
        out.version = 1;
        read(&in, &out);
    });
}

void dvrcore::StartReaderThreads() {
    for (PLUGININFO& plugin : plugins) {
        if (plugin.loadOut.wantsAsyncReader) StartAsyncReader(plugin);
    }
}

bool dvrcore::ClosePlugins() {
    if (plugins.empty()) return true;
    {
        std::unique_lock<std::shared_mutex> lock(pluginsMutex);
        std::stable_sort(plugins.begin(), plugins.end(), [](const PLUGININFO& a, const PLUGININFO& b) {
            return a.loadOut.interestMasks[5] > b.loadOut.interestMasks[5];
        });
    }
    for (PLUGININFO& plugin : plugins) {
        if (!plugin.Close) continue;
        _CloseParmsIn in{};
        in.recordSize = sizeof in;
        in.version = 1;
        _CloseParmsOut out{};
        out.recordSize = sizeof out;
        out.version = 1;
        const int32_t status = plugin.Close(&in, &out);
        if (status != 0 || out.error != 0)
            CoreLog(LogDebug, "plugin %s close returned %d error %d", plugin.filename.c_str(), status,
                    static_cast<int>(out.error));
    }
    return true;
}

bool dvrcore::UnloadPlugins() {
    // Dispatch has ended: an answer waiting for its slot would wait for ever.
    requestRegistry.StopAdmitting();
    for (PLUGININFO& plugin : plugins) {
        if (plugin.readerThread.joinable()) plugin.readerThread.join();
        if (plugin.workerThread.joinable()) plugin.workerThread.join();
        // Request readers are detached; they run the plugin's code until they return.
        requestRegistry.RetireReaders(plugin.Id(), std::chrono::seconds(1), [&plugin](int running) {
            CoreLog(LogWarning, "waiting for %d request readers of plugin %s", running, plugin.filename.c_str());
        });
        if (plugin.Unload) {
            _UnloadParmsIn in{};
            in.recordSize = sizeof in;
            in.version = 1;
            _UnloadParmsOut out{};
            out.recordSize = sizeof out;
            out.version = 1;
            const int32_t status = plugin.Unload(&in, &out);
            if (status != 0 || out.error != 0)
                CoreLog(LogDebug, "plugin %s unload returned %d error %d", plugin.filename.c_str(), status,
                        static_cast<int>(out.error));
        }
        if (plugin.loadOut.pluginId == 0x470000)
            plugin.handle.Release();
        else
            plugin.handle.Close();
    }
    std::unique_lock<std::shared_mutex> lock(pluginsMutex);
    plugins.clear();
    return true;
}
