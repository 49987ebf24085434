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
#include <cstring>
#include <new>
#include <vector>

#include "core/stop_signals.h"
#include "logging/log.h"
#include "plugin_host/intake_rules.h"

namespace {

constexpr size_t IpcReceiveBatch = 16;
constexpr int IpcSendBufferBytes = 4 << 20;

// Slot bytes for messages like one of size bytes: a power of two, so sizes that vary a little keep
// their batches.
uint64_t SlotFor(uint64_t size) {
    uint64_t slot = 256;
    while (slot < size && slot < IpcPacketMaxSize) slot *= 2;
    return slot;
}

// 0: peeks begin at the first message not yet peeked; -1: at the first message.
void SetPeekOffset(int fd, int offset) { setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset); }

}  // namespace

SupervisorChannel::SupervisorChannel(boost::asio::io_context& service, SupervisorPeer& core)
    : ioService(service), peer(core), ipcSocket(service), ipcDrainTimer(service) {}

// Peeks at up to 16 messages, each into its slot behind the bytes held, takes those that came
// whole, and hands on the packets they complete, all from where they were peeked. Returns how many
// were taken; none and no error: the next message is taken alone (too long for its slot, or no
// room for two slots). The supervisor's close comes as end of file after the packets before it.
// drained: every message there was is taken, so the socket need not be asked again before it is
// readable.
size_t SupervisorChannel::ReceiveIpcBatch(boost::system::error_code& error, bool& drained) {
    drained = false;
    IpcReceiveArea& area = ipcRecv;
    const uint64_t slot = area.batchSlot;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(IpcReceiveBatch, area.BatchFree() / slot));
    if (count < 2) return 0;
    const int fd = ipcSocket.native_handle();
    iovec pieces[IpcReceiveBatch];
    mmsghdr messages[IpcReceiveBatch];
    std::memset(messages, 0, sizeof messages);
    for (size_t i = 0; i < count; ++i) {
        pieces[i].iov_base = area.Slot(i, slot);
        pieces[i].iov_len = static_cast<size_t>(slot);
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int peeked;
    do {
        // With the peek offset on, each message peeked moves it on to the next; MSG_TRUNC gives
        // the whole length of one that does not fit.
        peeked = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, nullptr);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0) {
        error.assign(errno, boost::system::system_category());
        return 0;
    }
    uint64_t lengths[IpcReceiveBatch];
    uint64_t longest = 0;
    size_t whole = 0;
    // A message of no bytes is the supervisor's close (so is none at all after its end). Once
    // peeked, the kernel skips such a message in later peeks but not in a take, so it must end
    // the batch here rather than be left for the next one.
    bool closed = false;
    // What follows a message that did not fit its slot is the rest of that message.
    for (int i = 0; i < peeked && whole == static_cast<size_t>(i); ++i) {
        longest = std::max<uint64_t>(longest, messages[i].msg_len);
        if (messages[i].msg_len == 0) {
            closed = true;
            break;
        }
        if (messages[i].msg_len <= slot && !(messages[i].msg_hdr.msg_flags & MSG_TRUNC))
            lengths[whole++] = messages[i].msg_len;
    }
    area.batchSlot = SlotFor(longest);

    // Taking a message moves the peek offset back by its length; what was peeked beyond the
    // messages taken is peeked again next time.
    mmsghdr taking[IpcReceiveBatch];
    std::memset(taking, 0, sizeof taking);
    size_t taken = 0;
    while (taken < whole) {
        // MSG_TRUNC: each taken message's whole length, to be checked against what was peeked.
        const int got =
            ::recvmmsg(fd, taking + taken, static_cast<unsigned>(whole - taken), MSG_TRUNC | MSG_DONTWAIT, nullptr);
        if (got > 0) {
            const size_t end = taken + static_cast<size_t>(got);
            for (; taken < end && taking[taken].msg_len == lengths[taken]; ++taken) {
            }
            // Only a message of no bytes, which the peek skipped, can differ: the close.
            if (taken < end) {
                closed = true;
                break;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A supervisor that closed with data unread: the reset is reported once, ahead of what it
        // sent before closing.
        if (got < 0 && errno == ECONNRESET && !ipcResetSeen) {
            ipcResetSeen = true;
            continue;
        }
        if (got < 0)
            error.assign(errno, boost::system::system_category());
        else
            error = boost::asio::error::eof;
        break;
    }
    if (taken != static_cast<size_t>(peeked)) {
        SetPeekOffset(fd, 0);
        // Only a message of no bytes left behind is hidden from later peeks.
        for (int i = static_cast<int>(taken); i < peeked; ++i)
            if (messages[i].msg_len == 0) area.peekedPast = true;
    }
    if (closed && !error) error = boost::asio::error::eof;
    // Fewer than asked for: the queue ran dry (or a later error is kept for the next call, which
    // readiness reports).
    drained = !error && taken == static_cast<size_t>(peeked) && taken < count;
    for (size_t i = 0; i < taken; ++i) TakeKnownQueued(lengths[i]);
    area.ReceivedBatch(
        lengths, taken, slot, [this](const uint8_t* packet) { peer.HandleIpcPacket(packet); },
        [] { CoreLog(LogWarning, "bad ipc packet length"); });
    return taken;
}

bool SupervisorChannel::OpenIpcChannel(int pipe) {
    boost::system::error_code error;
    ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pipe, error);
    if (error) {
        CoreLog(LogCritical, "failed to open ipc pipe");
        return false;
    }
    // The supervisor learns of the core's end when the socket closes; a copy inherited by some
    // program a plugin starts would keep it open and hide that end.
    fcntl(pipe, F_SETFD, fcntl(pipe, F_GETFD) | FD_CLOEXEC);
    // Batches of messages are peeked at before they are taken, which needs the peek offset.
    const int zero = 0;
    if (setsockopt(pipe, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0) ipcRecv.batchSlot = SlotFor(0);
    // Room for a burst the supervisor has yet to read, so that the writes keep up with its reading
    // rather than wait for it every few large messages. The kernel caps the request at its own
    // limit; a larger buffer the supervisor gave this end is kept.
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    if (getsockopt(pipe, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) == 0 && sendBuffer < IpcSendBufferBytes) {
        const int request = IpcSendBufferBytes / 2;  // the kernel doubles what it is asked for
        setsockopt(pipe, SOL_SOCKET, SO_SNDBUF, &request, sizeof request);
    }
    ipcOpen.store(true, std::memory_order_release);
    return true;
}

void SupervisorChannel::StartIpcReceive() {
    // Readiness first, so that each message can be received into room for the whole of it.
    ipcSocket.async_wait(boost::asio::socket_base::wait_read,
                         [this](const boost::system::error_code& error) { OnIpcReadable(error); });
}

void SupervisorChannel::TakeKnownQueued(uint64_t bytes) {
    if (ipcQueuedKnown == 0) return;
    ipcQueuedKnown -= std::min(ipcQueuedKnown, bytes);
    if (ipcQueuedKnown == 0) ipcQueuedTaken = true;
}

size_t SupervisorChannel::ReceiveIpcMessage(boost::system::error_code& error) {
    const int fd = ipcSocket.native_handle();
    // One question for all that is queued rather than one peek per message. Messages only join
    // the queue behind those counted, and none leaves it but through this thread.
    if (ipcQueuedKnown == 0 && !ipcQueuedTaken) {
        int queued = 0;
        if (ioctl(fd, SIOCINQ, &queued) == 0 && queued > 0) ipcQueuedKnown = static_cast<uint64_t>(queued);
    }
    ipcQueuedTaken = false;
    // A message of no bytes among those counted is the supervisor's close, as below.
    if (ipcQueuedKnown != 0 && ipcQueuedKnown <= ipcRecv.Free())
        return TakeIpcMessage(ipcRecv.Room(ipcQueuedKnown), ipcQueuedKnown, error);
    // With the peek offset on, a message of no bytes that a batch peeked at is skipped by every
    // later peek, though a take would still meet it.
    const bool offset = ipcRecv.peekedPast;
    if (offset) SetPeekOffset(fd, -1);
    ssize_t size;
    do {
        // The length of the next message, without taking it.
        size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    const int peekError = errno;
    if (offset) {
        SetPeekOffset(fd, 0);
        // Nothing at all waits: nothing is hidden either.
        if (size < 0 && (peekError == EAGAIN || peekError == EWOULDBLOCK)) ipcRecv.peekedPast = false;
    }
    errno = peekError;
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
        TakeKnownQueued(static_cast<uint64_t>(size));
        CoreLog(LogWarning, "ipc message of %ld bytes dropped: no memory to receive it", static_cast<long>(size));
        error = boost::asio::error::no_memory;
        return 0;
    }
    return TakeIpcMessage(room, static_cast<uint64_t>(size), error);
}

size_t SupervisorChannel::TakeIpcMessage(uint8_t* room, uint64_t size, boost::system::error_code& error) {
    ssize_t got;
    do {
        got = ::recv(ipcSocket.native_handle(), room, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error.assign(errno, boost::system::system_category());
        return 0;
    }
    TakeKnownQueued(static_cast<uint64_t>(got));
    return static_cast<size_t>(got);
}

void SupervisorChannel::OnIpcReadable(const boost::system::error_code& waitError) {
    // At the stop the plugins are closed: nothing more is handed to them.
    if (ipcDraining) return;
    if (waitError) {
        OnIpcReceive(waitError, 0);
        return;
    }
    // One mask change for the wake-up rather than two per packet forwarded; a stop signal is
    // taken once the batch is handled.
    StopSignalsBlocked blocked;
    ipcQueuedTaken = false;
    // A few messages per wake-up, so a busy supervisor does not hold up sending and the timers.
    for (int round = 0; round < 16; ++round) {
        boost::system::error_code error;
        bool drained = false;
        if (ipcRecv.batchSlot != 0 && ReceiveIpcBatch(error, drained) != 0 && !error) {
            if (drained) break;
            continue;
        }
        // A batch finds nothing, yet a message of no bytes that it peeked at may be left, which
        // batches no longer see; the single receive does.
        if (ipcRecv.peekedPast &&
            (error == boost::asio::error::would_block || error == boost::asio::error::try_again)) {
            error.clear();
        }
        size_t bytes = 0;
        if (!error) {
            bytes = ReceiveIpcMessage(error);
            if (!error && ipcRecv.batchSlot != 0) ipcRecv.batchSlot = SlotFor(bytes);
        }
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) break;
        if (!OnIpcReceive(error, bytes)) return;
    }
    StartIpcReceive();
}

bool SupervisorChannel::OnIpcReceive(const boost::system::error_code& error, size_t bytes) {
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
        peer.IpcChannelLost();
        ipcOpen.store(false, std::memory_order_release);
        boost::system::error_code ignored;
        ipcSocket.close(ignored);  // the descriptor is given up even if closing reports an error
        return false;
    }
    ipcRecv.Received(
        bytes, [this](const uint8_t* packet) { peer.HandleIpcPacket(packet); },
        [] { CoreLog(LogWarning, "bad ipc packet length"); });
    return true;
}

