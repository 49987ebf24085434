/* Load prints to standard output and raises a log message whose text has a quote, a control byte
   and a byte that is no UTF-8, and no terminator within its length. */
#include <stdio.h>
#include <string.h>

#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* request = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    result->pluginId = 0x340000;

    printf("noise from the plugin\n");
    fflush(stdout);

    static const char text[] =
        "say \"hi\"\x01\xff"
        "XXXX";
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = result->pluginId;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = 50;
    event.data = (void*)text;
    event.length = 10; /* up to and including the 0xff byte */
    _EventParmsOut answer = {sizeof answer, 1, 0};
    request->callback(&event, &answer);
    return 0;
}
