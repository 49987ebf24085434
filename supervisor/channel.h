// The supervisor link: the framing of what the supervisor sends (packets are cut out of the
// received bytes by the length in their header, whatever the message boundaries were), the bound
// on what waits to be sent to it, and SupervisorChannel, the one object that owns the socket and
// everything on it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/owned.h"
#include "common/thread_annotations.h"
#include "plugin_host/plugin_abi.h"

// Bounds on what plugins may have handed over for the supervisor and the channel not yet written:
// minutes of a recorder's usual traffic, far below what would endanger the process.
constexpr uint64_t IpcSendMaxBytes = 32u << 20;
constexpr uint64_t IpcSendMaxPackets = 32768;
// How long the stop waits for a supervisor that reads nothing of what is still queued for it.
constexpr int IpcDrainLimitSeconds = 5;
// However steadily the supervisor reads, the stop waits for it no longer than this.
constexpr int IpcDrainCapSeconds = 60;
// How often the stop's drain looks at what the supervisor has read.
constexpr int IpcDrainLookMs = 100;

// Hands every complete packet in buffer[0, held) to handle(const uint8_t* packet), in order and in
// place, then moves the incomplete rest to the start and lowers held to its size. messageStart is
// where the latest received message begins.
//
// A header whose length lies outside 16..65536 is reported through bad() and everything held up to
// the latest message start is dropped. If that header began in bytes held from earlier messages,
// cutting resumes at the latest message start, so a sender that begins a message with a valid
// header is understood again at once; otherwise the rest of the buffer is dropped as well.
// Returns whether anything was reported bad.
template <typename Handle, typename Bad>
bool CutIpcPackets(uint8_t* buffer, uint64_t& held, uint64_t messageStart, Handle&& handle, Bad&& bad) {
    bool reported = false;
    uint64_t at = 0;
    while (held - at >= IpcPacketHeaderSize) {
        uint32_t length;
        std::memcpy(&length, buffer + at, sizeof length);
        if (length < IpcPacketHeaderSize || length > IpcPacketMaxSize) {
            bad();
            reported = true;
            if (at < messageStart) {
                at = messageStart;
                continue;
            }
            at = held;
            break;
        }
        if (held - at < length) break;
        handle(static_cast<const uint8_t*>(buffer + at));
        at += length;
    }
    if (at != 0) {
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    return reported;
}

// Where received messages go. A message is always received whole: one that does not fit the free
// part of the fixed 64 KiB area is received into a larger area that also takes the bytes held, and
// what cutting leaves (less than one packet, so it fits) moves back. Not thread-safe; the I/O
// thread alone uses it.
class IpcReceiveArea {
public:
    // Room for a message of size bytes right behind the bytes held. May throw std::bad_alloc for
    // a message longer than the fixed area; the bytes held are then as they were.
    uint8_t* Room(uint64_t size) {
        if (size <= fixed_.size() - held_) {
            large_ = false;
            return fixed_.data() + held_;
        }
        overflow_.resize(held_ + size);
        std::memcpy(overflow_.data(), fixed_.data(), held_);
        large_ = true;
        return overflow_.data() + held_;
    }

    // The message of bytes bytes is in the room last given: hands on every packet it completes.
    template <typename Handle, typename Bad>
    void Received(uint64_t bytes, Handle&& handle, Bad&& bad) {
        const uint64_t messageStart = held_;
        held_ += bytes;
        if (!large_) {
            CutIpcPackets(fixed_.data(), held_, messageStart, handle, bad);
            return;
        }
        CutIpcPackets(overflow_.data(), held_, messageStart, handle, bad);
        std::memcpy(fixed_.data(), overflow_.data(), held_);
        large_ = false;
        // A rare large message should not pin its memory for the rest of the run.
        if (overflow_.capacity() > 4 * fixed_.size()) std::vector<uint8_t>().swap(overflow_);
    }

    // Where message index of a batch is received, each given slot bytes behind the bytes held.
    uint8_t* Slot(size_t index, uint64_t slot) { return fixed_.data() + held_ + index * slot; }
    uint64_t Free() const { return fixed_.size() - held_; }

    // Messages 0..count-1 of a batch, of lengths[i] bytes, are in their slots: hands on every packet
    // they complete, in order and in place, as if each had been received alone. Only the bytes of a
    // packet not yet whole move, to right before the next message.
    template <typename Handle, typename Bad>
    void ReceivedBatch(const uint64_t* lengths, size_t count, uint64_t slot, Handle&& handle, Bad&& bad) {
        uint8_t* const first = fixed_.data() + held_;
        uint8_t* rest = fixed_.data();
        uint64_t held = held_;
        for (size_t i = 0; i < count; ++i) {
            uint8_t* const message = first + i * slot;
            if (rest + held != message) {
                std::memmove(message - held, rest, held);
                rest = message - held;
            }
            const uint64_t messageStart = held;
            held += lengths[i];
            CutIpcPackets(rest, held, messageStart, handle, bad);
        }
        std::memmove(fixed_.data(), rest, held);
        held_ = held;
    }

    uint64_t Held() const { return held_; }

    // Slot bytes for the next batch, from the longest message of the last; 0: no batches on this
    // socket.
    uint64_t batchSlot = 0;
    // A batch peeked beyond the messages it took: a message of no bytes may lie there, which the
    // kernel skips in later peeks at the peek offset.
    bool peekedPast = false;

private:
    std::array<uint8_t, IpcPacketMaxSize> fixed_{};
    std::vector<uint8_t> overflow_;
    uint64_t held_ = 0;
    bool large_ = false;
};

// Counts what plugins have handed over for the supervisor and the channel has not yet freed, from
// any thread, and refuses what would pass either bound. Refusals come in episodes: one begins at
// the first refusal and ends at the first packet taken while less than half of both bounds is
// used, so a queue that hovers at its bound does not begin one episode per packet.
class IpcSendBudget {
public:
    enum class Outcome { Taken, Refused, RefusedFirst, TakenAfterRefusals };

    IpcSendBudget(uint64_t maxBytes, uint64_t maxPackets) : maxBytes_(maxBytes), maxPackets_(maxPackets) {}

    Outcome Take(uint64_t bytes) {
        const uint64_t packets = packets_.fetch_add(1) + 1;
        const uint64_t total = bytes_.fetch_add(bytes) + bytes;
        if (packets > maxPackets_ || total > maxBytes_) {
            Give(bytes);
            refused_.fetch_add(1);
            refusedInAll_.fetch_add(1, std::memory_order_relaxed);
            return refusing_.exchange(true) ? Outcome::Refused : Outcome::RefusedFirst;
        }
        if (refusing_.load() && packets <= maxPackets_ / 2 && total <= maxBytes_ / 2 && refusing_.exchange(false))
            return Outcome::TakenAfterRefusals;
        return Outcome::Taken;
    }

    void Give(uint64_t bytes) {
        bytes_.fetch_sub(bytes);
        packets_.fetch_sub(1);
    }

    // Refusals since the last call.
    uint64_t TakeRefusedCount() { return refused_.exchange(0); }
    // Refusals since the start.
    uint64_t RefusedInAll() const { return refusedInAll_.load(std::memory_order_relaxed); }
    uint64_t Bytes() const { return bytes_.load(); }
    uint64_t Packets() const { return packets_.load(); }

private:
    const uint64_t maxBytes_;
    const uint64_t maxPackets_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> packets_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> refusedInAll_{0};
    std::atomic<bool> refusing_{false};
};

// One packet for the supervisor: a buffer from the C allocator that a plugin handed over, and the
// share of the send budget it is counted with. Destroying it frees the one and gives back the other,
// so a packet is released once whichever way it leaves: written, refused, dropped or left at the stop.
class IpcOutPacket {
public:
    IpcOutPacket() = default;
    IpcOutPacket(MallocPtr<void> data, uint64_t length, IpcSendBudget& budget)
        : data_(std::move(data)), length_(length), budget_(&budget) {}
    IpcOutPacket(IpcOutPacket&& other) noexcept
        : data_(std::move(other.data_)),
          length_(std::exchange(other.length_, 0)),
          budget_(std::exchange(other.budget_, nullptr)) {}
    IpcOutPacket& operator=(IpcOutPacket&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::move(other.data_);
            length_ = std::exchange(other.length_, 0);
            budget_ = std::exchange(other.budget_, nullptr);
        }
        return *this;
    }
    ~IpcOutPacket() { Release(); }

    void* data() const { return data_.get(); }
    uint64_t length() const { return length_; }

private:
    void Release() {
        data_.reset();
        if (budget_) budget_->Give(length_);
        budget_ = nullptr;
        length_ = 0;
    }

    MallocPtr<void> data_;
    uint64_t length_ = 0;
    IpcSendBudget* budget_ = nullptr;
};

