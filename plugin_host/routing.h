// Which plugins an event reaches, decided from what each plugin declared at Load and which entry
// points it has. Pure, so that whatever shows a plugin's routing decides as the dispatch loop does.
#pragma once

#include <cstdint>

#include "plugin_host/plugin_abi.h"

// The kind bits that select interest masks 0 to 8.
constexpr uint64_t MaskSelectors[9] = {KindMask0, KindMask1, KindMask2, KindMask3, KindMask4,
                                       KindMask5, KindMask6, KindMask7, KindMask8};
constexpr uint64_t AnyMaskSelector =
    KindMask0 | KindMask1 | KindMask2 | KindMask3 | KindMask4 | KindMask5 | KindMask6 | KindMask7 | KindMask8;

// Bits 0..23 kept, bit 24 clear, bits 24..62 moved up one place; plugin authors get the same.
inline uint64_t DispatchMatchValue(uint64_t classBits) {
    return DvrEventMatchValue(classBits);
}

// Whether one of the masks that kind selects covers match: (match & mask) == match.
inline bool SelectedMaskCovers(const _LoadParmsOut& declared, uint64_t kind, uint64_t match) {
    for (int k = 0; k < 9; ++k) {
        if ((kind & MaskSelectors[k]) && (match & declared.interestMasks[k]) == match) return true;
    }
    return false;
}

enum class Delivery { None, Write, UpdateConfig };

// How the dispatch loop hands an event of `kind` raised by `sourceId`, with match value `match`,
// to a plugin that declared `declared`.
inline Delivery DeliveryTo(const _LoadParmsOut& declared, bool hasWrite, bool hasIoctl, uint64_t kind,
                           uint64_t sourceId, uint64_t match) {
    if ((kind & KindConfigUpdate) && declared.pluginId != sourceId)
        return hasIoctl ? Delivery::UpdateConfig : Delivery::None;
    if (!(kind & AnyMaskSelector) || !declared.acceptsWrite || !hasWrite) return Delivery::None;
    return SelectedMaskCovers(declared, kind, match) ? Delivery::Write : Delivery::None;
}

// What DeliveryTo needs of one plugin, gathered once so that a delivery looks only at the masks
// the event's kind selects. RouteDelivery(RouteOf(...), ...) decides exactly as DeliveryTo.
struct PluginRoute {
    uint64_t pluginId = 0;
    bool hasIoctl = false;
    uint64_t writeKinds = 0;      // selectors whose mask can lead to a Write (none without one)
    uint64_t coverAll = 0;        // selectors whose mask covers every match value
    uint64_t maskAtBit[11] = {};  // interest mask by the bit position of its selector
};

inline PluginRoute RouteOf(const _LoadParmsOut& declared, bool hasWrite, bool hasIoctl) {
    PluginRoute route;
    route.pluginId = declared.pluginId;
    route.hasIoctl = hasIoctl;
    if (!declared.acceptsWrite || !hasWrite) return route;
    route.writeKinds = AnyMaskSelector;
    for (int k = 0; k < 9; ++k) {
        const int bit = __builtin_ctzll(MaskSelectors[k]);
        route.maskAtBit[bit] = declared.interestMasks[k];
        if (declared.interestMasks[k] == ~uint64_t{0}) route.coverAll |= MaskSelectors[k];
    }
    return route;
}

inline Delivery RouteDelivery(const PluginRoute& route, uint64_t kind, uint64_t sourceId, uint64_t match) {
    if ((kind & KindConfigUpdate) && route.pluginId != sourceId)
        return route.hasIoctl ? Delivery::UpdateConfig : Delivery::None;
    uint64_t selected = kind & route.writeKinds;
    if (!selected) return Delivery::None;
    if (selected & route.coverAll) return Delivery::Write;
    for (; selected; selected &= selected - 1) {
        if ((match & route.maskAtBit[__builtin_ctzll(selected)]) == match) return Delivery::Write;
    }
    return Delivery::None;
}

// Whether a keyed request of `kind` with match value `match` (RequestMatchValue) starts a request
// reader thread in a plugin that declared `declared`.
inline bool StartsRequestReader(const _LoadParmsOut& declared, bool hasRead, uint64_t kind, uint64_t match) {
    return declared.wantsAsyncReader && hasRead && SelectedMaskCovers(declared, kind, match);
}
