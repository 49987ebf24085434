// Counters the core keeps about each plugin's deliveries and events, for dvrcore-top and
// dvrcore-ctl. Written on the dispatch and I/O threads with relaxed atomics on lines of their
// own; read whenever a client asks, so a reading is a consistent-enough snapshot, never a lock.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

inline int64_t MonotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Timed deliveries put the clock on the event path: where the processor's time-stamp counter is
// invariant it is read instead (a few nanoseconds, where a clock read costs 30 to 120 on the
// virtual machines recorders run on), scaled by a factor measured once at start.
namespace delivery_clock {
extern bool useCounter;
extern double nanosPerTick;
}  // namespace delivery_clock

// Measures the counter against the monotonic clock; main thread, before other threads start.
void CalibrateDeliveryClock();

inline uint64_t DeliveryTicks() {
#if defined(__x86_64__)
    if (delivery_clock::useCounter) return __rdtsc();
#endif
    return static_cast<uint64_t>(MonotonicNanos());
}

inline int64_t DeliveryNanos(uint64_t ticks) {
    if (delivery_clock::useCounter)
        return static_cast<int64_t>(static_cast<double>(ticks) * delivery_clock::nanosPerTick);
    return static_cast<int64_t>(ticks);
}

// The fewest ticks that DeliveryNanos turns into at least nanoseconds.
uint64_t DeliveryTicksFor(int64_t nanoseconds);

// Delivery times fall into buckets of powers of two microseconds: bucket b holds [2^(b-1), 2^b)
// microseconds, bucket 0 below one microsecond, the last everything from about 4 s on.
constexpr int DeliveryBuckets = 24;
// Plugin indexes the core accepts are 1..255; 0 is the core itself.
constexpr unsigned StatisticsIndexes = 256;

// False only in a comparison build of the core without the live view (statistics, event tap,
// control socket) that the benchmarks run beside the real one; the shipped core always has it.
#ifdef DVR_NO_LIVE_VIEW
constexpr bool LiveViewBuilt = false;
#else
constexpr bool LiveViewBuilt = true;
#endif

enum class DeliveryCall { Write, Ioctl };

// One Write in this many per plugin is timed, the first of each run; the totals and the histogram
// are scaled up from those. Even one counter read costs about as much as a short delivery, so
// timing every one is what showed; at 16 the reads left cost about a nanosecond a delivery, and
// a plugin that gets one event a second still has its first sample at once and one every 16 s.
constexpr uint64_t WriteSampling = 16;

// What the dispatch thread is calling, for the watchdog on the I/O thread: the plugin index in
// bits 0-7, an IOCTL in bit 8, a timed call in bit 9, a call in progress in bit 10, and above
// that the call's number among the plugin's calls of its kind, so that no two calls look alike.
// 0 while no call is in progress.
namespace call_word {
constexpr uint64_t Ioctl = 1u << 8, Timed = 1u << 9, Busy = 1u << 10;
constexpr int NumberShift = 11;
}  // namespace call_word

// A call the watchdog saw running at two looks or more, once it ended.
struct WatchedCall {
    unsigned index;
    DeliveryCall call;
    int64_t ns;  // between the middles of the intervals in which it began and ended
    bool slow;   // ns is the slow threshold or more
};

// Times are kept in ticks of the delivery clock and turned into nanoseconds only when read.
// Each call's fields and its first histogram buckets share a cache line, so a delivery of the
// usual length touches one line of the plugin's counters.
// For Writes, ticks, maxTicks and buckets hold the timed calls alone; timed counts them, and
// calls stays 0: every Write is counted in a packed array instead (see WriteTally).
struct alignas(64) CallCounters {
    std::atomic<uint64_t> calls{0}, failures{0}, ticks{0}, maxTicks{0}, timed{0};
    std::atomic<uint64_t> buckets[DeliveryBuckets] = {};
};

struct PluginCounters {
    CallCounters write;    // the dispatch thread alone; timed Writes only
    CallCounters ioctl;    // the dispatch and I/O threads; every call timed
    CallCounters watched;  // untimed Writes the watchdog measured; the I/O thread alone
    alignas(64) std::atomic<uint64_t> refused{0};
};

// A copy of one plugin's counters, in nanoseconds. Counts are exact; times and the histogram
// are estimates from the timed Writes, plus the long untimed ones the watchdog measured.
struct PluginCounterSnapshot {
    uint64_t writes, writeFailures, writeNs, writeMaxNs;
    uint64_t ioctls, ioctlFailures, ioctlNs, ioctlMaxNs;
    uint64_t raised, refused;
    uint64_t buckets[DeliveryBuckets];
    uint64_t Deliveries() const { return writes + ioctls; }
    uint64_t TotalNs() const { return writeNs + ioctlNs; }
    // Upper bound of the bucket in which the fraction q of the histogram ends, in nanoseconds.
    uint64_t QuantileNs(double q) const;
};

