/* A plugin written in plain C against the plugin authors' header. It says hello through the
   event callback when loaded, so a test sees the records cross the boundary intact. */
#include <string.h>

#include "plugin_host/plugin_abi.h"

static EventCallbackFn callback;

int32_t Load(void* in, void* out) {
    _LoadParmsIn* load = (_LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    if (load->recordSize != sizeof(_LoadParmsIn) || load->version != 3 || result->recordSize != sizeof(_LoadParmsOut))
        return 9;
    callback = load->callback;
    result->pluginId = 0x10000;
    return 0;
}

/* Raised from Open, when the core knows the plugin's name. */
int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;

    static const char text[] = "hello from a C plugin";
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = (int32_t)sizeof text;
    event.data = (void*)text;
    event.sourceId = 0x10000;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    _EventParmsOut answer = {sizeof(_EventParmsOut), 1, 0};
    callback(&event, &answer);
    return 0;
}