void SupervisorChannel::SendToSupervisor(const _EventParmsIn& event, _EventParmsOut* out) {
    // From here on the buffer is ours, whatever the outcome.
    MallocPtr<void> data(event.data);
    if (!IpcChannelOpen() || ipcSendBroken.load() || SupervisorPacketVerdict(event).Refused()) {
        out->result = EventRefused;
        peer.NoteRefusal(event, EventRefused, IpcChannelOpen() ? "bad packet" : "no supervisor");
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
            peer.NoteRefusal(event, EventNoMemory, "supervisor queue full");
            return;
        case IpcSendBudget::Outcome::TakenAfterRefusals:
            CoreLog(LogInfo, "ipc send queue accepts packets again, %lu were refused",
                    static_cast<unsigned long>(ipcSendBudget.TakeRefusedCount()));
            break;
        case IpcSendBudget::Outcome::Taken:
            break;
    }
    // Owns the buffer and the share just taken: every way out below gives both back.
    IpcOutPacket packet(std::move(data), length, ipcSendBudget);
    // After the take: either the stop's drain counts this packet, or it is refused here.
    if (ipcSendClosed.load()) {
        ipcRefusedAfterDrain.fetch_add(1, std::memory_order_relaxed);
        out->result = EventRefused;
        peer.NoteRefusal(event, EventRefused, "stop");
        return;
    }
    out->result = EventAccepted;
    peer.NotePacketOut(event.sourceId, packet.data(), length);
    bool post;
    try {
        post = ipcSendIntake.Put(std::move(packet));
    } catch (const std::bad_alloc&) {
        // The raiser was answered already: the packet is dropped alone.
        DropIpcPacketForMemory(std::move(packet));
        return;
    }
    // One task takes whatever waits by the time it runs; should the I/O service be stopped first,
    // the stop frees what is left.
    if (!post) return;
    try {
        boost::asio::post(ioService, [this] { TakeIpcSendIntake(); });
    } catch (const std::bad_alloc&) {
        // No task would ever take what waits: this packet and any handed over behind it. Dropped,
        // so that nothing waits for the stop and the next hand-over posts again.
        out->result = EventNoMemory;
        std::vector<IpcOutPacket> waiting;
        ipcSendIntake.TakeAll(waiting);
        for (IpcOutPacket& stranded : waiting) DropIpcPacketForMemory(std::move(stranded));
    }
}

