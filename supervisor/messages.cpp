// What the supervisor's packets mean, and the packets plugins raise for it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/owned.h"
#include "core/dvrcore.h"
#include "core/stop_signals.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/intake_rules.h"
#include "plugin_host/plugin_lookup.h"
#include "supervisor/split_fields.h"

namespace {

using MallocBuffer = MallocPtr<void>;

constexpr char BackgroundField[] = "Background:true";

void StoreIdentity(dvrcore& core, const uint8_t* payload, size_t count) {
    const std::vector<std::string> fields = SplitFields(payload, count, 0);
    std::lock_guard<std::mutex> lock(core.queueMutex);
    if (fields.size() >= 3) core.backgroundMode.store(fields[2] == BackgroundField);
    if (fields.size() >= 2) core.supervisorVersion = fields[1];
    core.supervisorFileName = fields[0];
    core.supervisorIdentified = true;
    core.queueCondition.notify_one();
}

void ForwardToPlugin(dvrcore& core, const uint8_t* packet, const IpcPacketHeader& header) {
    const unsigned index = header.target >> 20;
    // Closing may reorder the list on the main thread meanwhile; only what is copied here is used.
    // The file name is not copied: it is needed only on failure, and a forward allocates nothing.
    PluginEntryFn ioctl = nullptr;
    uint64_t id = 0;
    bool found = false;
    VisitPlugins(core, [&](const PLUGININFO& plugin) {
        if (found || plugin.Index() != index) return;
        found = true;
        ioctl = plugin.IOCTL;
        id = plugin.Id();
    });
    if (!ioctl) return;

    _IoctlParmsIn in = IoctlIn(IoctlIpcPacket, const_cast<uint8_t*>(packet), header.length);
    _IoctlParmsOut out = IoctlOut(IoctlIpcPacket);
    const uint64_t began = DeliveryTicks();
    int32_t status;
    {
        // The I/O thread takes the stop signals: a thread the plugin starts here must not.
        StopSignalsBlocked blocked;
        PluginCallScope call(PluginCall::Ioctl, index, IoctlIpcPacket);
        status = ioctl(&in, &out);
    }
    core.NoteDelivery(id, DeliveryCall::Ioctl, "ipc ioctl", DeliveryTicks() - began, status, out.error, nullptr);
    if (status == 0 && out.error == 0) return;

    // Records are removed only after the I/O thread has ended, so the plugin is still listed.
    std::string filename;
    VisitPlugins(core, [&](const PLUGININFO& plugin) {
        if (filename.empty() && plugin.Id() == id && plugin.IOCTL == ioctl) filename = plugin.filename;
    });
    ReportFailedCall(LogDebug, filename, "ipc ioctl", status, out.error);
}

}  // namespace

void dvrcore::HandleIpcPacket(const uint8_t* packet) {
    IpcPacketHeader header;
    std::memcpy(&header, packet, sizeof header);
    NotePacket(TapType::PacketIn, 0, packet, header.length);
    if (header.type == IpcPacketStop) {
        RequestStop();
        return;
    }
    if (header.type == IpcPacketIdentity && header.length > IpcPacketHeaderSize) {
        StoreIdentity(*this, packet + IpcPacketHeaderSize, header.length - IpcPacketHeaderSize);
        return;
    }
    ForwardToPlugin(*this, packet, header);
}

void dvrcore::SendToSupervisor(const _EventParmsIn& event, _EventParmsOut* out) {
    // From here on the buffer is ours, whatever the outcome.
    MallocBuffer data(event.data);
    if (!IpcChannelOpen() || ipcSendBroken.load() || SupervisorPacketVerdict(event).Refused()) {
        out->result = EventRefused;
        NoteRefusal(event, EventRefused, IpcChannelOpen() ? "bad packet" : "no supervisor");
        return;
    }
    // An empty message would read as the core closing its end: nothing to write.
    if (event.length == 0) {
        out->result = EventAccepted;
        return;
    }
    const uint64_t length = static_cast<uint64_t>(event.length);
    switch (ipcSendBudget.Take(length)) {
        case IpcSendBudget::Outcome::RefusedFirst:
            CoreLog(LogWarning, "ipc send queue full (%lu packets, %lu bytes), packets for the supervisor are refused",
                    static_cast<unsigned long>(ipcSendBudget.Packets()),
                    static_cast<unsigned long>(ipcSendBudget.Bytes()));
            [[fallthrough]];
        case IpcSendBudget::Outcome::Refused:
            out->result = EventNoMemory;
            NoteRefusal(event, EventNoMemory, "supervisor queue full");
            return;
        case IpcSendBudget::Outcome::TakenAfterRefusals:
            CoreLog(LogInfo, "ipc send queue accepts packets again, %lu were refused",
                    static_cast<unsigned long>(ipcSendBudget.TakeRefusedCount()));
            break;
        case IpcSendBudget::Outcome::Taken:
            break;
    }
    // After the take: either the stop's drain counts this packet, or it is refused here.
    if (ipcSendClosed.load()) {
        ipcSendBudget.Give(length);
        ipcRefusedAfterDrain.fetch_add(1, std::memory_order_relaxed);
        out->result = EventRefused;
        NoteRefusal(event, EventRefused, "stop");
        return;
    }
    out->result = EventAccepted;
    NotePacket(TapType::PacketOut, event.sourceId, data.get(), length);
    bool post;
    try {
        post = ipcSendIntake.Put(IpcOutPacket{data.get(), length});
    } catch (const std::bad_alloc&) {
        // The raiser was answered already: the packet is dropped alone.
        DropIpcPacketForMemory(IpcOutPacket{data.release(), length});
        return;
    }
    data.release();
    // One task takes whatever waits by the time it runs; should the I/O service be stopped first,
    // the stop frees what is left.
    if (post) boost::asio::post(ioService, [this] { TakeIpcSendIntake(); });
}
