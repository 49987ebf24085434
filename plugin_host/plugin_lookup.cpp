/*
 * Resolves a plugin index to a self-contained call entry, with a member pointer choosing which
 * function is copied from the record.
 */
#include "plugin_host/plugin_lookup.h"

PluginEntry EntryOf(const PLUGININFO& plugin, PluginEntryFn PLUGININFO::*which) {
    PluginEntry entry;
    if (!(plugin.*which)) return entry;
    entry.call = plugin.*which;
    entry.id = plugin.loadOut.pluginId;
    entry.filename = plugin.filename;
    return entry;
}

PluginEntry FindPluginByIndex(const dvrcore& core, unsigned index, PluginEntryFn PLUGININFO::*which) {
    std::shared_lock<std::shared_mutex> lock(core.pluginsMutex);
    for (const PLUGININFO& plugin : core.plugins) {
        // A match ends the search even when its entry is empty, so later duplicates are not tried.
        if (plugin.Index() == index) return EntryOf(plugin, which);
    }
    return PluginEntry();
}
