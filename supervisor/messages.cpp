// What the supervisor's packets mean, and what the channel tells the core.
#include "supervisor/messages.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/dvrcore.h"
#include "core/stop_signals.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "supervisor/split_fields.h"

namespace {

constexpr char BackgroundField[] = "Background:true";

}  // namespace

void SupervisorMessages::StoreIdentity(const uint8_t* payload, size_t count) {
    const std::vector<std::string> fields = SplitFields(payload, count, 0);
    std::lock_guard<std::mutex> lock(core.queueMutex);
    if (fields.size() >= 3) core.backgroundMode.store(fields[2] == BackgroundField);
    if (fields.size() >= 2) core.supervisorVersion = fields[1];
    core.supervisorFileName = fields[0];
    core.supervisorIdentified = true;
    core.queueCondition.notify_one();
}

void SupervisorMessages::ForwardToPlugin(const uint8_t* packet, const IpcPacketHeader& header) {
    const unsigned index = header.target >> 20;
    // Closing may reorder the list on the main thread meanwhile; only what is copied here is used.
    // The file name is not copied: it is needed only on failure, and a forward allocates nothing.
    PluginEntryFn ioctl = nullptr;
    uint64_t id = 0;
    bool found = false;
    core.VisitPlugins([&](const PLUGININFO& plugin) {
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
    core.VisitPlugins([&](const PLUGININFO& plugin) {
        if (filename.empty() && plugin.Id() == id && plugin.IOCTL == ioctl) filename = plugin.filename;
    });
    ReportFailedCall(LogDebug, filename, "ipc ioctl", status, out.error);
}

void SupervisorMessages::HandleIpcPacket(const uint8_t* packet) {
    IpcPacketHeader header;
    std::memcpy(&header, packet, sizeof header);
    core.NotePacket(TapType::PacketIn, 0, packet, header.length);
    if (header.type == IpcPacketStop) {
        core.RequestStop();
        return;
    }
    if (header.type == IpcPacketIdentity && header.length > IpcPacketHeaderSize) {
        StoreIdentity(packet + IpcPacketHeaderSize, header.length - IpcPacketHeaderSize);
        return;
    }
    ForwardToPlugin(packet, header);
}

void SupervisorMessages::IpcChannelLost() {
    // Before the stop: the stop sequence reads it once the dispatch loop has seen the stop.
    core.supervisorLost.store(true);
    core.RequestStop();
}

void SupervisorMessages::NotePacketOut(uint64_t sourceId, const void* packet, uint64_t length) {
    core.NotePacket(TapType::PacketOut, sourceId, packet, length);
}

void SupervisorMessages::NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason) {
    core.NoteRefusal(event, result, reason);
}
