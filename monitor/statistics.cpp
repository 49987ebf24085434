#include "monitor/statistics.h"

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
    for (int b = 0; b < DeliveryBuckets; ++b) s.buckets[b] = c.buckets[b].load(std::memory_order_relaxed);
    return s;
}
