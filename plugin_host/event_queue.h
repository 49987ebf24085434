// The event queue: plugin threads (the producers) leave events here for the dispatch loop (the
// consumer), without a lock. The queue has no bound of its own; EventBacklog keeps the bound.
//
// Producers may expect:
// - TryPut from any thread, any number of them at once. It never waits for the consumer and
//   takes no lock; it answers Done (queued), NoMemory (nothing queued: no segment or box could be
//   had) or Closed (nothing queued: Close came first).
// - Events put one after another, on one thread or on threads that synchronise between them, are
//   taken in that order.
// The consumer may expect:
// - It is one thread at a time (Ready, Take, PrefetchAhead, Next are its calls). Every event put
//   with Done is taken exactly once, in ticket order, with the fields it was put with; Given() and
//   Next() tell whether one is still to come.
// - Take waits only for a producer that holds the ticket and is still filling its slot: a few
//   instructions, unless that producer was preempted there.
// - Close refuses every later put and returns the tickets given out before it, so exactly those
//   are taken. Events still queued when the queue is destroyed are the caller's: their payloads
//   are not freed here.
//
// Design:
// - Tickets. tail_ is the ticket counter; a producer takes a ticket with one compare-and-swap,
//   fills the ticket's slot, then marks it filled (its sequence becomes ticket + 1). The closed
//   bit is the counter's top bit. With one producer the counter's line never leaves that
//   producer's processor; the only lines that travel are the slots.
// - Segments. Slots live in linked segments; a ticket's low bits (ticket % Lap) place it in its
//   segment. The last place of every segment is no slot: the producer that takes a segment's last
//   slot links the next segment and then moves the counter through that place; producers that find
//   the counter there wait those few instructions. A backlog grows by whole segments, so no put
//   waits for the consumer however far producers run ahead; a segment the consumer has emptied
//   goes to a few spares that producers take again, so a steady stream circulates the same warm
//   segments and allocates nothing.
// - Tail and head. tail_ and tailSegment_ (the segment being filled) share the producers' line;
//   head_ and headSegment_ (the segment being emptied) are the consumer's alone, on a line apart.
// - Slots. A slot holds the fields an event is delivered with, one cache line of them, not the
//   whole 224-byte record: the slot's line is what travels from a producer's processor to the
//   consumer's for every event. An event with pass-through bytes set carries its whole record in
//   a malloc'ed box of its own instead, in the same order.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin_host/clear_record.h"
#include "plugin_host/plugin_abi.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

class EventQueue {
public:
    // 64 KiB a segment: a burst of a busy core fits in one.
    static constexpr uint64_t SegmentSlots = 1023;
    enum class Put { Done, NoMemory, Closed };

