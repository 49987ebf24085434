// The dispatch loop: delivers queued events to the plugins on the main thread.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/dvrcore.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "live_view/event_tap.h"
#include "live_view/statistics.h"
#include "plugin_host/call_records.h"
#include "plugin_host/routing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// About 3.5 us of waiting for a raiser's next event, in two looks far enough apart that a loop
// faster than its raiser takes short runs instead of following it slot by slot.
constexpr int AwaitLooks = 2, PausesPerLook = 64;
// How many events ahead the loop asks for a payload, so that its lines are on their way from the
// raiser's processor while the events before it are delivered.
constexpr uint64_t PrefetchDistance = 4;
// How many events the loop takes before it gives their share of the backlog's bound back.
constexpr uint64_t BacklogGiveBackEvents = 64;
// How many runs of events the loop takes between two looks at the processor it runs on.
constexpr uint64_t NoteProcessorEveryRuns = 64;
// A run at least this long also looks at the processor after it.
constexpr uint64_t LongRun = 256;

void ReportUnrecordedHold(const PLUGININFO& plugin, const void* payload) {
    CoreLog(LogWarning, "out of memory recording the hold of plugin %s on payload %p; the payload stays allocated",
            plugin.filename.c_str(), payload);
}

}  // namespace

// What the loop keeps per plugin while it dispatches.
struct dvrcore::DispatchTarget {
    PluginRoute route;
    WriteTally tally;
};

// The tap's record of an event about to be dispatched, naming the plugins it will reach: the
// routing the loop applies next, worked out once more.
void dvrcore::PublishDispatched(const std::vector<DispatchTarget>* targets, const _EventParmsIn& event,
                                uint64_t match) {
    constexpr size_t MaxReached = 256;
    uint16_t reached[MaxReached];
    uint16_t reachedCount = 0;
    const std::vector<PLUGININFO>& plugins = MainThreadPlugins();
    for (size_t i = 0; i < plugins.size() && reachedCount < MaxReached; ++i) {
        const PLUGININFO& plugin = plugins[i];
        const Delivery delivery =
            targets ? RouteDelivery((*targets)[i].route, event.kind, event.sourceId, match)
                    : RouteDelivery(RouteOf(plugin.loadOut, plugin.Write != nullptr, plugin.IOCTL != nullptr),
                                    event.kind, event.sourceId, match);
        if (delivery != Delivery::None) reached[reachedCount++] = static_cast<uint16_t>(plugin.Index());
    }
    TapRecord record = TapRecord::OfWholeEvent(TapType::Event, event);
    record.deliveredCount = reachedCount;
    std::copy(reached, reached + std::min<size_t>(reachedCount, TapRecord::MaxDelivered), record.delivered);
    record.reached = reached;
    eventTap.Publish(record);
}

