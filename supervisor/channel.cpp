// The socket to the supervisor: adoption, framing, the send queue, loss.
#include "supervisor/channel.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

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
    // Readiness first, so that each message can be received into room for the whole of it.
    ipcSocket.async_wait(boost::asio::socket_base::wait_read,
                         [this](const boost::system::error_code& error) { OnIpcReadable(error); });
}

size_t dvrcore::ReceiveIpcMessage(boost::system::error_code& error) {
    const int fd = ipcSocket.native_handle();
    ssize_t size;
    do {
        // The length of the next message, without taking it.
        size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) {
        if (size < 0) error.assign(errno, boost::system::system_category());
        return 0;
    }
    uint8_t* room;
    try {
        room = ipcRecv.Room(static_cast<uint64_t>(size));
    } catch (const std::bad_alloc&) {
        // Taking the message with no room drops it whole; what is held stays as it was.
        ::recv(fd, nullptr, 0, MSG_DONTWAIT);
        CoreLog(LogWarning, "ipc message of %ld bytes dropped: no memory to receive it", static_cast<long>(size));
        error = boost::asio::error::no_memory;
        return 0;
    }
    ssize_t got;
    do {
        got = ::recv(fd, room, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error.assign(errno, boost::system::system_category());
        return 0;
    }
    return static_cast<size_t>(got);
}

void dvrcore::OnIpcReadable(const boost::system::error_code& waitError) {
    // At the stop the plugins are closed: nothing more is handed to them.
    if (ipcDraining) return;
    if (waitError) {
        OnIpcReceive(waitError, 0);
        return;
    }
    // A few messages per wake-up, so a busy supervisor does not hold up sending and the timers.
    for (int message = 0; message < 16; ++message) {
        boost::system::error_code error;
        const size_t bytes = ReceiveIpcMessage(error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) break;
        if (!OnIpcReceive(error, bytes)) return;
    }
    StartIpcReceive();
}

bool dvrcore::OnIpcReceive(const boost::system::error_code& error, size_t bytes) {
    // A supervisor that closes its end before reading all the core sent makes the next receive
    // report a reset once, ahead of the packets it sent before closing: those are still read.
    if (error == boost::asio::error::connection_reset && !ipcResetSeen) {
        ipcResetSeen = true;
        return true;
    }
    if (error == boost::asio::error::no_memory) return true;  // that one message was dropped
    if (error || bytes == 0) {
        // A sequenced-packet socket reports the peer's close as a zero-byte receive.
        CoreLog(LogCritical, "corvantd ipc pipe disconnected");
        CoreLog(LogCritical, "sleeping for one minute to allow active watchdogs to expire...");
        supervisorLost.store(true);
        RequestStop();
        ipcOpen.store(false, std::memory_order_release);
        boost::system::error_code ignored;
        ipcSocket.close(ignored);  // the descriptor is given up even if closing reports an error
        return false;
    }
    ipcRecv.Received(
        bytes, [this](const uint8_t* packet) { HandleIpcPacket(packet); },
        [] { CoreLog(LogWarning, "bad ipc packet length"); });
    return true;
}

void dvrcore::QueueIpcPacket(void* data, uint64_t length) {
    // An empty message would read as the core closing its end; a broken or closed connection
    // takes nothing more.
    if (length == 0 || ipcSendBroken.load() || !ipcSocket.is_open()) {
        ReleaseIpcPacket(IpcOutPacket{data, length});
        return;
    }
    try {
        ipcSendQueue.push_back(IpcOutPacket{data, length});
    } catch (const std::bad_alloc&) {
        // The raiser was answered already: the packet is dropped alone, and sending goes on.
        DropIpcPacketForMemory(IpcOutPacket{data, length});
        return;
    }
    if (ipcSendQueue.size() == 1) SendNextIpcPacket();
}

void dvrcore::SendNextIpcPacket() {
    while (!ipcSendQueue.empty() && ipcSocket.is_open()) {
        try {
            IpcHeadWrite{this, 0}.SendRest();
            return;
        } catch (const std::bad_alloc&) {
            // A head that no send can be started for would hold up every packet behind it.
            const IpcOutPacket head = ipcSendQueue.front();
            ipcSendQueue.pop_front();
            DropIpcPacketForMemory(head);
        }
    }
}

void dvrcore::DropIpcPacketForMemory(const IpcOutPacket& packet) {
    ReleaseIpcPacket(packet);
    CoreLog(LogWarning, "ipc packet of %lu bytes dropped: out of memory", static_cast<unsigned long>(packet.length));
}

namespace {

// Errors after which nothing more can reach the supervisor; any other costs one packet.
bool ConnectionBroken(const boost::system::error_code& error) {
    namespace e = boost::asio::error;
    return error == e::broken_pipe || error == e::connection_reset || error == e::not_connected ||
           error == e::shut_down || error == e::bad_descriptor || error == e::operation_aborted;
}

}  // namespace

void dvrcore::OnIpcPacketSent(const boost::system::error_code& error, size_t) {
    const IpcOutPacket head = ipcSendQueue.front();
    ipcSendQueue.pop_front();
    ReleaseIpcPacket(head);
    if (error && ConnectionBroken(error)) {
        ipcSendBroken.store(true);
        ReleaseUnsentIpcPackets();
    } else {
        if (error)
            CoreLog(LogWarning, "ipc packet of %lu bytes dropped: %s", static_cast<unsigned long>(head.length),
                    error.message().c_str());
        SendNextIpcPacket();
    }
    if (!ipcDraining) return;
    // Once full, the socket takes a packet only after the supervisor has read.
    if (!error) ipcDrainProgress = std::chrono::steady_clock::now();
    if (IpcDrainDone()) ioService.stop();
}

void dvrcore::ReleaseIpcPacket(const IpcOutPacket& packet) {
    std::free(packet.data);
    if (packet.length != 0) ipcSendBudget.Give(packet.length);
}

void dvrcore::ReleaseUnsentIpcPackets() {
    for (IpcOutPacket& packet : ipcSendQueue) ReleaseIpcPacket(packet);
    ipcSendQueue.clear();
}

void dvrcore::FinishIoThread() {
    // A packet handed over from here on is refused; one taken before is counted by the send
    // bound until it is freed, so the drain sees it however late its task was posted.
    ipcSendClosed.store(true);
    // Behind everything handed to the I/O thread so far: queued packets, posted updates.
    boost::asio::post(ioService, [this] { DrainIpcSendQueue(); });
}

bool dvrcore::IpcDrainDone() const {
    return ipcSendBudget.Packets() == 0 || !ipcSocket.is_open() || ipcSendBroken.load();
}

// Bytes written to the socket that the supervisor has not read yet; -1 when unknown.
int64_t dvrcore::IpcUnreadBytes() {
    int unread = 0;
    if (!ipcSocket.is_open() || ioctl(ipcSocket.native_handle(), SIOCOUTQ, &unread) != 0) return -1;
    return unread;
}

void dvrcore::DrainIpcSendQueue() {
    ipcDraining = true;
    if (IpcDrainDone()) {
        ioService.stop();
        return;
    }
    ipcDrainStart = ipcDrainProgress = std::chrono::steady_clock::now();
    ipcDrainUnread = IpcUnreadBytes();
    ArmIpcDrainTimer();
}

// The supervisor reads when what waits in the socket shrinks or the socket takes more; the limit
// counts from the last time it did, so a reader slowed by a loaded machine loses nothing, one that
// stops reading holds the stop that long, and none holds it beyond the cap.
void dvrcore::ArmIpcDrainTimer() {
    ipcDrainTimer.expires_after(std::chrono::milliseconds(IpcDrainLookMs));
    ipcDrainTimer.async_wait([this](const boost::system::error_code& error) {
        if (error) return;
        if (IpcDrainDone()) {
            ioService.stop();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const int64_t unread = IpcUnreadBytes();
        if (unread >= 0 && (ipcDrainUnread < 0 || unread < ipcDrainUnread)) ipcDrainProgress = now;
        ipcDrainUnread = unread;
        const unsigned long unsent = static_cast<unsigned long>(ipcSendBudget.Packets());
        if (now - ipcDrainStart >= std::chrono::seconds(IpcDrainCapSeconds)) {
            CoreLog(LogWarning, "supervisor did not read %lu packets within the stop's cap of %d s, released unsent",
                    unsent, IpcDrainCapSeconds);
            ioService.stop();
            return;
        }
        if (now - ipcDrainProgress >= std::chrono::seconds(IpcDrainLimitSeconds)) {
            CoreLog(LogWarning, "supervisor did not read %lu packets within %d s, released unsent", unsent,
                    IpcDrainLimitSeconds);
            ioService.stop();
            return;
        }
        ArmIpcDrainTimer();
    });
}