    // Throws std::bad_alloc when the first segment cannot be had.
    EventQueue() {
        headSegment_ = new Segment;
        tailSegment_.store(headSegment_, std::memory_order_relaxed);
    }
    // Events still queued are the caller's to take first: their payloads are not freed here.
    ~EventQueue() {
        for (Segment* segment = headSegment_; segment;) {
            Segment* next = segment->next.load(std::memory_order_relaxed);
            delete segment;
            segment = next;
        }
        for (auto& spare : spares_) delete spare.load(std::memory_order_relaxed);
    }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread. The compare-and-swap is sequentially consistent: it also orders the ticket
    // before the producer's look at whether the dispatch loop sleeps.
    Put TryPut(const _EventParmsIn& event) {
        _EventParmsIn* box = nullptr;
        if (!Fits(event)) {
            box = static_cast<_EventParmsIn*>(std::malloc(sizeof event));
            if (!box) return Put::NoMemory;
            std::memcpy(box, &event, sizeof event);
        }
        Segment* next = nullptr;  // had before the ticket by a producer that may take a segment's last slot
        unsigned spins = 0;
        uint64_t ticket = tail_.load(std::memory_order_acquire);
        for (;;) {
            if (ticket & ClosedBit) {
                Spare(next);
                std::free(box);
                return Put::Closed;
            }
            const uint64_t place = ticket % Lap;
            if (place == SegmentSlots) {
                // Another producer is linking the next segment.
                GiveWay(spins);
                ticket = tail_.load(std::memory_order_acquire);
                continue;
            }
            const bool last = place + 1 == SegmentSlots;
            if (last && !next && !(next = NewSegment())) {
                std::free(box);
                return Put::NoMemory;
            }
            // The segment of this ticket, or a later one when the ticket is already stale, in which
            // case the exchange fails: tickets only grow.
            Segment* const segment = tailSegment_.load(std::memory_order_acquire);
            if (!tail_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_seq_cst, std::memory_order_acquire))
                continue;
            if (last) {
                segment->next.store(next, std::memory_order_release);
                tailSegment_.store(next, std::memory_order_release);
                tail_.fetch_add(1);  // through the place that is no slot; keeps the closed bit
                next = nullptr;
            }
            Slot& slot = segment->slots[place];
            if (box) {
                slot.boxed = 1;
                slot.data = box;
            } else {
                slot.boxed = 0;
                slot.length = event.length;
                slot.data = event.data;
                slot.sourceId = event.sourceId;
                slot.key = event.key;
                slot.kind = event.kind;
                slot.classBits = event.classBits;
                slot.level = event.level;
            }
            slot.sequence.store(ticket + 1, std::memory_order_release);
            Spare(next);
            return Put::Done;
        }
    }

    // The tickets given out so far: every one below is queued or already taken.
    uint64_t Given() const { return Past(tail_.load() & ~ClosedBit); }
    // The next ticket to take; written by the consumer only.
    uint64_t Next() const { return Past(head_.load(std::memory_order_relaxed)); }
    // Events given a ticket and not taken yet; any thread, a snapshot.
    uint64_t Count() const {
        const uint64_t next = Next(), given = Given();
        // Every segment boundary between them holds one ticket that is no slot.
        return given > next ? (given - next) - (given / Lap - next / Lap) : 0;
    }

    // The consumer: whether the event of ticket Next() is in its slot. Looks at that slot
    // alone, so a loop that keeps up with a producer leaves the ticket counter's line to the producer.
    bool Ready() const {
        uint64_t ticket = head_.load(std::memory_order_relaxed);
        const Segment* segment = headSegment_;
        if (ticket % Lap == SegmentSlots) {
            segment = segment->next.load(std::memory_order_acquire);
            if (!segment) return false;
            ++ticket;
        }
        return segment->slots[ticket % Lap].sequence.load(std::memory_order_acquire) == ticket + 1;
    }

    // The consumer: asks for the payload of the event `ahead` tickets after Next() if it is
    // already in its slot of this segment, so that its trip from the producer's processor overlaps
    // the deliveries before it.
    void PrefetchAhead(uint64_t ahead) const {
        const uint64_t ticket = head_.load(std::memory_order_relaxed);
        const uint64_t place = ticket % Lap + ahead;
        if (place >= SegmentSlots) return;
        const Slot& slot = headSegment_->slots[place];
        if (slot.sequence.load(std::memory_order_acquire) != ticket + ahead + 1 || slot.boxed) return;
        const char* const data = static_cast<const char*>(slot.data);
        if (!data || slot.length <= 0) return;
        __builtin_prefetch(data);
        if (slot.length > 64) __builtin_prefetch(data + slot.length - 1);
    }

    // A record the consumer takes events into, one after another. Between takes only the fields a
    // slot carries are written, each with one store, so that the reads of a call record built from
    // it right after find each field whole in a single store.
    class Taken {
    public:
        Taken() { ClearRecord(&event_); }
        const _EventParmsIn& Event() const { return event_; }

    private:
        friend class EventQueue;
        _EventParmsIn event_;
        bool whole_ = false;  // a boxed record was copied in: pass-through bytes may be set
    };

    // The consumer: the event of ticket Next(), which must be below Given(). A producer is
    // between its ticket and its mark for a few instructions, unless it was preempted there:
    // then the consumer gives way to it.
    void TakeInto(Taken& taken) {
        uint64_t ticket = head_.load(std::memory_order_relaxed);
        unsigned spins = 0;
        if (ticket % Lap == SegmentSlots) {
            Segment* next;
            while (!(next = headSegment_->next.load(std::memory_order_acquire))) GiveWay(spins);
            Spare(headSegment_);
            headSegment_ = next;
            ++ticket;
        }
        Slot& slot = headSegment_->slots[ticket % Lap];
        while (slot.sequence.load(std::memory_order_acquire) != ticket + 1) GiveWay(spins);
        _EventParmsIn& event = taken.event_;
        if (slot.boxed) {
            _EventParmsIn* box = static_cast<_EventParmsIn*>(slot.data);
            std::memcpy(&event, box, sizeof event);
            std::free(box);
            taken.whole_ = true;
        } else {
            if (taken.whole_) {
                ClearRecord(&event);
                taken.whole_ = false;
            }
            event.recordSize = sizeof event;
            event.version = 1;
            event.length = slot.length;
            std::memset(event.reserved0, 0, sizeof event.reserved0);
            event.data = slot.data;
            event.sourceId = slot.sourceId;
            event.key = slot.key;
            event.kind = slot.kind;
            event.classBits = slot.classBits;
            event.level = slot.level;
        }
        head_.store(ticket + 1, std::memory_order_relaxed);
    }
    _EventParmsIn Take() {
        Taken taken;
        TakeInto(taken);
        return taken.Event();
    }

    // The consumer: the processor it runs on, for producers that ask whether they share it. Stored
    // only when it changed, so the line stays shared while the consumer stays put.
    void NoteConsumerProcessor(int cpu) {
        if (consumerCpu_.load(std::memory_order_relaxed) == cpu) return;
        consumerCpu_.store(cpu, std::memory_order_relaxed);
        ForgetProducersSharing();
    }
    // The consumer, now and then: producers say again where they run, so that one that moved
    // stops counting where it was.
    void ForgetProducersSharing() {
        if (producersOn_[0].load(std::memory_order_relaxed)) producersOn_[0].store(false, std::memory_order_relaxed);
        if (producersOn_[1].load(std::memory_order_relaxed)) producersOn_[1].store(false, std::memory_order_relaxed);
    }
    // Any thread: the processor the consumer last said it runs on, -1 before it said.
    int ConsumerProcessor() const { return consumerCpu_.load(std::memory_order_relaxed); }
    // A producer, now and then: whether it runs on ConsumerProcessor(). Stored only when not said
    // yet, so the line stays shared. A hint: it may be stale either way.
    void NoteProducerProcessor(bool sharesConsumer) {
        std::atomic<bool>& said = producersOn_[sharesConsumer ? 1 : 0];
        if (!said.load(std::memory_order_relaxed)) said.store(true, std::memory_order_relaxed);
    }
    // The consumer: whether every producer that said where it runs since the consumer last forgot
    // it shares the consumer's processor, and at least one said so.
    bool ProducersOnlyShareConsumer() const {
        return producersOn_[1].load(std::memory_order_relaxed) && !producersOn_[0].load(std::memory_order_relaxed);
    }

    // Refuses every later put; returns the tickets given out before.
    uint64_t Close() { return Past(tail_.fetch_or(ClosedBit) & ~ClosedBit); }

    // A word on the line of the ticket counter, for a count producers keep beside their tickets (the
    // queue's bound): an add there just before the ticket costs no line of its own.
    std::atomic<uint64_t>& RaiserLineWord() { return raiserWord_; }

