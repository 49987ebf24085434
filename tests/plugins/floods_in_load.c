/* Load raises log messages through the callback without pause and never returns. */
#include <string.h>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* request = (const _LoadParmsIn*)in;
    ((_LoadParmsOut*)out)->pluginId = 0x3d0000;
    MarkProcess("floods_in_load.pids");
    static char text[1000];
    memset(text, 'x', sizeof text - 1);
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = 0x3d0000;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    event.data = text;
    event.length = (int32_t)sizeof text;
    for (;;) {
        _EventParmsOut answer = {sizeof answer, 1, 0};
        request->callback(&event, &answer);
    }
    return 0;
}