// One event through every plugin. Records are built afresh from the event for each call, so a
// plugin that writes into its input record cannot change what the next plugin receives; a copy
// of one built before would read it right after its stores, across several at a time, and wait.
// targets: one per plugin, or null to work each out on the spot.
void dvrcore::DispatchEvent(const std::vector<DispatchTarget>* targets, const _EventParmsIn& event) {
    PayloadRegistry& holds = payloadRegistry;
    const uint64_t match = DispatchMatchValue(event.classBits);
    // For the fault report and the call watch: the event, then each call, before it is made.
    ThreadRecord& self = ThisThreadRecord();
    const uint64_t number = self.eventNumber.load(std::memory_order_relaxed) + 1;
    self.eventNumber.store(number, std::memory_order_relaxed);
    self.eventSource.store(event.sourceId, std::memory_order_relaxed);
    self.eventKind.store(event.kind, std::memory_order_relaxed);
    self.eventClass.store(event.classBits, std::memory_order_relaxed);
    self.eventLength.store(event.length, std::memory_order_relaxed);
    const uint64_t callNumber = number << call_word_bits::NumberShift;
    holds.BeginDispatch(event.data);
    if (LiveViewBuilt) statistics.Dispatched(DVR_PLUGIN_INDEX(event.sourceId));
    // Only a watched event pays for its record. It is published before the first delivery, with the
    // plugins it will reach, so that a capture holds the event a plugin then crashes on.
    if (LiveViewBuilt && eventTap.Watching()) PublishDispatched(targets, event, match);

    const bool configUpdate = (event.kind & KindConfigUpdate) != 0;
    if (configUpdate && event.data && event.length > 0) {
        try {
            std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
            boost::asio::post(ioService, [this, text = std::move(text)] { ApplyConfigurationUpdate(text); });
        } catch (const std::bad_alloc&) {
            // Only the core's own settings miss the update; the plugins still receive it.
            CoreLog(LogWarning, "configuration update not applied by the core: out of memory");
        }
    }

    // The list does not change while the loop dispatches; read once, not after every call.
    PLUGININFO* const pluginList = MainThreadPlugins().data();
    const size_t pluginCount = MainThreadPlugins().size();
    for (size_t i = 0; i < pluginCount; ++i) {
        PLUGININFO& plugin = pluginList[i];
        const DispatchTarget* const target = targets ? &(*targets)[i] : nullptr;
        const Delivery delivery =
            target ? RouteDelivery(target->route, event.kind, event.sourceId, match)
                   : RouteDelivery(RouteOf(plugin.loadOut, plugin.Write != nullptr, plugin.IOCTL != nullptr),
                                   event.kind, event.sourceId, match);
        if (delivery == Delivery::None) continue;
        const uint64_t id = plugin.loadOut.pluginId;
        if (delivery == Delivery::UpdateConfig) {
            _IoctlParmsIn in = IoctlIn(IoctlUpdateConfig, event.data, static_cast<uint32_t>(event.length));
            _IoctlParmsOut out = IoctlOut(IoctlUpdateConfig);
            holds.BeginDelivery(id);
            if (LiveViewBuilt) statistics.BeginIoctl(DVR_PLUGIN_INDEX(id));
            self.call.store(callNumber | CallWord(PluginCall::Ioctl, plugin.Index(), IoctlUpdateConfig),
                            std::memory_order_relaxed);
            const int32_t status = plugin.IOCTL(&in, &out);
            self.call.store(0, std::memory_order_relaxed);
            if (LiveViewBuilt) NoteDispatchIoctl(id, "update config", status, out.error, plugin.filename);
            if (!holds.EndDelivery(out.keep != 0)) ReportUnrecordedHold(plugin, event.data);
            ReportFailedCall(LogDebug, plugin.filename, "update config", status, out.error);
        } else if (delivery == Delivery::Write) {
            _WriteParmsIn in = WriteIn(event);
            _WriteParmsOut out = WriteOut();
            holds.BeginDelivery(id);
            const WriteTally tally = target ? target->tally : statistics.TallyOf(plugin.Index());
            const bool timed = LiveViewBuilt && statistics.BeginWrite(tally);
            self.call.store(callNumber | CallWord(PluginCall::Write, plugin.Index()), std::memory_order_relaxed);
            const int32_t status = plugin.Write(&in, &out);
            self.call.store(0, std::memory_order_relaxed);
            if (LiveViewBuilt) NoteDispatchWrite(tally, id, timed, status, out.error, plugin.filename);
            if (!holds.EndDelivery(out.keep != 0)) ReportUnrecordedHold(plugin, event.data);
            ReportFailedCall(LogDebug, plugin.filename, "write", status, out.error);
        }
    }

    if (holds.EndDispatch() && event.data) {
        // Only a keyed answer can be some reader's pending payload. Cleared before the free: once
        // freed, the address may already name a newer payload.
        if (event.key != 0) requestRegistry.ClearPending(event.data);
        payloadReturn.Give(event.data, static_cast<uint64_t>(event.length));
    }
}

void dvrcore::EventsTaken(uint64_t events, uint64_t payloadBytes) {
    uint64_t refused = 0;
    if (eventBacklog.Taken(events, payloadBytes, &refused))
        CoreLog(LogInfo, "event queue accepts events again, %lu were refused", static_cast<unsigned long>(refused));
}

size_t dvrcore::QueuedEvents() {
    return static_cast<size_t>(eventQueue.Count());
}

