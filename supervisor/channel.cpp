// The socket to the supervisor: adoption, framing, the send queue, loss.
#include <cstdlib>

#include "core/dvrcore.h"
#include "logging/log.h"

// Adopting the inherited socket is not built yet: a descriptor on the command line cannot be used.
bool dvrcore::OpenIpcChannel(int pipe) {
    (void)pipe;
    CoreLog(LogCritical, "failed to open ipc pipe");
    return false;
}

void dvrcore::StartIpcReceive() {}

void dvrcore::OnIpcReceive(const boost::system::error_code&, size_t) {}

void dvrcore::QueueIpcPacket(void* data, uint64_t) { std::free(data); }

void dvrcore::SendNextIpcPacket() {}

void dvrcore::OnIpcPacketSent(const boost::system::error_code&, size_t) {}

void dvrcore::ReleaseUnsentIpcPackets() {
    for (IpcOutPacket& packet : ipcSendQueue) std::free(packet.data);
    ipcSendQueue.clear();
}