// Where a plugin's Writes are counted and the watchdog word of its calls, worked out once: the
// dispatch loop keeps one per plugin beside its route. The counts sit in a packed array, where
// the plugins an event reaches share a line or two; on lines of each plugin's own they cost a
// cache miss apiece whenever the dispatch thread comes back to a processor other threads had.
struct WriteTally {
    std::atomic<uint64_t>* calls;
    uint64_t word;  // the plugin index and Busy
};

class CoreStatistics {
public:
    CoreStatistics() { Calibrate(1000000000); }
    // Works out the tick thresholds of the histogram buckets and of a slow delivery (slowNs);
    // again after CalibrateDeliveryClock, before any delivery.
    void Calibrate(int64_t slowNs);

    // The dispatch thread's Writes: Begin counts one and tells the watchdog it runs; it is timed,
    // true, one time in WriteSampling. End, with what Begin said, tells the watchdog it is over
    // and counts a failure; true when a timed call took the slow threshold or more (*ticks).
    // An untimed Write costs no clock read, and a timed one two. Dispatch thread only.
    bool BeginWrite(unsigned index) { return BeginWrite(TallyOf(index)); }
    bool EndWrite(unsigned index, bool timed, bool failed, uint64_t* ticks) {
        return EndWrite(TallyOf(index), timed, failed, ticks);
    }
    // The same with the plugin's tally worked out once, as the dispatch loop keeps it.
    WriteTally TallyOf(unsigned index) {
        return WriteTally{&writeCalls_[index % StatisticsIndexes], call_word::Busy | (index & 0xff)};
    }
    bool BeginWrite(const WriteTally& tally) {
        const uint64_t n = tally.calls->load(std::memory_order_relaxed);
        tally.calls->store(n + 1, std::memory_order_relaxed);
        const uint64_t word = tally.word | n << call_word::NumberShift;
        if (__builtin_expect(n % WriteSampling != 0, 1)) {
            callWord_.store(word, std::memory_order_relaxed);
            return false;
        }
        callWord_.store(word | call_word::Timed, std::memory_order_relaxed);
        began_ = DeliveryTicks();
        return true;
    }
    bool EndWrite(const WriteTally& tally, bool timed, bool failed, uint64_t* ticks) {
        callWord_.store(0, std::memory_order_relaxed);
        CallCounters& c = counters_[tally.word & 0xff].write;
        if (failed) Bump(c.failures, 1);
        if (!timed) return false;
        *ticks = DeliveryTicks() - began_;
        return CountTimedWrite(c, *ticks);
    }
    // The same for the dispatch thread's IOCTL calls, which are few and all timed.
    void BeginIoctl(unsigned index) {
        Announce(index, counters_[index % StatisticsIndexes].ioctl.calls.load(std::memory_order_relaxed),
                 call_word::Ioctl | call_word::Timed);
        began_ = DeliveryTicks();
    }
    bool EndIoctl(unsigned index, bool failed, uint64_t* ticks) {
        callWord_.store(0, std::memory_order_relaxed);
        *ticks = DeliveryTicks() - began_;
        return Delivered(index, DeliveryCall::Ioctl, *ticks, failed);
    }

    // One timed call into plugin index that took ticks; true when that is the slow threshold or
    // more. Write deliveries come from the dispatch thread alone, so their counters are bumped
    // without a locked instruction; IOCTL calls come from two threads.
    bool Delivered(unsigned index, DeliveryCall call, uint64_t ticks, bool failed) {
        PluginCounters& p = counters_[index % StatisticsIndexes];
        if (call == DeliveryCall::Ioctl) return CountIoctl(p.ioctl, ticks, failed);
        CallCounters& c = p.write;
        Bump(writeCalls_[index % StatisticsIndexes], 1);
        if (failed) Bump(c.failures, 1);
        return CountTimedWrite(c, ticks);
    }

