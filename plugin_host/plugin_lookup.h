// How threads other than the main thread reach the plugin list. The list changes only on the
// main thread with pluginsMutex held exclusively; these helpers read it with the mutex held
// shared, copy what the caller needs and let go before the caller calls into a plugin.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"

// What a thread needs to call one entry point of one plugin. Plugins stay mapped until the stop
// sequence unloads them, after the I/O thread has been joined and request readers have ended.
struct PluginEntry {
    PluginEntryFn call = nullptr;
    uint64_t id = 0;
    std::string filename;
    explicit operator bool() const { return call != nullptr; }
};

// Calls visit(const PLUGININFO&) for every plugin in list order with pluginsMutex held shared.
// visit must only copy from the record: no plugin call, no logging, no other lock.
template <typename Visit>
void VisitPlugins(const dvrcore& core, Visit visit) {
    std::shared_lock<std::shared_mutex> lock(core.pluginsMutex);
    for (const PLUGININFO& plugin : core.plugins) visit(plugin);
}

// Inside visit: the entry point `which` (for example &PLUGININFO::IOCTL) of plugin; empty when
// the plugin lacks it.
PluginEntry EntryOf(const PLUGININFO& plugin, PluginEntryFn PLUGININFO::*which);

// The first plugin in list order whose index is `index`, with its entry point `which`. Empty
// when no plugin has the index or the first one lacks that entry point.
PluginEntry FindPluginByIndex(const dvrcore& core, unsigned index, PluginEntryFn PLUGININFO::*which);

// The entry point `which` of every plugin, in list order, for which select(const PLUGININFO&)
// answers true and which has that entry point (select runs under the lock, as visit does).
template <typename Select>
std::vector<PluginEntry> CollectPlugins(const dvrcore& core, PluginEntryFn PLUGININFO::*which, Select select) {
    std::vector<PluginEntry> entries;
    VisitPlugins(core, [&](const PLUGININFO& plugin) {
        if (!select(plugin)) return;
        PluginEntry entry = EntryOf(plugin, which);
        if (entry) entries.push_back(std::move(entry));
    });
    return entries;
}