void SupervisorChannel::TakeIpcSendIntake() {
    ipcSendIntake.TakeAll(ipcSendTaken);
    for (IpcOutPacket& packet : ipcSendTaken) QueueIpcPacket(std::move(packet));
    ipcSendTaken.clear();
    // Written once the whole batch is queued, so that it leaves in as few calls as the socket takes.
    SendNextIpcPacket();
}

void SupervisorChannel::QueueIpcPacket(IpcOutPacket&& packet) {
    // An empty message would read as the core closing its end; a broken or closed connection
    // takes nothing more.
    if (packet.length() == 0 || ipcSendBroken.load() || !ipcSocket.is_open()) return;
    try {
        ipcSendQueue.push_back(std::move(packet));
    } catch (const std::bad_alloc&) {
        // The raiser was answered already: the packet is dropped alone, and sending goes on.
        DropIpcPacketForMemory(std::move(packet));
    }
}

// Writes from the head of the queue as many messages as the socket takes, several to a system
// call, each of at most 65536 bytes, so a packet that fits leaves as one message. When the socket
// is full it waits for room, and goes on where it stopped.
void SupervisorChannel::SendNextIpcPacket() {
    constexpr size_t Batch = 64;
    // A supervisor that reads as fast as this writes should not hold up the timers and receives.
    for (int call = 0; call < 16; ++call) {
        if (ipcWaitingToSend || ipcSendQueue.empty() || !ipcSocket.is_open()) return;
        iovec pieces[Batch];
        mmsghdr messages[Batch];
        size_t count = 0;
        uint64_t headWritten = ipcHeadWritten;
        for (auto packet = ipcSendQueue.begin(); packet != ipcSendQueue.end() && count < Batch; ++packet) {
            for (uint64_t at = headWritten; at < packet->length() && count < Batch; at += IpcPacketMaxSize) {
                pieces[count].iov_base = static_cast<uint8_t*>(packet->data()) + at;
                pieces[count].iov_len =
                    static_cast<size_t>(std::min<uint64_t>(packet->length() - at, IpcPacketMaxSize));
                std::memset(&messages[count], 0, sizeof messages[count]);
                messages[count].msg_hdr.msg_iov = &pieces[count];
                messages[count].msg_hdr.msg_iovlen = 1;
                ++count;
            }
            headWritten = 0;
        }
        const int sent =
            ::sendmmsg(ipcSocket.native_handle(), messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ipcWaitingToSend = true;
                ipcSocket.async_wait(boost::asio::socket_base::wait_write,
                                     [this](const boost::system::error_code& error) {
                                         ipcWaitingToSend = false;
                                         if (error) {
                                             if (!ipcSendQueue.empty()) OnIpcPacketSent(error, 0);
                                             return;
                                         }
                                         SendNextIpcPacket();
                                     });
                return;
            }
            // The head alone is lost to an error the connection survives.
            OnIpcPacketSent(boost::system::error_code(errno, boost::system::system_category()), 0);
            continue;
        }
        for (int message = 0; message < sent; ++message) {
            ipcHeadWritten += pieces[message].iov_len;
            if (ipcHeadWritten < ipcSendQueue.front().length()) continue;
            OnIpcPacketSent(boost::system::error_code(), static_cast<size_t>(ipcHeadWritten));
            if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
        }
    }
    if (!ipcSendQueue.empty() && !ipcWaitingToSend) boost::asio::post(ioService, [this] { SendNextIpcPacket(); });
}

