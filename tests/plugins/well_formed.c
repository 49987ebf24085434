/* A plugin with nothing to complain about: every entry point it asks for is there, it takes two
   classes of kind 0x2 events by Write, and it says hello through the core's callback from Load. */
#include <string.h>

#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* request = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    result->pluginId = 0x2b0000;
    result->interestMasks[1] = 0x6;
    result->acceptsWrite = 1;
    result->logLevelDefault = 50;

    static const char text[] = "well formed loading";
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = result->pluginId;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    event.data = (void*)text;
    event.length = (int32_t)sizeof text;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    request->callback(&event, &answer);
    return 0;
}

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

int32_t Write(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
