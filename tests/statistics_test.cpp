// Delivery statistics are kept in ticks of the delivery clock and read in nanoseconds: the
// histogram, the slow threshold and the figures read back must agree with the nanosecond
// definitions, whichever clock this machine gives. Only some Writes are timed: the figures must be
// scaled from those, and the watchdog must measure the long untimed ones.
#include "live_view/statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int64_t Second = 1000000000;

// The bucket a delivery of nanoseconds falls in, by the histogram's definition.
int BucketOfNanos(int64_t nanoseconds) {
    const uint64_t micros = static_cast<uint64_t>(nanoseconds) / 1000;
    int bucket = 0;
    while (micros >> bucket) ++bucket;
    return bucket < DeliveryBuckets ? bucket : DeliveryBuckets - 1;
}

std::unique_ptr<CoreStatistics> Calibrated(int64_t slowNs) {
    CalibrateDeliveryClock();
    auto statistics = std::make_unique<CoreStatistics>();
    statistics->Calibrate(slowNs);
    return statistics;
}

TEST(Statistics, TicksFallInTheBucketsAndSlowThresholdTheirNanosecondsDefine) {
    auto statistics = Calibrated(Second);
    // Each bucket's edges, and either side of the slow threshold, in the one-writer and the
    // two-thread counters.
    std::vector<int64_t> durations = {0, 1, 999, Second - 1, Second, Second + 1, 40 * Second};
    for (int b = 1; b < DeliveryBuckets; ++b) {
        const int64_t edge = (int64_t{1} << (b - 1)) * 1000;
        durations.insert(durations.end(), {edge - 1, edge});
    }
    for (const DeliveryCall call : {DeliveryCall::Write, DeliveryCall::Ioctl}) {
        for (const int64_t ns : durations) {
            SCOPED_TRACE(testing::Message() << (call == DeliveryCall::Write ? "write " : "ioctl ") << ns << " ns");
            // The fewest ticks that read as ns, and one fewer.
            const uint64_t ticks = DeliveryTicksFor(ns);
            ASSERT_GE(DeliveryNanos(ticks), ns);
            if (ticks > 0) {
                ASSERT_LT(DeliveryNanos(ticks - 1), ns);
            }
            for (const uint64_t t : {ticks, ticks + 1}) {
                CoreStatistics& s = *statistics;
                const PluginCounterSnapshot before = s.Snapshot(7);
                const int64_t read = DeliveryNanos(t);
                EXPECT_EQ(s.Delivered(7, call, t, false), read >= Second);
                const PluginCounterSnapshot after = s.Snapshot(7);
                const int bucket = BucketOfNanos(read);
                EXPECT_EQ(after.buckets[bucket], before.buckets[bucket] + 1) << "bucket " << bucket;
                EXPECT_EQ(after.Deliveries(), before.Deliveries() + 1);
            }
        }
    }
}

TEST(Statistics, FiguresReadBackInNanosecondsAndACountThatWentBackwardsIsNoTime) {
    auto statistics = Calibrated(Second);
    CoreStatistics& s = *statistics;
    const uint64_t slow = DeliveryTicksFor(3 * Second / 2), fast = DeliveryTicksFor(5000);
    EXPECT_TRUE(s.Delivered(3, DeliveryCall::Write, slow, false));
    EXPECT_FALSE(s.Delivered(3, DeliveryCall::Write, fast, true));
    // A counter read on another processor a hair behind the first read.
    EXPECT_FALSE(s.Delivered(3, DeliveryCall::Write, uint64_t{0} - 40, false));
    EXPECT_FALSE(s.Delivered(3, DeliveryCall::Ioctl, uint64_t{0} - 40, false));
    EXPECT_FALSE(s.Delivered(3, DeliveryCall::Ioctl, fast, true));

    const PluginCounterSnapshot c = s.Snapshot(3);
    EXPECT_EQ(c.writes, 3u);
    EXPECT_EQ(c.writeFailures, 1u);
    EXPECT_EQ(c.ioctls, 2u);
    EXPECT_EQ(c.ioctlFailures, 1u);
    // Whole figures may round a nanosecond either way from the sum of their parts.
    EXPECT_NEAR(static_cast<double>(c.writeNs), static_cast<double>(DeliveryNanos(slow) + DeliveryNanos(fast)), 2);
    EXPECT_EQ(c.writeMaxNs, static_cast<uint64_t>(DeliveryNanos(slow)));
    EXPECT_EQ(c.ioctlMaxNs, static_cast<uint64_t>(DeliveryNanos(fast)));
    EXPECT_EQ(c.buckets[0], 2u);  // the two that went backwards
    // Five deliveries: the median is in the 5 us bucket, the slowest in the 1.5 s one.
    EXPECT_EQ(c.QuantileNs(0.5), 8000u);
    EXPECT_EQ(c.QuantileNs(1.0), (uint64_t{1} << BucketOfNanos(3 * Second / 2)) * 1000);
    // Another plugin's counters are untouched.
    EXPECT_EQ(s.Snapshot(4).Deliveries(), 0u);
}

