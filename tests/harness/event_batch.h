// A batch of event records in order, as tests and benchmarks take what the core queued for
// dispatch (CoreTestAccess::TakeQueuedEvents).
// Records live in fixed chunks that are kept for reuse when the batch is cleared, so taking batch
// after batch allocates nothing once warm, while a large one costs little more than its records
// and gives its memory back when drained. swap() exchanges everything, spare chunks included.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "plugin_host/plugin_abi.h"

class EventBatch {
public:
    // 73 records fill just under 16 KiB, a size the allocator serves without waste.
    static constexpr size_t ChunkRecords = 73;

private:
    // Chunks kept by clear(); more than a round of a busy core needs, a small part of a backlog.
    static constexpr size_t SpareChunks = 16;
    struct Chunk {
        _EventParmsIn records[ChunkRecords];
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = _EventParmsIn;
        using difference_type = std::ptrdiff_t;
        using pointer = const _EventParmsIn*;
        using reference = const _EventParmsIn&;

        const_iterator() = default;
        reference operator*() const { return queue_->chunks_[index_ / ChunkRecords]->records[index_ % ChunkRecords]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        friend class EventBatch;
        const_iterator(const EventBatch* queue, size_t index) : queue_(queue), index_(index) {}
        const EventBatch* queue_ = nullptr;
        size_t index_ = 0;
    };
    using iterator = const_iterator;

    EventBatch() = default;
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const_iterator begin() const { return const_iterator(this, first_); }
    const_iterator end() const { return const_iterator(this, first_ + size_); }

    // Throws std::bad_alloc, leaving the queue as it was, when no chunk can be had.
    void push_back(const _EventParmsIn& event) {
        const size_t index = first_ + size_;
        if (index == chunks_.size() * ChunkRecords) AddChunk();
        chunks_[index / ChunkRecords]->records[index % ChunkRecords] = event;
        ++size_;
    }
    const _EventParmsIn& front() const { return chunks_[first_ / ChunkRecords]->records[first_ % ChunkRecords]; }
    void pop_front() {
        --size_;
        if (++first_ < ChunkRecords) return;
        first_ = 0;
        Recycle(std::move(chunks_.front()));
        chunks_.erase(chunks_.begin());
    }
    // Forgets every record (their payloads are the caller's business).
    void clear() {
        for (auto& chunk : chunks_) Recycle(std::move(chunk));
        chunks_.clear();
        first_ = size_ = 0;
    }
    void swap(EventBatch& other) noexcept {
        chunks_.swap(other.chunks_);
        spare_.swap(other.spare_);
        std::swap(spareCount_, other.spareCount_);
        std::swap(first_, other.first_);
        std::swap(size_, other.size_);
    }

private:
    void AddChunk() {
        chunks_.emplace_back();  // may throw; nothing is taken yet
        if (spareCount_ > 0) {
            chunks_.back() = std::move(spare_[--spareCount_]);
            return;
        }
        try {
            // Left unzeroed: each record is written before it is read, and zeroing 16 KiB a
            // chunk doubled what a raiser writes while a backlog grows.
            chunks_.back().reset(new Chunk);
        } catch (...) {
            chunks_.pop_back();
            throw;
        }
    }
    // Never allocates, so clearing cannot fail.
    void Recycle(std::unique_ptr<Chunk> chunk) {
        if (spareCount_ < SpareChunks) spare_[spareCount_++] = std::move(chunk);
    }

    std::vector<std::unique_ptr<Chunk>> chunks_;  // in queue order; the last may be partly filled
    std::array<std::unique_ptr<Chunk>, SpareChunks> spare_;
    size_t spareCount_ = 0;
    size_t first_ = 0;  // index of the front record in chunks_[0]
    size_t size_ = 0;
};
