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

// Every delivery is timed, so the clock is on the event path: where the processor's time-stamp
// counter is invariant it is read instead (a few nanoseconds, where a clock read costs 30 to 120
// on the virtual machines recorders run on), scaled by a factor measured once at start.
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

struct alignas(64) PluginCounters {
    std::atomic<uint64_t> writes{0}, writeFailures{0}, writeNs{0}, writeMaxNs{0};
    std::atomic<uint64_t> ioctls{0}, ioctlFailures{0}, ioctlNs{0}, ioctlMaxNs{0};
    std::atomic<uint64_t> raised{0}, refused{0};
    std::atomic<uint64_t> buckets[DeliveryBuckets] = {};       // IOCTL calls, two threads
    std::atomic<uint64_t> writeBuckets[DeliveryBuckets] = {};  // Write calls, the dispatch thread
};

// A copy of one plugin's counters.
struct PluginCounterSnapshot {
    uint64_t writes, writeFailures, writeNs, writeMaxNs;
    uint64_t ioctls, ioctlFailures, ioctlNs, ioctlMaxNs;
    uint64_t raised, refused;
    uint64_t buckets[DeliveryBuckets];
    uint64_t Deliveries() const { return writes + ioctls; }
    uint64_t TotalNs() const { return writeNs + ioctlNs; }
    // Upper bound of the bucket in which the fraction q of deliveries ended, in nanoseconds.
    uint64_t QuantileNs(double q) const;
};

class CoreStatistics {
public:
    // One call into plugin index. Write deliveries come from the dispatch thread alone, so their
    // counters are bumped without a locked instruction; IOCTL calls come from two threads.
    void Delivered(unsigned index, DeliveryCall call, uint64_t nanoseconds, bool failed) {
        PluginCounters& c = counters_[index % StatisticsIndexes];
        if (call == DeliveryCall::Write) {
            Bump(c.writes, 1);
            if (failed) Bump(c.writeFailures, 1);
            Bump(c.writeNs, nanoseconds);
            if (nanoseconds > c.writeMaxNs.load(std::memory_order_relaxed))
                c.writeMaxNs.store(nanoseconds, std::memory_order_relaxed);
            Bump(c.writeBuckets[Bucket(nanoseconds)], 1);
            return;
        }
        c.ioctls.fetch_add(1, std::memory_order_relaxed);
        if (failed) c.ioctlFailures.fetch_add(1, std::memory_order_relaxed);
        c.ioctlNs.fetch_add(nanoseconds, std::memory_order_relaxed);
        for (uint64_t seen = c.ioctlMaxNs.load(std::memory_order_relaxed);
             nanoseconds > seen && !c.ioctlMaxNs.compare_exchange_weak(seen, nanoseconds, std::memory_order_relaxed);) {
        }
        c.buckets[Bucket(nanoseconds)].fetch_add(1, std::memory_order_relaxed);
    }
    // An event the dispatch loop took from the queue, by its source's index; dispatch thread only.
    void Dispatched(unsigned sourceIndex) {
        Bump(counters_[sourceIndex % StatisticsIndexes].raised, 1);
        Bump(dispatched_, 1);
    }
    // An event the core answered with a refusal, by its source's index; any thread.
    void Refused(unsigned sourceIndex) {
        counters_[sourceIndex % StatisticsIndexes].refused.fetch_add(1, std::memory_order_relaxed);
    }
    // The number of events the dispatch loop took at once.
    void Batch(uint64_t events) {
        lastBatch_.store(events, std::memory_order_relaxed);
        if (events > peakBatch_.load(std::memory_order_relaxed)) peakBatch_.store(events, std::memory_order_relaxed);
    }

    PluginCounterSnapshot Snapshot(unsigned index) const;
    uint64_t DispatchedEvents() const { return dispatched_.load(std::memory_order_relaxed); }
    uint64_t PeakBatch() const { return peakBatch_.load(std::memory_order_relaxed); }

    static int Bucket(uint64_t nanoseconds) {
        const uint64_t micros = nanoseconds / 1000;
        if (micros == 0) return 0;
        const int bucket = 64 - __builtin_clzll(micros);
        return bucket < DeliveryBuckets ? bucket : DeliveryBuckets - 1;
    }

private:
    // The one writer's increment: readers on other threads see the old or the new value.
    static void Bump(std::atomic<uint64_t>& counter, uint64_t by) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    PluginCounters counters_[StatisticsIndexes];
    alignas(64) std::atomic<uint64_t> dispatched_{0};
    std::atomic<uint64_t> lastBatch_{0};
    std::atomic<uint64_t> peakBatch_{0};
};