    // The watchdog, on the I/O thread: one look at the dispatch thread's call at nowNs of the
    // monotonic clock. An untimed Write seen running at an earlier look that has ended since is
    // counted with the time the looks give and returned in *ended, true. *busy tells whether a
    // call is in progress now, when the next look should come soon.
    bool Watch(int64_t nowNs, WatchedCall* ended, bool* busy);
    // An event the dispatch loop took from the queue, by its source's index; dispatch thread only.
    void Dispatched(unsigned sourceIndex) { Bump(raised_[sourceIndex % StatisticsIndexes], 1); }
    // An event the core answered with a refusal, by its source's index; any thread.
    void Refused(unsigned sourceIndex) {
        counters_[sourceIndex % StatisticsIndexes].refused.fetch_add(1, std::memory_order_relaxed);
    }
    // A run of events the dispatch loop delivered one after another, counted as dispatched once
    // delivered; dispatch thread only.
    void Batch(uint64_t events) {
        Bump(dispatched_, events);
        lastBatch_.store(events, std::memory_order_relaxed);
        if (events > peakBatch_.load(std::memory_order_relaxed)) peakBatch_.store(events, std::memory_order_relaxed);
    }

    PluginCounterSnapshot Snapshot(unsigned index) const;
    // One call's time histogram for the metrics answer, per bucket, with the sum; unlike the
    // snapshot's estimate, no figure ever goes down. IOCTL calls are all timed; each timed Write
    // stands for WriteSampling Writes, and each long one the watchdog measured for itself.
    void CallHistogram(unsigned index, DeliveryCall call, uint64_t counts[DeliveryBuckets], uint64_t* sumNs) const;
    // A log message that passed its threshold; any thread. Counted in LogBands bands of level.
    void Logged(int32_t level) { logged_[LogBandOf(level)].fetch_add(1, std::memory_order_relaxed); }
    static constexpr int LogBands = 4;
    // The band of a level: 0 below 25, 1 from 25, 2 from 50, 3 from 100; LogBandFloor its lowest.
    static int LogBandOf(int32_t level) { return level >= 100 ? 3 : level >= 50 ? 2 : level >= 25 ? 1 : 0; }
    static int32_t LogBandFloor(int band) { return band == 3 ? 100 : band == 2 ? 50 : band == 1 ? 25 : 0; }
    uint64_t LoggedInBand(int band) const { return logged_[band].load(std::memory_order_relaxed); }
    uint64_t DispatchedEvents() const { return dispatched_.load(std::memory_order_relaxed); }
    uint64_t PeakBatch() const { return peakBatch_.load(std::memory_order_relaxed); }

private:
    // The one writer's increment: readers on other threads see the old or the new value.
    static void Bump(std::atomic<uint64_t>& counter, uint64_t by) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    void Announce(unsigned index, uint64_t number, uint64_t flags) {
        callWord_.store(number << call_word::NumberShift | call_word::Busy | flags | (index & 0xff),
                        std::memory_order_relaxed);
    }
    bool CountTimedWrite(CallCounters& c, uint64_t ticks) {
        Bump(c.timed, 1);
        // Also a count that went backwards, from a counter read on another processor.
        if (ticks >= bucketStart_[1]) return CountLongWrite(c, ticks);
        Bump(c.ticks, ticks);
        if (ticks > c.maxTicks.load(std::memory_order_relaxed)) c.maxTicks.store(ticks, std::memory_order_relaxed);
        Bump(c.buckets[0], 1);
        return false;
    }
    int BucketOf(uint64_t ticks) const;
    bool CountLongWrite(CallCounters& c, uint64_t ticks);
    bool CountIoctl(CallCounters& c, uint64_t ticks, bool failed);

    PluginCounters counters_[StatisticsIndexes];
    // Bumped for every Write and every event, by the dispatch thread; packed for that.
    alignas(64) std::atomic<uint64_t> writeCalls_[StatisticsIndexes] = {};
    alignas(64) std::atomic<uint64_t> raised_[StatisticsIndexes] = {};
    // Read on every delivery, written only by Calibrate.
    alignas(64) uint64_t bucketStart_[DeliveryBuckets] = {};  // bucket b holds [start b, start b+1)
    uint64_t slowTicks_ = 0;
    int64_t slowNs_ = 0;
    // The dispatch thread's.
    alignas(64) uint64_t began_ = 0;
    // Written by the dispatch thread, read by the watchdog.
    alignas(64) std::atomic<uint64_t> callWord_{0};
    // The watchdog's, on the I/O thread.
    alignas(64) uint64_t lookedWord_ = 0;  // what the last look saw
    int64_t lookedNs_ = 0;                 // when
    uint64_t runningWord_ = 0;             // the untimed Write being watched, 0 for none
    int64_t runningFromNs_ = 0;            // the middle of the interval in which it began
    bool runningSeenTwice_ = false;
    std::atomic<uint64_t> dispatched_{0};
    std::atomic<uint64_t> lastBatch_{0};
    std::atomic<uint64_t> peakBatch_{0};
    // Any thread that logs.
    alignas(64) std::atomic<uint64_t> logged_[LogBands] = {};
};
