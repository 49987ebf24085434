/* Built with -fvisibility=hidden: only what DVR_PLUGIN_EXPORT marks is exported, so the core finds
   Load and Open while HiddenHelper stays invisible. It declares default level 50 and logs through
   the header's helper from Open: a message below the threshold, one at it naming the level the
   query answers, and one longer than the helper's 511 characters. */
#include <dvrcore/plugin_abi.h>
#include <string.h>

#define HiddenExportId UINT64_C(0x120000)

static EventCallbackFn callback;

/* Not static, yet not exported. */
int32_t HiddenHelper(void) {
    return 7;
}

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* declared = (_LoadParmsOut*)out;
    callback = load->callback;
    declared->pluginId = HiddenExportId;
    declared->logLevelDefault = LogLevelWarning;
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Open(void* in, void* out) {
    char longText[601];
    (void)in;
    (void)out;
    DvrLog(callback, HiddenExportId, LogLevelInfo, "below the threshold %d", HiddenHelper());
    DvrLog(callback, HiddenExportId, LogLevelWarning, "threshold %d", (int)DvrLogLevel(callback, HiddenExportId));
    memset(longText, 'x', sizeof longText - 1);
    longText[sizeof longText - 1] = '\0';
    DvrLog(callback, HiddenExportId, LogLevelCritical, "long:%s", longText);
    return 0;
}
