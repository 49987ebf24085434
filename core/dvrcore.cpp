#include "core/dvrcore.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

#include "core/service_notify.h"
#include "core/stop_signals.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "health/call_watch.h"
#include "live_view/live_view.h"

std::atomic<dvrcore*> coreInstance{nullptr};

const char* CoreVersion() {
    return DVR_CORE_VERSION;
}

dvrcore::dvrcore(std::string canonicalExePath) : exePath(std::move(canonicalExePath)) {
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        logLevel[i].store(-1);
        logLevelDefault[i].store(-1);
    }
    CalibrateDeliveryClock();
    statistics.Calibrate(slowDeliveryNs);
    OpenEventEntry(this);
}

dvrcore::~dvrcore() {
    // Holds still registered here were kept by plugins and never given back.
    payloadRegistry.ReportLeaks([](const void* address, uint64_t holder) {
        CoreLog(LogDebug, "address %p leaked by plugin %08lX", address, static_cast<unsigned long>(holder));
    });
    // From here on a plugin thread that outlived unloading (a plugin that stays mapped may keep
    // one) finds no core to call into; a call already inside finishes before anything is freed.
    CloseEventEntry(this);
    // Left queued only when dispatch never ran or did not finish; no raiser is inside any more.
    eventQueue.Close();
    while (eventQueue.Next() != eventQueue.Given()) std::free(eventQueue.Take().data);
    // Packets left for the supervisor are freed by the channel's own destruction.
}

int64_t dvrcore::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string dvrcore::PluginName(uint64_t id) const {
    std::lock_guard<std::mutex> lock(pluginNamesMutex);
    auto found = pluginNames.find(id);
    return found == pluginNames.end() ? std::string("?") : found->second;
}

void dvrcore::SetPluginName(uint64_t id, std::string name) {
    std::lock_guard<std::mutex> lock(pluginNamesMutex);
    pluginNames[id] = std::move(name);
}

// A handler that throws (memory ran out where nothing could be refused) loses what it was doing,
// never the thread: the service goes on with the rest.
void dvrcore::RunIoService() {
    for (;;) {
        try {
            ioService.run();
            return;
        } catch (const std::exception& failure) {
            CoreLog(LogWarning, "I/O thread task failed: %s; going on", failure.what());
        } catch (...) {
            CoreLog(LogWarning, "I/O thread task failed; going on");
        }
    }
}

void dvrcore::RequestStop() {
    {
        // Under the lock for Start's identity wait. Closed first: once the dispatch loop sees the
        // stop, no ticket is given out any more.
        std::lock_guard<std::mutex> lock(queueMutex);
        eventQueue.Close();
        stopRequested.store(true);
    }
    // Both sleepers: the dispatch loop and Start's wait for the supervisor's identity.
    dispatchWake.Wake();
    queueCondition.notify_one();
}

void dvrcore::Start() {
    // Read before any other thread exists.
    ServiceNotifier serviceManager = ServiceNotifier::FromEnvironment();
    const auto notify = [&serviceManager](const char* state) {
        std::string why;
        if (!serviceManager.Notify(state, &why)) CoreLog(LogWarning, "sd_notify failed: %s", why.c_str());
    };
    // Names plugin calls that do not return, through the stop sequence to the last Unload.
    CallWatch callWatch;
    productVersion = CoreVersion();
    // Before any plugin can raise an event: a smaller machine queues less.
    {
        uint64_t totalRam = 0;
        std::string machine;
        if (!platform->MemoryFigures(&totalRam, &machine)) totalRam = 0;
        eventBacklog.SetBounds(EventBacklog::BytesBoundFor(totalRam), EventBacklog::MaxEventsDefault);
    }
    {
        std::lock_guard<SharedMutex> lock(pluginsMutex);
        plugins.clear();
    }
    ReadConfiguration();

    stopSignals = std::make_unique<boost::asio::signal_set>(ioService);
    for (int signalNumber : StopSignalNumbers) {
        boost::system::error_code error;
        stopSignals->add(signalNumber, error);
        if (error) throw boost::system::system_error(error, "add");
    }
    // Not renewed: only the first stop signal is acted on; the set swallows later ones.
    stopSignals->async_wait([this](const boost::system::error_code&, int) { RequestStop(); });
    TakeStopSignals();

    LoadPlugins();
    if (LiveViewBuilt) OpenControlSocket();
    if (supervisorChannel.IpcChannelOpen()) supervisorChannel.StartIpcReceive();

    auto keepRunning = boost::asio::make_work_guard(ioService);
    ioThread = std::thread([this] {
        ThreadRoleScope role(ThreadRole::Io);
        AcceptStopSignals();
        RunIoService();
    });

    if (supervisorChannel.IpcChannelOpen()) {
        std::unique_lock<std::mutex> lock(queueMutex);
        // The predicate also ends the wait when the identity came before it began.
        // On the steady clock: stepping the wall clock back must not stretch the wait.
        queueCondition.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                  [this]() REQUIRES(queueMutex) {
                                      return supervisorIdentified || stopRequested.load();
                                  });
    }

    OpenPlugins();
    if (getuid() != 0) SetCapabilities(0x3000);
    StartReaderThreads();

    healthMonitor.StartMonitor();
    WriteStatusDocuments();
    CoreLog(LogInfo, "successfully started core version %s", productVersion.c_str());
    notify("READY=1");

    DispatchEvents();

    CoreLog(LogInfo, "stopping core version %s...", productVersion.c_str());
    notify("STOPPING=1");
    // The timer is not thread-safe: its cancellation runs on the I/O thread.
    boost::asio::post(ioService, [this] { healthMonitor.StopMonitor(); });
    if (supervisorLost.load()) platform->SleepFor(60LL * 1000 * 1000 * 1000);

    ClosePlugins();

    keepRunning.reset();
    supervisorChannel.FinishIoThread();
    if (ioThread.joinable()) ioThread.join();
    supervisorChannel.ReleaseUnsentIpcPackets();
    // It reads plugin names and figures: gone before the plugins are.
    if (liveView) liveView->Stop();

    UnloadPlugins();
    {
        std::lock_guard<SharedMutex> lock(pluginsMutex);
        plugins.clear();
    }
    if (const uint64_t late = supervisorChannel.RefusedAfterDrain())
        CoreLog(LogDebug, "%lu packets for the supervisor raised after the plugins were closed were refused",
                static_cast<unsigned long>(late));
    DropStopSignals(stopSignals);
}
