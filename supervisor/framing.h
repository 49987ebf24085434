// The parts of the supervisor link that need no socket: the framing of what the supervisor sends
// (packets are cut out of the received bytes by the length in their header, whatever the message
// boundaries were), the receive area, and on the way out the bound on what waits to be sent, the
// packets that own their buffers, and the hand-over from plugin threads.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/owned.h"
#include "common/thread_annotations.h"
#include "plugin_host/plugin_abi.h"

// Bounds on what plugins may have handed over for the supervisor and the channel not yet written:
// minutes of a recorder's usual traffic, far below what would endanger the process.
constexpr uint64_t IpcSendMaxBytes = 32u << 20;
constexpr uint64_t IpcSendMaxPackets = 32768;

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

// The fixed receive area: reserved whole, but only the pages messages land on are ever touched.
// Room for all a supervisor's socket buffer holds at the usual limits, so that what is queued fits
// behind the bytes held and can be taken without asking each message's length first.
constexpr uint64_t IpcReceiveFixedSize = 8u << 20;
// Pages beyond this, touched by a rare large message, are given back once it is cut.
constexpr uint64_t IpcReceiveKeptSize = 4 * uint64_t{IpcPacketMaxSize};

// Anonymous memory reserved for the receive area, unmapped with it.
class IpcReceiveMemory {
public:
    IpcReceiveMemory() {
        void* memory = mmap(nullptr, IpcReceiveFixedSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(memory);
    }
    ~IpcReceiveMemory() { munmap(data_, IpcReceiveFixedSize); }
    IpcReceiveMemory(const IpcReceiveMemory&) = delete;
    IpcReceiveMemory& operator=(const IpcReceiveMemory&) = delete;

    uint8_t* get() const { return data_; }
    // What lies beyond the first IpcReceiveKeptSize bytes is no longer needed.
    void GiveBackTail() {
        madvise(data_ + IpcReceiveKeptSize, IpcReceiveFixedSize - IpcReceiveKeptSize, MADV_DONTNEED);
    }

private:
    uint8_t* data_ = nullptr;
};

// Where received messages go. A message is always received whole: one that does not fit the free
// part of the fixed area is received into a larger area that also takes the bytes held, and what
// cutting leaves (less than one packet, so it fits) moves back. Not thread-safe; the I/O thread
// alone uses it.
class IpcReceiveArea {
public:
    // Room for a message of size bytes right behind the bytes held. May throw std::bad_alloc for
    // a message longer than the fixed area; the bytes held are then as they were.
    uint8_t* Room(uint64_t size) {
        if (size <= IpcReceiveFixedSize - held_) {
            large_ = false;
            return fixed_.get() + held_;
        }
        overflow_.resize(held_ + size);
        std::memcpy(overflow_.data(), fixed_.get(), held_);
        large_ = true;
        return overflow_.data() + held_;
    }

    // The message of bytes bytes is in the room last given: hands on every packet it completes.
    template <typename Handle, typename Bad>
    void Received(uint64_t bytes, Handle&& handle, Bad&& bad) {
        const uint64_t messageStart = held_;
        held_ += bytes;
        if (!large_) {
            CutIpcPackets(fixed_.get(), held_, messageStart, handle, bad);
            // A rare large message should not pin its memory for the rest of the run.
            if (messageStart + bytes > IpcReceiveKeptSize) fixed_.GiveBackTail();
            return;
        }
        CutIpcPackets(overflow_.data(), held_, messageStart, handle, bad);
        std::memcpy(fixed_.get(), overflow_.data(), held_);
        large_ = false;
        std::vector<uint8_t>().swap(overflow_);
    }

    // Where message index of a batch is received, each given slot bytes behind the bytes held.
    uint8_t* Slot(size_t index, uint64_t slot) { return fixed_.get() + held_ + index * slot; }
    uint64_t Free() const { return IpcReceiveFixedSize - held_; }
    // Room for a batch: within the first 64 KiB, so that a batch holds the supervisor's buffers for
    // no more than that.
    uint64_t BatchFree() const { return held_ < IpcPacketMaxSize ? IpcPacketMaxSize - held_ : 0; }

    // Messages 0..count-1 of a batch, of lengths[i] bytes, are in their slots: hands on every packet
    // they complete, in order and in place, as if each had been received alone. Only the bytes of a
    // packet not yet whole move, to right before the next message.
    template <typename Handle, typename Bad>
    void ReceivedBatch(const uint64_t* lengths, size_t count, uint64_t slot, Handle&& handle, Bad&& bad) {
        uint8_t* const first = fixed_.get() + held_;
        uint8_t* rest = fixed_.get();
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
        std::memmove(fixed_.get(), rest, held);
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
    IpcReceiveMemory fixed_;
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
