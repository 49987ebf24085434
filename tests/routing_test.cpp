// The per-plugin route table the dispatch loop uses must decide every delivery exactly as the
// plain decision that dvrcore-inspect and the plugin harness show.
#include "plugin_host/routing.h"

#include <gtest/gtest.h>

#include <random>

namespace {

const char* Name(Delivery d) {
    return d == Delivery::Write ? "write" : d == Delivery::UpdateConfig ? "update config" : "none";
}

TEST(Routing, RouteTableDecidesAsDeliveryToOverRandomDeclarations) {
    std::mt19937_64 random(20261221);
    const auto bit = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    // Masks that cover a match, miss it by one bit, cover nothing or everything, or are noise.
    const auto maskFor = [&](uint64_t match) -> uint64_t {
        switch (random() % 6) {
            case 0:
                return 0;
            case 1:
                return ~uint64_t{0};
            case 2:
                return match | random();
            case 3:
                return match & ~(uint64_t{1} << (random() % 64));
            case 4:
                return match;
            default:
                return random();
        }
    };
    int outcomes[3] = {};
    for (int round = 0; round < 200000; ++round) {
        const uint64_t classBits = bit(20) ? 0 : random() & random();
        const uint64_t match = DispatchMatchValue(classBits);
        _LoadParmsOut declared{};
        declared.pluginId = 0x10000 + (random() % 4);
        declared.acceptsWrite = bit(80);
        for (uint64_t& mask : declared.interestMasks) mask = maskFor(match);
        const bool hasWrite = bit(85), hasIoctl = bit(70);
        // Mostly one or two selector bits, now and then the update bit or stray high bits.
        uint64_t kind = 0;
        const int selectors = static_cast<int>(random() % 3);
        for (int s = 0; s < selectors; ++s) kind |= MaskSelectors[random() % 9];
        if (bit(15)) kind |= KindConfigUpdate;
        if (bit(10)) kind |= random() & ~(AnyMaskSelector | KindConfigUpdate);
        const uint64_t sourceId = bit(30) ? declared.pluginId : 0x10000 + (random() % 4);

        const Delivery expected = DeliveryTo(declared, hasWrite, hasIoctl, kind, sourceId, match);
        const Delivery got = RouteDelivery(RouteOf(declared, hasWrite, hasIoctl), kind, sourceId, match);
        ASSERT_EQ(got, expected) << "round " << round << ": kind 0x" << std::hex << kind << " match 0x" << match
                                 << " source 0x" << sourceId << " plugin 0x" << declared.pluginId << " accepts "
                                 << +declared.acceptsWrite << " write " << hasWrite << " ioctl " << hasIoctl << ": got "
                                 << Name(got) << ", expected " << Name(expected);
        ++outcomes[static_cast<int>(expected)];
    }
    // The draw must exercise every outcome often, or the comparison above proves little.
    for (int outcome = 0; outcome < 3; ++outcome) EXPECT_GT(outcomes[outcome], 10000) << Name(Delivery(outcome));
}

}  // namespace
