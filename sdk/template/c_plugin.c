/* A plugin in C. It logs its life, logs every event of the C++ plugin's class that reaches it, and
   answers every packet the supervisor sends to its index: the same packet with 0x1000 added to
   the type and "c_plugin: " before the payload. It also passes the payload on to the C++ plugin
   as an event.

   Try it under the development supervisor with
       send 64 3 70696e67
   ("ping" to plugin index 64). */
#include <dvrcore/plugin_abi.h>
#include <stdlib.h>
#include <string.h>

/* Who the plugin is, and the boundary version it was built for, which the core checks. */
DVR_PLUGIN_DECLARE("c_plugin", "1.0", "the template's plugin in C");

#define PluginId UINT64_C(0x400000) /* plugin index 0x40 (64); unique among the loaded plugins */
#define OwnClass UINT64_C(0x100)    /* class of the events this plugin raises */
#define PeerClass UINT64_C(0x200)   /* class of the C++ plugin's events */

static const char Greeting[] = "c_plugin: ";

/* Written once in Load, before any other call or thread of this plugin. */
static EventCallbackFn callback;

/* Raises an ordinary event; the core copies the record and the payload during the call. */
static int32_t Raise(uint64_t kind, uint64_t classBits, void* data, int32_t length) {
    _EventParmsIn event;
    _EventParmsOut answer = {EventParmsOutSize, EventParmsOutVersion, 0};
    memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = EventParmsInVersion;
    event.length = length;
    event.data = data;
    event.sourceId = PluginId;
    event.kind = kind;
    event.classBits = classBits;
    callback(&event, &answer);
    return answer.result;
}

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* declared = (_LoadParmsOut*)out;
    callback = load->callback;
    declared->pluginId = PluginId;
    declared->acceptsWrite = 1;
    /* Events whose kind has bit 0x1 and whose class lies within PeerClass reach Write. */
    declared->interestMasks[0] = PeerClass;
    DvrLog(callback, PluginId, LogLevelInfo, "c_plugin loaded");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    DvrLog(callback, PluginId, LogLevelInfo, "c_plugin open");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    DvrLog(callback, PluginId, LogLevelInfo, "c_plugin closed");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

/* Main thread. The payload is the core's, shared with every receiver, and valid during the call. */
DVR_PLUGIN_EXPORT int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    (void)out;
    DvrLog(callback, PluginId, LogLevelInfo, "c_plugin received from %08llx: %.*s", (unsigned long long)event->sourceId,
           event->data ? (int)event->length : 0, event->data ? (const char*)event->data : "");
    return 0;
}

/* Supervisor packets arrive on the core's I/O thread, valid during the call; configuration
   updates (the core's status document among them) on the main thread. */
DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _IoctlParmsOut* result = (_IoctlParmsOut*)out;
    if (request->code == IoctlUpdateConfig) {
        DvrLog(callback, PluginId, LogLevelDebug, "c_plugin configuration update, %u bytes", request->length);
        return 0;
    }
    if (request->code != IoctlIpcPacket || !request->data || request->length < IpcPacketHeaderSize) return 0;

    const uint8_t* packet = (const uint8_t*)request->data;
    const uint32_t payloadLength = request->length - IpcPacketHeaderSize;
    const uint32_t replyLength = request->length + (uint32_t)(sizeof Greeting - 1);
    if (replyLength > IpcPacketMaxSize) {
        result->error = 1;
        return 0;
    }
    /* The reply's buffer comes from malloc: the core takes it over and frees it. */
    uint8_t* reply = (uint8_t*)malloc(replyLength);
    if (!reply) {
        result->error = 1;
        return 0;
    }
    IpcPacketHeader header;
    memcpy(&header, packet, sizeof header);
    header.length = replyLength;
    header.type += 0x1000;
    memcpy(reply, &header, sizeof header);
    memcpy(reply + IpcPacketHeaderSize, Greeting, sizeof Greeting - 1);
    memcpy(reply + IpcPacketHeaderSize + sizeof Greeting - 1, packet + IpcPacketHeaderSize, payloadLength);
    if (Raise(KindToSupervisor, 0, reply, (int32_t)replyLength) != EventAccepted)
        DvrLog(callback, PluginId, LogLevelWarning, "c_plugin: no supervisor to answer");

    Raise(KindMask0, OwnClass, (void*)(packet + IpcPacketHeaderSize), (int32_t)payloadLength);
    return 0;
}