void SupervisorChannel::DropIpcPacketForMemory(IpcOutPacket packet) {
    const uint64_t length = packet.length();
    packet = IpcOutPacket();  // freed before the line, which may need memory
    CoreLog(LogWarning, "ipc packet of %lu bytes dropped: out of memory", static_cast<unsigned long>(length));
}

namespace {

// Errors after which nothing more can reach the supervisor; any other costs one packet.
bool ConnectionBroken(const boost::system::error_code& error) {
    namespace e = boost::asio::error;
    return error == e::broken_pipe || error == e::connection_reset || error == e::not_connected ||
           error == e::shut_down || error == e::bad_descriptor || error == e::operation_aborted;
}

}  // namespace

void SupervisorChannel::OnIpcPacketSent(const boost::system::error_code& error, size_t) {
    const uint64_t length = ipcSendQueue.front().length();
    ipcSendQueue.pop_front();
    ipcHeadWritten = 0;
    if (error && ConnectionBroken(error)) {
        ipcSendBroken.store(true);
        ReleaseUnsentIpcPackets();
    } else if (error) {
        CoreLog(LogWarning, "ipc packet of %lu bytes dropped: %s", static_cast<unsigned long>(length),
                error.message().c_str());
    }
    if (!ipcDraining) return;
    // Once full, the socket takes a packet only after the supervisor has read.
    if (!error) ipcDrainProgress = std::chrono::steady_clock::now();
    if (IpcDrainDone()) ioService.stop();
}

void SupervisorChannel::ReleaseUnsentIpcPackets() {
    ipcSendIntake.Release();
    ipcSendQueue.clear();
}

void SupervisorChannel::FinishIoThread() {
    // A packet handed over from here on is refused; one taken before is counted by the send
    // bound until it is freed, so the drain sees it however late its task was posted.
    ipcSendClosed.store(true);
    // Behind everything handed to the I/O thread so far: queued packets, posted updates.
    boost::asio::post(ioService, [this] { DrainIpcSendQueue(); });
}

bool SupervisorChannel::IpcDrainDone() const {
    return ipcSendBudget.Packets() == 0 || !ipcSocket.is_open() || ipcSendBroken.load();
}

// Bytes written to the socket that the supervisor has not read yet; -1 when unknown.
int64_t SupervisorChannel::IpcUnreadBytes() {
    int unread = 0;
    if (!ipcSocket.is_open() || ioctl(ipcSocket.native_handle(), SIOCOUTQ, &unread) != 0) return -1;
    return unread;
}

void SupervisorChannel::DrainIpcSendQueue() {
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
void SupervisorChannel::ArmIpcDrainTimer() {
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
