// Payloads nobody keeps, handed from the dispatch loop back to the raising threads, a batch at a
// time, to be freed there.
//
// Freed on the loop's thread, a payload's memory goes to that thread's allocator cache and comes
// back to a raiser only through the allocator's shared lists, its lines last written on the loop's
// processor: each of the raiser's allocations then waits for a line from there, and the locked
// instruction of its put waits for the copy's stores into lines it does not own. Freed by a raiser,
// a whole batch at once, the memory goes to the raiser's own cache, warm for its next copies, and
// the trips of the batch's lines overlap.
//
// The loop (one thread at a time) fills a batch and leaves it in one of a few cells; any raiser
// that finds a full cell claims it with one compare-and-swap and frees its payloads. With every
// cell full (raisers that raise too seldom to take them), with MaxHeldBytes waiting in them, or
// before the loop sleeps, the loop frees them itself, so an idle core holds none.
// The cells hold a segment of the event queue's worth: a raiser on the loop's own processor runs
// only between the loop's runs, which take up to a segment each, and takes all of them back.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

// Free: how a payload is freed (std::free but in tests).
template <void (*Free)(void*)>
class BasicPayloadReturn {
public:
    static constexpr unsigned Batch = 32;

    BasicPayloadReturn() {
        for (unsigned i = 0; i < Cells; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    // No thread uses it any more: whatever it holds is freed.
    ~BasicPayloadReturn() { Reclaim(); }
    BasicPayloadReturn(const BasicPayloadReturn&) = delete;
    BasicPayloadReturn& operator=(const BasicPayloadReturn&) = delete;

    static constexpr unsigned Cells = 32;
    static constexpr uint64_t MaxHeldBytes = uint64_t{4} << 20;

    // The loop: a payload (not null) of `bytes` nobody keeps any more.
    void Give(void* payload, uint64_t bytes = 0) {
        pending_[pendingCount_++] = payload;
        pendingBytes_ += bytes;
        if (pendingCount_ == Batch) Leave();
    }

    // The loop, before it sleeps or ends: frees what it still holds and every batch no raiser took.
    void Reclaim() {
        for (unsigned i = 0; i < pendingCount_; ++i) Free(pending_[i]);
        pendingCount_ = 0;
        pendingBytes_ = 0;
        while (TakeBack()) {
        }
    }

    // A raiser (or the loop): frees one full batch if there is one; false if there was none.
    bool TakeBack() {
        uint64_t position = taken_.load(std::memory_order_relaxed);
        Cell& cell = cells_[position % Cells];
        if (cell.sequence.load(std::memory_order_acquire) != position + 1) return false;
        if (!taken_.compare_exchange_strong(position, position + 1, std::memory_order_relaxed)) return false;
        for (void* payload : cell.payloads) Free(payload);
        cell.sequence.store(position + Cells, std::memory_order_release);
        return true;
    }

private:

    // sequence: left_ when the loop may fill it, left_ + 1 once full, the next lap's position once
    // a raiser has freed its payloads.
    struct alignas(64) Cell {
        std::atomic<uint64_t> sequence{0};
        void* payloads[Batch];
    };

    void Leave() {
        Cell& cell = cells_[left_ % Cells];
        if (cell.sequence.load(std::memory_order_acquire) != left_ || !HoldsAlso(pendingBytes_)) {
            for (void* payload : pending_) Free(payload);
        } else {
            for (unsigned i = 0; i < Batch; ++i) cell.payloads[i] = pending_[i];
            cell.sequence.store(left_ + 1, std::memory_order_release);
            lastBytesSum_ += pendingBytes_ - cellBytes_[left_ % Cells];
            cellBytes_[left_ % Cells] = pendingBytes_;
            ++left_;
        }
        pendingCount_ = 0;
        pendingBytes_ = 0;
    }

    // Whether a batch of `bytes` more stays within MaxHeldBytes. The cells' last batches together
    // mostly tell, with no look at the raisers' line; else the cells not taken yet are counted (a
    // stale position counts more of them, never fewer).
    bool HoldsAlso(uint64_t bytes) const {
        if (lastBytesSum_ - cellBytes_[left_ % Cells] + bytes <= MaxHeldBytes) return true;
        uint64_t held = bytes;
        for (uint64_t position = taken_.load(std::memory_order_relaxed); position < left_; ++position)
            held += cellBytes_[position % Cells];
        return held <= MaxHeldBytes;
    }

    Cell cells_[Cells];
    alignas(64) std::atomic<uint64_t> taken_{0};  // the raisers'
    alignas(64) uint64_t left_ = 0;               // the loop's from here on
    unsigned pendingCount_ = 0;
    uint64_t pendingBytes_ = 0;
    uint64_t cellBytes_[Cells] = {};  // of the batch each cell was last given
    uint64_t lastBytesSum_ = 0;       // of cellBytes_
    void* pending_[Batch];
};

using PayloadReturn = BasicPayloadReturn<std::free>;
