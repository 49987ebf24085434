// The bound on what waits in the event queue: events and their payload bytes. Raisers that
// outpace dispatch would otherwise grow the core without limit, and the stop, which delivers
// everything queued, would take as long as the backlog.
//
// Both counts share one word, events in the top bits and bytes below, so a raiser pays one
// relaxed add and two compares, no lock; the word may live on a line the raisers write anyway
// (EventQueue::RaiserLineWord). The taking thread gives back a few dozen events at a time.
// Refusals come in episodes: one begins at the first refusal and ends once dispatch has brought
// the queue below half of both bounds, so a queue that hovers at its bound is one episode.
#pragma once

#include <atomic>
#include <cstdint>

class EventBacklog {
public:
    // What an event costs beside its payload: its slot and the payload's allocation.
    static constexpr uint64_t EventOverhead = 128;
    static constexpr uint64_t MaxEventsDefault = uint64_t{1} << 18;
    static constexpr uint64_t MaxBytesDefault = uint64_t{1} << 30;
    static constexpr uint64_t MinBytes = uint64_t{4} << 20;

    enum class Charge { Taken, Refused, RefusedFirst };

    // Counts in a word of its own, or in word, which must outlive this.
    EventBacklog() : word_(ownWord_) {}
    explicit EventBacklog(std::atomic<uint64_t>& word) : word_(word) {}
    EventBacklog(const EventBacklog&) = delete;
    EventBacklog& operator=(const EventBacklog&) = delete;

    // The bytes bound for a machine of totalRam bytes (0: unknown): an eighth of it, within
    // MinBytes..MaxBytesDefault.
    static uint64_t BytesBoundFor(uint64_t totalRam) {
        if (totalRam == 0) return MaxBytesDefault;
        const uint64_t eighth = totalRam / 8;
        return eighth < MinBytes ? MinBytes : eighth > MaxBytesDefault ? MaxBytesDefault : eighth;
    }

    // Before any raiser; bounds beyond the word's fields are cut to them.
    void SetBounds(uint64_t maxBytes, uint64_t maxEvents) {
        maxBytes_.store(maxBytes < ByteMask / 4 ? maxBytes : ByteMask / 4, std::memory_order_relaxed);
        maxEvents_.store(maxEvents < (EventMask >> EventShift) / 4 ? maxEvents : (EventMask >> EventShift) / 4,
                         std::memory_order_relaxed);
    }

    // Any thread: counts one event of payloadBytes, or refuses it and counts nothing.
    Charge Take(uint64_t payloadBytes) {
        const uint64_t cost = Cost(payloadBytes);
        const uint64_t now = word_.fetch_add(cost, std::memory_order_relaxed) + cost;
        if ((now & ByteMask) <= maxBytes_.load(std::memory_order_relaxed) &&
            (now >> EventShift) <= maxEvents_.load(std::memory_order_relaxed))
            return Charge::Taken;
        return Refuse(cost);
    }

    // Any thread: an event taken and then not queued after all.
    void Give(uint64_t payloadBytes) { word_.fetch_sub(Cost(payloadBytes), std::memory_order_relaxed); }

    // The taking thread: events and their payload bytes taken off the queue. True when this ends
    // an episode of refusals; refused is then how many it had.
    bool Taken(uint64_t events, uint64_t payloadBytes, uint64_t* refused) {
        if (events == 0) return false;
        const uint64_t cost = (events << EventShift) + payloadBytes + events * EventOverhead;
        const uint64_t now = word_.fetch_sub(cost, std::memory_order_relaxed) - cost;
        if (!refusing_.load(std::memory_order_relaxed)) return false;
        if ((now & ByteMask) > maxBytes_.load(std::memory_order_relaxed) / 2 ||
            (now >> EventShift) > maxEvents_.load(std::memory_order_relaxed) / 2)
            return false;
        if (!refusing_.exchange(false)) return false;
        *refused = refused_.exchange(0);
        return true;
    }

    // Snapshots, any thread.
    uint64_t Events() const { return word_.load(std::memory_order_relaxed) >> EventShift; }
    uint64_t Bytes() const { return word_.load(std::memory_order_relaxed) & ByteMask; }
    uint64_t MaxBytes() const { return maxBytes_.load(std::memory_order_relaxed); }
    uint64_t MaxEvents() const { return maxEvents_.load(std::memory_order_relaxed); }

private:
    // 40 bits of bytes (1 TiB) leave 24 for events; every bound is a quarter of its field at most,
    // so raisers that add at once before they give back cannot carry one field into the other.
    static constexpr unsigned EventShift = 40;
    static constexpr uint64_t ByteMask = (uint64_t{1} << EventShift) - 1;
    static constexpr uint64_t EventMask = ~ByteMask;

    static uint64_t Cost(uint64_t payloadBytes) { return (uint64_t{1} << EventShift) + payloadBytes + EventOverhead; }

    Charge Refuse(uint64_t cost) {
        word_.fetch_sub(cost, std::memory_order_relaxed);
        refused_.fetch_add(1, std::memory_order_relaxed);
        return refusing_.exchange(true) ? Charge::Refused : Charge::RefusedFirst;
    }

    alignas(64) std::atomic<uint64_t> ownWord_{0};
    std::atomic<uint64_t>& word_;
    std::atomic<uint64_t> maxBytes_{MaxBytesDefault};
    std::atomic<uint64_t> maxEvents_{MaxEventsDefault};
    alignas(64) std::atomic<uint64_t> refused_{0};
    std::atomic<bool> refusing_{false};
};