// Packets plugin threads hand over for the I/O thread, taken a batch at a time: the hand-over
// that finds it empty posts the one task that takes everything waiting. What is never taken is
// released with the intake.
class IpcSendIntake {
public:
    IpcSendIntake() = default;
    IpcSendIntake(const IpcSendIntake&) = delete;
    IpcSendIntake& operator=(const IpcSendIntake&) = delete;

    // True: the caller posts the task that takes. May throw std::bad_alloc; packet is then still
    // the caller's.
    bool Put(IpcOutPacket&& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(packet));
        const bool first = !posted_;
        posted_ = true;
        return first;
    }

    // Everything waiting, in the order handed over, swapped into taken (emptied first).
    void TakeAll(std::vector<IpcOutPacket>& taken) {
        taken.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(waiting_);
        posted_ = false;
    }

    void Release() {
        std::vector<IpcOutPacket> rest;
        TakeAll(rest);
    }

private:
    std::mutex mutex_;
    std::vector<IpcOutPacket> waiting_ GUARDED_BY(mutex_);
    bool posted_ GUARDED_BY(mutex_) = false;
};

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
    void ReleaseUnsentIpcPackets();

private:
    // The rest is the I/O thread's.
    void OnIpcReadable(const boost::system::error_code& error);
    // drained: the batch took every message there was.
    size_t ReceiveIpcBatch(boost::system::error_code& error, bool& drained);
    // One whole message into ipcRecv; 0 bytes with no error: the supervisor closed its end.
    size_t ReceiveIpcMessage(boost::system::error_code& error);
    // False once the channel is lost.
    bool OnIpcReceive(const boost::system::error_code& error, size_t bytes);
    // The one task per batch of packets handed over through ipcSendIntake.
    void TakeIpcSendIntake();
    void QueueIpcPacket(IpcOutPacket packet);
    void SendNextIpcPacket();
    // The head packet failed with error, or was written whole (no error).
    void OnIpcPacketSent(const boost::system::error_code& error, size_t bytes);
    // Frees a packet memory ran out for, with a level-50 line.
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
