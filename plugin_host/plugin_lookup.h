// How threads other than the main thread reach the plugin list. The list changes only on the
// main thread with pluginsMutex held exclusively; VisitPlugins reads it with the mutex held
// shared, so the caller copies what it needs and lets go before it calls into a plugin.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/dvrcore.h"

// Calls visit(const PLUGININFO&) for every plugin in list order with pluginsMutex held shared.
// visit must only copy from the record: no plugin call, no logging, no other lock.
template <typename Visit>
void VisitPlugins(const dvrcore& core, Visit visit) {
    SharedLock lock(core.pluginsMutex);
    for (const PLUGININFO& plugin : core.plugins) visit(plugin);
}
