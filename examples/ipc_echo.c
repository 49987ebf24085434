/* A plugin that talks to the supervisor: every packet the supervisor sends to plugin index 10
   comes back to it unchanged except for the type, which is raised by 0x1000.

   Try it under the development supervisor (build/dev_supervisor) with
       send 10 3 48656c6c6f
   and the same bytes come back as type 0x1003.

   Packets for the supervisor are raised as KindToSupervisor events. Their buffer must come from
   malloc: it belongs to the core from the call on, whatever the result, and the core frees it. */
#include <dvrcore/plugin_abi.h>
#include <stdlib.h>
#include <string.h>

/* Who the plugin is, and the boundary version it was built for, which the core checks. */
DVR_PLUGIN_DECLARE("ipc_echo", "1.0", "answers every supervisor packet with the same packet");

#define EchoId UINT64_C(0x000A0000) /* plugin index 10 */

static EventCallbackFn callback;

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    _LoadParmsIn* load = (_LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    callback = load->callback;
    result->pluginId = EchoId;
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
DVR_PLUGIN_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
DVR_PLUGIN_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

/* Runs on the core's I/O thread; the packet is only valid during the call. */
DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void* out) {
    _IoctlParmsIn* ioctl = (_IoctlParmsIn*)in;
    _IoctlParmsOut* result = (_IoctlParmsOut*)out;
    if (ioctl->code != IoctlIpcPacket || !ioctl->data || ioctl->length < IpcPacketHeaderSize) return 0;

    uint8_t* reply = (uint8_t*)malloc(ioctl->length);
    if (!reply) {
        result->error = 1;
        return 0;
    }
    memcpy(reply, ioctl->data, ioctl->length);
    IpcPacketHeader header;
    memcpy(&header, reply, sizeof header);
    header.type += 0x1000;
    memcpy(reply, &header, sizeof header);

    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = (int32_t)ioctl->length;
    event.data = reply;
    event.sourceId = EchoId;
    event.kind = KindToSupervisor;
    _EventParmsOut answer = {sizeof(_EventParmsOut), 1, 0};
    callback(&event, &answer); /* result 1: no supervisor; the core has freed reply either way */
    return 0;
}
