#include "monitor/statistics.h"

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
    const uint64_t total = Deliveries();
    if (total == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (int b = 0; b < DeliveryBuckets; ++b) {
        seen += buckets[b];
        if (seen >= rank) return b == 0 ? 1000 : (uint64_t{1} << b) * 1000;
    }
    return (uint64_t{1} << (DeliveryBuckets - 1)) * 1000;
}

PluginCounterSnapshot CoreStatistics::Snapshot(unsigned index) const {
    const PluginCounters& c = counters_[index % StatisticsIndexes];
    PluginCounterSnapshot s{};
    s.writes = c.writes.load(std::memory_order_relaxed);
    s.writeFailures = c.writeFailures.load(std::memory_order_relaxed);
    s.writeNs = c.writeNs.load(std::memory_order_relaxed);
    s.writeMaxNs = c.writeMaxNs.load(std::memory_order_relaxed);
    s.ioctls = c.ioctls.load(std::memory_order_relaxed);
    s.ioctlFailures = c.ioctlFailures.load(std::memory_order_relaxed);
    s.ioctlNs = c.ioctlNs.load(std::memory_order_relaxed);
    s.ioctlMaxNs = c.ioctlMaxNs.load(std::memory_order_relaxed);
    s.raised = c.raised.load(std::memory_order_relaxed);
    s.refused = c.refused.load(std::memory_order_relaxed);
    for (int b = 0; b < DeliveryBuckets; ++b)
        s.buckets[b] = c.buckets[b].load(std::memory_order_relaxed) + c.writeBuckets[b].load(std::memory_order_relaxed);
    return s;
}
