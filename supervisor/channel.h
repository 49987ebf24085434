// The supervisor link: SupervisorChannel, the one object that owns the socket to the supervisor and
// everything on it, and SupervisorPeer, what it needs of the core.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "supervisor/framing.h"

// How long the stop waits for a supervisor that reads nothing of what is still queued for it.
constexpr int IpcDrainLimitSeconds = 5;
// However steadily the supervisor reads, the stop waits for it no longer than this.
constexpr int IpcDrainCapSeconds = 60;
// How often the stop's drain looks at what the supervisor has read.
constexpr int IpcDrainLookMs = 100;

// What the channel needs of the core it links to the supervisor.
class SupervisorPeer {
public:
    // I/O thread: one whole packet, header first, in memory the channel reuses once this returns.
    virtual void HandleIpcPacket(const uint8_t* packet) = 0;
    // I/O thread, once: the supervisor closed its end or the connection failed; the socket is
    // closed right after.
    virtual void IpcChannelLost() = 0;
    // Any thread: what the live view hears of a packet taken for the supervisor, and of one refused.
    virtual void NotePacketOut(uint64_t sourceId, const void* packet, uint64_t length) = 0;
    virtual void NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason) = 0;

protected:
    ~SupervisorPeer() = default;
};

// The socket to the supervisor: adoption, receiving and framing, the send queue and its bound, the
// drain at the stop, loss. Its work runs on the I/O thread, the one that runs ioService; each call
// below says which other thread may make it.
class SupervisorChannel {
public:
    // Neither is owned; both outlive the channel.
    SupervisorChannel(boost::asio::io_context& service, SupervisorPeer& core);
    SupervisorChannel(const SupervisorChannel&) = delete;
    SupervisorChannel& operator=(const SupervisorChannel&) = delete;

    // Main thread, before the I/O thread starts: adopts the connected socket pipe; false, with one
    // level-100 line, if it cannot.
    bool OpenIpcChannel(int pipe);
    // Main thread, once, before the I/O thread starts; the I/O thread renews it from then on.
    void StartIpcReceive();

    // Any thread.
    bool IpcChannelOpen() const { return ipcOpen.load(std::memory_order_acquire); }
    // Any thread: an outgoing KindToSupervisor event; the buffer belongs to the channel from here on.
    void SendToSupervisor(const _EventParmsIn& event, _EventParmsOut* out);
    // Any thread, read-only: what plugins handed over and the channel has not yet freed.
    const IpcSendBudget& SendBudget() const { return ipcSendBudget; }
    // Any thread: packets refused because they came after the plugins were closed.
    uint64_t RefusedAfterDrain() const { return ipcRefusedAfterDrain.load(std::memory_order_relaxed); }

    // Main thread, at the stop: the I/O thread ends once what it was handed is done and the
    // queued packets are written (or the supervisor has not read them in time).
    void FinishIoThread();
    // Main thread, once the I/O thread has ended or when it never ran: frees what was not written.
    // (The I/O thread calls it too, when the connection breaks.)
    void ReleaseUnsentIpcPackets();

private:
    // The rest is the I/O thread's.
    void OnIpcReadable(const boost::system::error_code& error);
    // drained: the batch took every message there was.
    size_t ReceiveIpcBatch(boost::system::error_code& error, bool& drained);
    // One whole message into ipcRecv; 0 bytes with no error: the supervisor closed its end.
    size_t ReceiveIpcMessage(boost::system::error_code& error);
    // Takes the next message, which must fit size bytes, into room; its length, 0 on error.
    size_t TakeIpcMessage(uint8_t* room, uint64_t size, boost::system::error_code& error);
    // A message of bytes bytes left the socket's queue.
    void TakeKnownQueued(uint64_t bytes);
    // False once the channel is lost.
    bool OnIpcReceive(const boost::system::error_code& error, size_t bytes);
    // The one task per batch of packets handed over through ipcSendIntake.
    void TakeIpcSendIntake();
    void QueueIpcPacket(IpcOutPacket&& packet);
    void SendNextIpcPacket();
    // The head packet failed with error, or was written whole (no error).
    void OnIpcPacketSent(const boost::system::error_code& error, size_t bytes);
    // Frees a packet memory ran out for, with a level-50 line; also on a plugin thread whose post failed.
    void DropIpcPacketForMemory(IpcOutPacket packet);
    void DrainIpcSendQueue();
    void ArmIpcDrainTimer();
    // At the stop: every packet taken has been freed, or nothing more can be sent.
    bool IpcDrainDone() const;
    int64_t IpcUnreadBytes();

    boost::asio::io_context& ioService;
    SupervisorPeer& peer;
    // Counts packets from their hand-over until they are freed: declared before every packet's
    // owner, so it outlives them. Any thread.
    IpcSendBudget ipcSendBudget{IpcSendMaxBytes, IpcSendMaxPackets};
    // Any thread hands over; the I/O thread takes.
    IpcSendIntake ipcSendIntake;
    boost::asio::basic_seq_packet_socket<boost::asio::generic::seq_packet_protocol> ipcSocket;
    std::atomic<bool> ipcOpen{false};
    // Set on the I/O thread when a send finds the connection broken; nothing more is sent.
    std::atomic<bool> ipcSendBroken{false};
    std::deque<IpcOutPacket> ipcSendQueue;
    // What the last intake task took, kept for its room.
    std::vector<IpcOutPacket> ipcSendTaken;
    // Bytes of the head packet already written; a wait for room is pending.
    uint64_t ipcHeadWritten = 0;
    bool ipcWaitingToSend = false;
    IpcReceiveArea ipcRecv;
    // Bytes the kernel last said were queued, less those taken since: each message among them is
    // no longer than this, so it can be received without asking its length first.
    uint64_t ipcQueuedKnown = 0;
    // The bytes known were all taken in this wake-up: the next receive peeks instead of asking,
    // as nothing more is likely to wait.
    bool ipcQueuedTaken = false;
    bool ipcResetSeen = false;
    bool ipcDraining = false;
    boost::asio::steady_timer ipcDrainTimer;
    std::chrono::steady_clock::time_point ipcDrainStart;
    std::chrono::steady_clock::time_point ipcDrainProgress;  // the supervisor last read
    int64_t ipcDrainUnread = -1;
    // Set by the stop once every plugin is closed: later packets are refused, not left unsent.
    std::atomic<bool> ipcSendClosed{false};
    std::atomic<uint64_t> ipcRefusedAfterDrain{0};
};
