// The buffer a capture shares with dvrcore-capture: a sealed memfd that both map. The core writes
// whole records into it under the tap's lock and never waits; the tool takes them out. What the
// core wrote before it died is in the tool's mapping already, so a crash loses nothing captured.
//
// Positions only grow; a record lies at position % capacity and may wrap. The core publishes
// `written` after a record's bytes (release), the tool `consumed` after it copied one out. Neither
// side trusts the other's position: a position that does not add up stops the capture, never
// sends a copy outside the mapping.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/owned.h"
#include "dvrcore/capture.h"

struct CaptureRingHeader {
    static constexpr uint32_t Magic = 0x44435231;  // "DCR1"
    uint32_t magic;
    uint32_t formatVersion;
    uint64_t capacity;
    alignas(64) std::atomic<uint64_t> written;
    alignas(64) std::atomic<uint64_t> consumed;
    // Records lost since the last Drop record the core wrote, by record type: the tool adds them as
    // a last Drop record when the core is gone.
    alignas(64) std::atomic<uint64_t> unplaced[dvrcore_capture::DropKinds];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "positions shared between processes");

// A record's time: the realtime clock in nanoseconds.
inline int64_t CaptureTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class CaptureRing {
public:
    static constexpr size_t HeaderBytes = 4096;
    static constexpr size_t MinCapacity = 1 << 16, MaxCapacity = size_t{256} << 20;

    // The core's side: a new memfd of capacity data bytes (rounded up to pages), sealed so that
    // the tool can neither shrink nor grow it. Null with *why.
    static std::unique_ptr<CaptureRing> Create(size_t capacity, std::string* why);
    // The tool's side: maps a descriptor received from the core; checks its size and header.
    static std::unique_ptr<CaptureRing> Map(int fd, std::string* why);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    int Fd() const { return fd_.get(); }
    uint64_t Capacity() const { return capacity_; }
    CaptureRingHeader& Header() { return *header_; }

    // Producer. Room for bytes now, at least `wanted` if there is that much; 0 once the tool's
    // position is found not to add up.
    uint64_t Room(uint64_t wanted = UINT64_MAX);
    // Appends one record from pieces: begin, write the pieces (their sizes summing to what Room
    // allowed), commit. Single producer at a time (the tap's lock).
    void Begin() {
        cursor_ = writtenLocal_;
        offset_ = writtenOffset_;
    }
    void Put(const void* data, size_t size);
    void Commit() {
        writtenLocal_ = cursor_;
        writtenOffset_ = offset_;
        header_->written.store(writtenLocal_, std::memory_order_release);
    }
    // A whole record at once, if it fits; false when not.
    bool Append(const std::string& record);

    // Consumer. The next record into *out: 1 taken, 0 none yet, -1 the ring does not add up (*why).
    int Take(std::string* out, std::string* why);

private:
    CaptureRing(int fd, void* map, size_t mapSize, uint64_t capacity);
    void CopyOut(uint64_t at, void* to, size_t size) const;

    UniqueFd fd_;
    void* map_;
    size_t mapSize_;
    uint64_t capacity_;
    CaptureRingHeader* header_;
    uint8_t* data_;
    // Producer; the offsets are the positions within the buffer, kept apart so that a record
    // costs no division.
    uint64_t writtenLocal_ = 0, cursor_ = 0, consumedSeen_ = 0, writtenOffset_ = 0, offset_ = 0;
    uint64_t consumedLocal_ = 0;              // consumer
    bool broken_ = false;
};

// The capture request's hand-over on the control connection: one marker byte carrying the ring's
// descriptor (SCM_RIGHTS), sent before the answer line. Send: false with errno set. Receive: the
// descriptor, or -1 when the core sent something else (an error answer), whose first byte is
// then in *first ('\0' when nothing came).
bool SendCaptureDescriptor(int socket, int fd);
int ReceiveCaptureDescriptor(int socket, char* first);