void dvrcore::DispatchEvents() {
    struct InTheLoop {
        InTheLoop() { SetThreadRole(ThreadRole::DispatchLoop); }
        ~InTheLoop() { SetThreadRole(ThreadRole::Main); }
    } inTheLoop;
    // Events come in ticket order; events queued meanwhile, also from inside a Write, come later.
    // Built once: the plugin list changes only on this thread, and never while it dispatches.
    std::vector<DispatchTarget> targets;
    const std::vector<DispatchTarget>* table = &targets;
    try {
        for (const PLUGININFO& plugin : MainThreadPlugins())
            targets.push_back(DispatchTarget{RouteOf(plugin.loadOut, plugin.Write != nullptr, plugin.IOCTL != nullptr),
                                             statistics.TallyOf(plugin.Index())});
    } catch (const std::bad_alloc&) {
        table = nullptr;  // slower, not lossy
    }
    // Caught up with a raiser that goes on raising, the loop finds its next event within a few
    // microseconds. Waiting that long costs less than a futex sleep and the raiser's wake call,
    // and lets a few events gather to be taken in one run. Then it gives its processor away once,
    // for a raiser that shares it, before it sleeps. Looks at the next slot alone, a line the loop
    // reads anyway; never after a wake that found nothing, so an idle core does not spin.
    // Raisers all on the loop's own processor cannot raise while it spins: then it yields at once.
    const auto awaitNextEvent = [this] {
        const auto found = [this] { return eventQueue.Ready() || stopRequested.load(std::memory_order_relaxed); };
        const int looks = eventQueue.ProducersOnlyShareConsumer() ? 0 : AwaitLooks;
        for (int look = 0; look < looks; ++look) {
            for (int i = 0; i < PausesPerLook; ++i) {
#if defined(__x86_64__)
                _mm_pause();
#endif
            }
            if (found()) return true;
        }
        syscall(SYS_sched_yield);
        return found();
    };
    // Given back to the bound a few dozen at a time, and before the loop sleeps or ends: each give
    // back takes the raisers' line, so a loop that keeps up in short runs must not do it per run.
    uint64_t unsaid = 0, unsaidBytes = 0;
    const auto giveBack = [&] {
        EventsTaken(unsaid, unsaidBytes);
        unsaid = unsaidBytes = 0;
    };
    EventQueue::Taken taken;
    bool caughtUp = false;  // the last look found work, which may go on
    uint64_t runs = 0;
    for (;;) {
        // A ticket given out is as good as ready: its raiser is filling the slot. Right after a run
        // the next slot alone tells: the ticket counter is the raisers' line, and a look at it
        // would take that line from them.
        if (eventQueue.Ready() || (!caughtUp && eventQueue.Given() != eventQueue.Next())) {
            // A run of events one after another.
            // For raisers that yield to the loop on its processor; a loop that moves seldom
            // needs no look per run, which may be a single event.
            if (runs++ % NoteProcessorEveryRuns == 0) {
                eventQueue.NoteConsumerProcessor(sched_getcpu());
                eventQueue.ForgetProducersSharing();
            }
            uint64_t run = 0;
            do {
                eventQueue.TakeInto(taken);
                const _EventParmsIn& event = taken.Event();
                eventQueue.PrefetchAhead(PrefetchDistance);
                // Also within a run: one through a slow plugin takes long.
                unsaidBytes += static_cast<uint64_t>(event.length);
                if (++unsaid == BacklogGiveBackEvents) giveBack();
                DispatchEvent(table, event);
            } while (++run < EventQueue::SegmentSlots && eventQueue.Ready());
            // A long run is what a raiser far ahead on a processor the loop moved to (a plugin may
            // move it inside a Write) brings: one look costs it nothing, and a stale processor
            // would let that raiser run its whole time slice ahead.
            if (run >= LongRun) eventQueue.NoteConsumerProcessor(sched_getcpu());
            if (LiveViewBuilt) statistics.Batch(run);
            caughtUp = true;
            continue;
        }
        if (stopRequested.load()) {
            giveBack();
            payloadReturn.Reclaim();
            // The queue is closed by now; empty means nothing can come any more.
            if (eventQueue.Given() == eventQueue.Next()) return;
            caughtUp = false;
            continue;
        }
        if (caughtUp && awaitNextEvent()) {
            caughtUp = false;
            continue;
        }
        caughtUp = false;
        giveBack();
        payloadReturn.Reclaim();
        dispatchWake.MarkAsleep();
        if (eventQueue.Given() == eventQueue.Next() && !stopRequested.load())
            dispatchWake.Sleep();
        else
            dispatchWake.Awake();
    }
}
