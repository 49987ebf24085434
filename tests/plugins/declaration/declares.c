/* A plugin declared for the boundary DECLARED_MAJOR.DECLARED_MINOR (built once for each case of
   the core's check), or, with DECLARED_MALFORMED, exporting the declaration's name for an object
   too small to be one. Load logs that it was called, which the core must not do for a plugin it
   refuses. */
#include "plugin_host/plugin_abi.h"

#ifdef DECLARED_MALFORMED
DVR_PLUGIN_EXPORT const uint32_t DvrPluginDeclared = 20;
#else
DVR_PLUGIN_DECLARE_FOR(DECLARED_MAJOR, DECLARED_MINOR, "declares", "1.0", "a plugin of the declaration tests");
#endif

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    ((_LoadParmsOut*)out)->pluginId = DECLARED_ID;
    DvrLog(load->callback, DECLARED_ID, LogLevelInfo, "declares: Load called");
    return 0;
}