TEST(Statistics, OneWriteInEachRunIsTimedAndTheFiguresAreScaledFromThoseWhileCountsStayExact) {
    auto statistics = Calibrated(Second);
    CoreStatistics& s = *statistics;
    constexpr int64_t TimedNs = 50000;
    struct Plugin {
        unsigned index;
        uint64_t writes, failures = 0;
    };
    // Two plugins, interleaved: each has runs of its own.
    Plugin plugins[] = {{3, 100}, {4, 20}};
    for (uint64_t n = 0; n < 100; ++n) {
        for (Plugin& p : plugins) {
            if (n >= p.writes) continue;
            SCOPED_TRACE(testing::Message() << "plugin " << p.index << " write " << n);
            const bool timed = s.BeginWrite(p.index);
            ASSERT_EQ(timed, n % WriteSampling == 0);
            // Only the timed ones take a while, so the figures show whether they were scaled.
            if (timed) {
                const int64_t until = MonotonicNanos() + TimedNs;
                while (MonotonicNanos() < until) {
                }
            }
            const bool failed = n % 10 == 0;
            p.failures += failed;
            uint64_t ticks = 0;
            EXPECT_FALSE(s.EndWrite(p.index, timed, failed, &ticks));
        }
    }
    for (const Plugin& p : plugins) {
        SCOPED_TRACE(testing::Message() << "plugin " << p.index);
        const PluginCounterSnapshot c = s.Snapshot(p.index);
        EXPECT_EQ(c.writes, p.writes);
        EXPECT_EQ(c.writeFailures, p.failures);
        // Every timed Write took 50 us or more and stands for the untimed ones of its run.
        EXPECT_GE(c.writeNs, p.writes * TimedNs);
        EXPECT_GE(c.writeMaxNs, static_cast<uint64_t>(TimedNs));
        uint64_t histogram = 0;
        for (const uint64_t count : c.buckets) histogram += count;
        EXPECT_NEAR(static_cast<double>(histogram), static_cast<double>(p.writes), DeliveryBuckets / 2.0);
        EXPECT_GE(c.QuantileNs(0.5), 64000u);
    }
}

TEST(Statistics, TheWatchdogMeasuresAnUntimedWriteItSawRunningOnceItEnds) {
    constexpr int64_t Ms = 1000000, Start = 10 * Second;
    struct Case {
        const char* what;
        bool timed;                  // the watched Write is the first of a run
        std::vector<int64_t> looks;  // ms after Start while the Write runs; a look at 0 before it
        int64_t endLook;             // the first look after it ended
        bool reported;
        int64_t ns;  // from the middle of [0, first look] to the middle of [last look, end look]
        bool slow;
    };
    const Case cases[] = {
        {"seen at one look only", false, {100}, 110, false, 0, false},
        {"seen across looks, shorter than the threshold", false, {100, 500}, 510, true, 455 * Ms, false},
        {"seen across looks, slow", false, {100, 600, 1200}, 1210, true, 1155 * Ms, true},
        {"timed, so left to the dispatch thread", true, {100, 1200}, 1210, false, 0, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        auto statistics = Calibrated(Second);
        CoreStatistics& s = *statistics;
        uint64_t ticks = 0;
        if (!test.timed) {
            ASSERT_TRUE(s.BeginWrite(5));
            s.EndWrite(5, true, false, &ticks);
        }
        WatchedCall ended{};
        bool busy = true;
        EXPECT_FALSE(s.Watch(Start, &ended, &busy));
        EXPECT_FALSE(busy);
        const bool timed = s.BeginWrite(5);
        ASSERT_EQ(timed, test.timed);
        for (const int64_t look : test.looks) {
            EXPECT_FALSE(s.Watch(Start + look * Ms, &ended, &busy));
            EXPECT_TRUE(busy);
        }
        s.EndWrite(5, timed, false, &ticks);
        EXPECT_EQ(s.Watch(Start + test.endLook * Ms, &ended, &busy), test.reported);
        EXPECT_FALSE(busy);
        // Once per call.
        EXPECT_FALSE(s.Watch(Start + (test.endLook + 10) * Ms, &ended, &busy));
        const PluginCounterSnapshot c = s.Snapshot(5);
        EXPECT_EQ(c.writes, test.timed ? 1u : 2u);
        if (!test.reported) {
            EXPECT_LT(c.writeMaxNs, static_cast<uint64_t>(Second / 10));
            continue;
        }
        EXPECT_EQ(ended.index, 5u);
        EXPECT_EQ(ended.call, DeliveryCall::Write);
        EXPECT_EQ(ended.ns, test.ns);
        EXPECT_EQ(ended.slow, test.slow);
        // Counted exactly, beside the timed Write that stands for nothing else.
        EXPECT_NEAR(static_cast<double>(c.writeMaxNs), static_cast<double>(test.ns), 2);
        EXPECT_GE(c.writeNs, c.writeMaxNs);
        EXPECT_EQ(c.buckets[BucketOfNanos(test.ns)], 1u);
    }
}

}  // namespace
