#include "live_view/statistics.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace delivery_clock {
bool useCounter = false;
double nanosPerTick = 1.0;
}  // namespace delivery_clock

void CalibrateDeliveryClock() {
    static bool done = false;
    if (done) return;
    done = true;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Invariant counter: CPUID 0x80000007, EDX bit 8.
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) || !(edx & (1u << 8))) return;
    const int64_t clock0 = MonotonicNanos();
    const uint64_t ticks0 = __rdtsc();
    int64_t clock1 = clock0;
    uint64_t ticks1 = ticks0;
    while (clock1 - clock0 < 2000000) {
        clock1 = MonotonicNanos();
        ticks1 = __rdtsc();
    }
    if (ticks1 <= ticks0) return;
    delivery_clock::nanosPerTick = static_cast<double>(clock1 - clock0) / static_cast<double>(ticks1 - ticks0);
    delivery_clock::useCounter = true;
#endif
}

uint64_t PluginCounterSnapshot::QuantileNs(double q) const {
    uint64_t total = 0;
    for (const uint64_t count : buckets) total += count;
    if (total == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (int b = 0; b < DeliveryBuckets; ++b) {
        seen += buckets[b];
        if (seen >= rank) return b == 0 ? 1000 : (uint64_t{1} << b) * 1000;
    }
    return (uint64_t{1} << (DeliveryBuckets - 1)) * 1000;
}

uint64_t DeliveryTicksFor(int64_t nanoseconds) {
    if (nanoseconds <= 0) return 0;
    if (!delivery_clock::useCounter) return static_cast<uint64_t>(nanoseconds);
    // The double's rounding can put the estimate a tick or two off either way.
    uint64_t ticks = static_cast<uint64_t>(static_cast<double>(nanoseconds) / delivery_clock::nanosPerTick);
    while (DeliveryNanos(ticks) < nanoseconds) ++ticks;
    while (ticks > 0 && DeliveryNanos(ticks - 1) >= nanoseconds) --ticks;
    return ticks;
}

void CoreStatistics::Calibrate(int64_t slowNs) {
    bucketStart_[0] = 0;
    for (int b = 1; b < DeliveryBuckets; ++b) bucketStart_[b] = DeliveryTicksFor((int64_t{1} << (b - 1)) * 1000);
    slowTicks_ = DeliveryTicksFor(slowNs);
    slowNs_ = slowNs;
}

int CoreStatistics::BucketOf(uint64_t ticks) const {
    int b = DeliveryBuckets - 1;
    while (ticks < bucketStart_[b]) --b;
    return b;
}

bool CoreStatistics::CountLongWrite(CallCounters& c, uint64_t ticks) {
    if (static_cast<int64_t>(ticks) < 0) ticks = 0;
    Bump(c.ticks, ticks);
    if (ticks > c.maxTicks.load(std::memory_order_relaxed)) c.maxTicks.store(ticks, std::memory_order_relaxed);
    Bump(c.buckets[BucketOf(ticks)], 1);
    return ticks >= slowTicks_;
}

bool CoreStatistics::CountIoctl(CallCounters& c, uint64_t ticks, bool failed) {
    if (static_cast<int64_t>(ticks) < 0) ticks = 0;
    c.calls.fetch_add(1, std::memory_order_relaxed);
    if (failed) c.failures.fetch_add(1, std::memory_order_relaxed);
    c.ticks.fetch_add(ticks, std::memory_order_relaxed);
    for (uint64_t seen = c.maxTicks.load(std::memory_order_relaxed);
         ticks > seen && !c.maxTicks.compare_exchange_weak(seen, ticks, std::memory_order_relaxed);) {
    }
    c.buckets[BucketOf(ticks)].fetch_add(1, std::memory_order_relaxed);
    return ticks >= slowTicks_;
}

bool CoreStatistics::Watch(int64_t nowNs, WatchedCall* ended, bool* busy) {
    const uint64_t word = callWord_.load(std::memory_order_relaxed);
    bool found = false;
    if (runningWord_ != 0 && word != runningWord_) {
        // A call seen at one look only may have taken nanoseconds; the samples account for it.
        if (runningSeenTwice_) {
            const unsigned index = static_cast<unsigned>(runningWord_ & 0xff);
            const int64_t endNs = lookedNs_ + (nowNs - lookedNs_) / 2;
            const int64_t ns = std::max<int64_t>(0, endNs - runningFromNs_);
            const uint64_t ticks = DeliveryTicksFor(ns);
            CallCounters& c = counters_[index].watched;
            Bump(c.calls, 1);
            Bump(c.ticks, ticks);
            if (ticks > c.maxTicks.load(std::memory_order_relaxed)) c.maxTicks.store(ticks, std::memory_order_relaxed);
            Bump(c.buckets[BucketOf(ticks)], 1);
            *ended = WatchedCall{index, DeliveryCall::Write, ns, ns >= slowNs_};
            found = true;
        }
        runningWord_ = 0;
    }
    if (runningWord_ != 0 && runningWord_ == word) {
        runningSeenTwice_ = true;
    } else if ((word & call_word::Busy) && !(word & call_word::Timed)) {
        runningWord_ = word;
        // It began after the last look saw something else; the first look is the only bound.
        runningFromNs_ = lookedNs_ != 0 ? lookedNs_ + (nowNs - lookedNs_) / 2 : nowNs;
        runningSeenTwice_ = false;
    }
    lookedWord_ = word;
    lookedNs_ = nowNs;
    *busy = (word & call_word::Busy) != 0;
    return found;
}

PluginCounterSnapshot CoreStatistics::Snapshot(unsigned index) const {
    const PluginCounters& c = counters_[index % StatisticsIndexes];
    const auto nanos = [](const std::atomic<uint64_t>& ticks) {
        return static_cast<uint64_t>(DeliveryNanos(ticks.load(std::memory_order_relaxed)));
    };
    PluginCounterSnapshot s{};
    s.writes = writeCalls_[index % StatisticsIndexes].load(std::memory_order_relaxed);
    s.writeFailures = c.write.failures.load(std::memory_order_relaxed);
    // The timed Writes stand for all but the long ones the watchdog measured.
    const uint64_t watched = std::min(s.writes, c.watched.calls.load(std::memory_order_relaxed));
    const uint64_t timed = c.write.timed.load(std::memory_order_relaxed);
    const double scale = timed == 0 ? 0.0 : std::max(1.0, static_cast<double>(s.writes - watched) / timed);
    const auto scaled = [scale](uint64_t value) {
        return static_cast<uint64_t>(std::llround(static_cast<double>(value) * scale));
    };
    s.writeNs = scaled(nanos(c.write.ticks)) + nanos(c.watched.ticks);
    s.writeMaxNs = std::max(nanos(c.write.maxTicks), nanos(c.watched.maxTicks));
    s.ioctls = c.ioctl.calls.load(std::memory_order_relaxed);
    s.ioctlFailures = c.ioctl.failures.load(std::memory_order_relaxed);
    s.ioctlNs = nanos(c.ioctl.ticks);
    s.ioctlMaxNs = nanos(c.ioctl.maxTicks);
    s.raised = raised_[index % StatisticsIndexes].load(std::memory_order_relaxed);
    s.refused = c.refused.load(std::memory_order_relaxed);
    for (int b = 0; b < DeliveryBuckets; ++b)
        s.buckets[b] = c.ioctl.buckets[b].load(std::memory_order_relaxed) +
                       scaled(c.write.buckets[b].load(std::memory_order_relaxed)) +
                       c.watched.buckets[b].load(std::memory_order_relaxed);
    return s;
}

void CoreStatistics::CallHistogram(unsigned index, DeliveryCall call, uint64_t counts[DeliveryBuckets],
                                   uint64_t* sumNs) const {
    const PluginCounters& c = counters_[index % StatisticsIndexes];
    const auto nanos = [](const std::atomic<uint64_t>& ticks) {
        return static_cast<uint64_t>(DeliveryNanos(ticks.load(std::memory_order_relaxed)));
    };
    if (call == DeliveryCall::Ioctl) {
        for (int b = 0; b < DeliveryBuckets; ++b) counts[b] = c.ioctl.buckets[b].load(std::memory_order_relaxed);
        *sumNs = nanos(c.ioctl.ticks);
        return;
    }
    for (int b = 0; b < DeliveryBuckets; ++b)
        counts[b] = c.write.buckets[b].load(std::memory_order_relaxed) * WriteSampling +
                    c.watched.buckets[b].load(std::memory_order_relaxed);
    *sumNs = nanos(c.write.ticks) * WriteSampling + nanos(c.watched.ticks);
}
