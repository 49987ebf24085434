// The socket to the supervisor: adoption, framing, the send queue, loss.
#include "supervisor/channel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// Writes the head of the send queue in sends of at most 65536 bytes, so a packet that fits leaves
// as one message; completes through OnIpcPacketSent.
struct IpcHeadWrite {
    dvrcore* core;
    uint64_t written;

    void SendRest() {
        const IpcOutPacket& head = core->ipcSendQueue.front();
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(head.length - written, IpcPacketMaxSize));
        core->ipcSocket.async_send(boost::asio::buffer(static_cast<const uint8_t*>(head.data) + written, chunk),
                                   MSG_NOSIGNAL, std::move(*this));
    }

    void operator()(const boost::system::error_code& error, size_t bytes) {
        written += bytes;
        if (!error && bytes != 0 && written < core->ipcSendQueue.front().length) {
            SendRest();
            return;
        }
        core->OnIpcPacketSent(error, static_cast<size_t>(written));
    }
};

}  // namespace

bool dvrcore::OpenIpcChannel(int pipe) {
    boost::system::error_code error;
    ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pipe, error);
    if (error) {
        CoreLog(LogCritical, "failed to open ipc pipe");
        return false;
    }
    // The supervisor learns of the core's end when the socket closes; a copy inherited by some
    // program a plugin starts would keep it open and hide that end.
    fcntl(pipe, F_SETFD, fcntl(pipe, F_GETFD) | FD_CLOEXEC);
    ipcOpen.store(true, std::memory_order_release);
    return true;
}

void dvrcore::StartIpcReceive() {
    ipcRecvFlags = 0;
    // Cutting always leaves less than a whole buffer held, so the receive never asks for 0 bytes,
    // which would be indistinguishable from the supervisor closing its end.
    ipcSocket.async_receive(
        boost::asio::buffer(ipcRecvBuffer.data() + ipcRecvHeld, ipcRecvBuffer.size() - ipcRecvHeld), ipcRecvFlags,
        [this](const boost::system::error_code& error, size_t bytes) { OnIpcReceive(error, bytes); });
}

void dvrcore::OnIpcReceive(const boost::system::error_code& error, size_t bytes) {
    if (error || bytes == 0) {
        // A sequenced-packet socket reports the peer's close as a zero-byte receive.
        CoreLog(LogCritical, "corvantd ipc pipe disconnected");
        CoreLog(LogCritical, "sleeping for one minute to allow active watchdogs to expire...");
        supervisorLost.store(true);
        RequestStop();
        ipcOpen.store(false, std::memory_order_release);
        boost::system::error_code ignored;
        ipcSocket.close(ignored);  // the descriptor is given up even if closing reports an error
        return;
    }

    const uint64_t messageStart = ipcRecvHeld;
    ipcRecvHeld += bytes;
    const bool reported = CutIpcPackets(
        ipcRecvBuffer.data(), ipcRecvHeld, messageStart, [this](const uint8_t* packet) { HandleIpcPacket(packet); },
        [] { CoreLog(LogWarning, "bad ipc packet length"); });
    if (ipcRecvFlags & MSG_TRUNC) {
        // The message was longer than the free space and the kernel discarded its tail: what is
        // still held belongs to a packet that can never be completed.
        if (!reported) CoreLog(LogWarning, "bad ipc packet length");
        ipcRecvHeld = 0;
    }
    StartIpcReceive();
}

void dvrcore::QueueIpcPacket(void* data, uint64_t length) {
    // An empty message would read as the core closing its end.
    if (length == 0) {
        std::free(data);
        return;
    }
    ipcSendQueue.push_back(IpcOutPacket{data, length});
    if (ipcSendQueue.size() == 1) SendNextIpcPacket();
}

void dvrcore::SendNextIpcPacket() {
    if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
    IpcHeadWrite{this, 0}.SendRest();
}

void dvrcore::OnIpcPacketSent(const boost::system::error_code& error, size_t) {
    std::free(ipcSendQueue.front().data);
    ipcSendQueue.pop_front();
    if (!error) SendNextIpcPacket();
}

void dvrcore::ReleaseUnsentIpcPackets() {
    for (IpcOutPacket& packet : ipcSendQueue) std::free(packet.data);
    ipcSendQueue.clear();
}