private:
    static constexpr uint64_t Lap = SegmentSlots + 1;
    static constexpr uint64_t ClosedBit = uint64_t{1} << 63;
    static constexpr unsigned SpareSegments = 3;

    // A line of its own: a slot sharing a line with its neighbour would pass that line between
    // the producer filling one and the loop taking the other whenever the loop is close behind.
    struct alignas(64) Slot {
        // ticket + 1 once filled. A segment used again holds older tickets' marks, never a new one's.
        std::atomic<uint64_t> sequence{0};
        int32_t length;
        uint32_t boxed;  // data is a malloc'ed copy of the whole record
        void* data;
        uint64_t sourceId, key, kind, classBits, level;
    };
    static_assert(offsetof(Slot, level) + sizeof(uint64_t) <= 64, "a slot's fields fill one line");
    struct Segment {
        Slot slots[SegmentSlots];
        alignas(64) std::atomic<Segment*> next{nullptr};
    };

    // A spare if there is one, else a new segment; null when memory ran out.
    Segment* NewSegment() {
        for (auto& spare : spares_) {
            if (!spare.load(std::memory_order_relaxed)) continue;
            if (Segment* segment = spare.exchange(nullptr, std::memory_order_acquire)) {
                segment->next.store(nullptr, std::memory_order_relaxed);  // published with the link to it
                return segment;
            }
        }
        return new (std::nothrow) Segment;
    }
    // Keeps a segment nobody uses any more for a later NewSegment, or frees it.
    void Spare(Segment* segment) {
        if (!segment) return;
        for (auto& spare : spares_) {
            Segment* empty = nullptr;
            if (!spare.load(std::memory_order_relaxed) &&
                spare.compare_exchange_strong(empty, segment, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        delete segment;
    }

    // The thread waited on is a few instructions from done, unless it was preempted.
    static void GiveWay(unsigned& spins) {
        if (spins++ < 256) {
#if defined(__x86_64__)
            _mm_pause();
#endif
        } else {
            sched_yield();
        }
    }
    // A ticket at a segment's last place stands for the next segment's first.
    static uint64_t Past(uint64_t ticket) {
        return ticket % Lap == SegmentSlots ? ticket + 1 : ticket;
    }

    // Whether the pass-through bytes, all but level, are zero, as Take rebuilds them.
    static bool Fits(const _EventParmsIn& event) {
        uint64_t any = 0, word = 0;
        std::memcpy(&word, event.passThrough0, sizeof word);
        any |= word;
        for (size_t at = 0; at < sizeof event.passThrough1; at += sizeof word) {
            std::memcpy(&word, event.passThrough1 + at, sizeof word);
            any |= word;
        }
        return any == 0;
    }

    // The producers' lines, then the consumer's, apart.
    alignas(64) std::atomic<uint64_t> tail_{0};
    std::atomic<Segment*> tailSegment_{nullptr};
    std::atomic<uint64_t> raiserWord_{0};
    alignas(64) std::atomic<Segment*> spares_[SpareSegments] = {};
    alignas(64) std::atomic<uint64_t> head_{0};
    Segment* headSegment_ = nullptr;  // the consumer's
    // Apart from head_, which the consumer writes per event: producers read this one.
    alignas(64) std::atomic<int> consumerCpu_{-1};
    std::atomic<bool> producersOn_[2] = {};  // said a producer elsewhere, on the consumer's processor
};
