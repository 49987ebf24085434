/* A plugin that raises what the supervisor sends it: every request (examples/raise_request.h) to
   plugin index 11 becomes `count` events of the chosen source, kind, class and payload, which the
   core delivers like any other. The answer to the supervisor is the request's packet with 0x1000
   added to its type and a line of text as payload: "raised N" or "refused: why".

   Under the development supervisor:
       event 0x420000 1 0x200 68656c6c6f     one event of kind 1, class 0x200, payload "hello"
       events 100 0x420000 1 0x200 41        a hundred of them

   Events the core treats as its own business are refused: releases, supervisor packets, key
   cancels, and source 0 (keyed requests, which only request readers may answer). */
#include <dvrcore/plugin_abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "raise_request.h"

/* Who the plugin is, and the boundary version it was built for, which the core checks. */
DVR_PLUGIN_DECLARE("raiser", "1.0", "raises the events the supervisor asks for");

#define RaiserId ((uint64_t)RaiserIndex << 16)

static EventCallbackFn callback;

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    callback = ((_LoadParmsIn*)in)->callback;
    ((_LoadParmsOut*)out)->pluginId = RaiserId;
    return 0;
}

/* The request's packet back to the supervisor, with text as payload; the core frees it. */
static void Answer(const IpcPacketHeader* request, const char* text) {
    const size_t length = IpcPacketHeaderSize + strlen(text);
    uint8_t* reply = (uint8_t*)malloc(length);
    if (!reply) return;
    IpcPacketHeader header = *request;
    header.length = (uint32_t)length;
    header.type += 0x1000;
    memcpy(reply, &header, sizeof header);
    memcpy(reply + IpcPacketHeaderSize, text, length - IpcPacketHeaderSize);
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = EventParmsInVersion;
    event.length = (int32_t)length;
    event.data = reply;
    event.sourceId = RaiserId;
    event.kind = KindToSupervisor;
    _EventParmsOut answer = {EventParmsOutSize, EventParmsOutVersion, 0};
    callback(&event, &answer);
}

/* Supervisor packets arrive on the core's I/O thread, valid during the call. */
DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* ioctl = (const _IoctlParmsIn*)in;
    (void)out;
    if (ioctl->code != IoctlIpcPacket || !ioctl->data || ioctl->length < IpcPacketHeaderSize) return 0;
    const uint8_t* packet = (const uint8_t*)ioctl->data;
    IpcPacketHeader header;
    memcpy(&header, packet, sizeof header);
    if (header.type != RaiseRequestType) {
        Answer(&header, "refused: not a raise request (type 0x5245)");
        return 0;
    }
    RaiseRequest request;
    if (ioctl->length < IpcPacketHeaderSize + sizeof request) {
        Answer(&header, "refused: shorter than a raise request");
        return 0;
    }
    memcpy(&request, packet + IpcPacketHeaderSize, sizeof request);
    if (request.version != RaiseRequestVersion) {
        Answer(&header, "refused: unknown request version");
        return 0;
    }
    if (request.count < 1 || request.count > RaiseRequestMaxCount) {
        Answer(&header, "refused: count must lie in 1..100000");
        return 0;
    }
    if (request.kind == KindRelease || request.kind == KindToSupervisor || request.kind == KindCancelKey ||
        request.sourceId == 0) {
        Answer(&header, "refused: releases, supervisor packets, key cancels and source 0 are the core's");
        return 0;
    }

    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = EventParmsInVersion;
    event.length = (int32_t)(ioctl->length - IpcPacketHeaderSize - sizeof request);
    /* The core copies the payload during the call; the packet outlives every one of them. */
    event.data = event.length ? (void*)(packet + IpcPacketHeaderSize + sizeof request) : NULL;
    event.sourceId = request.sourceId;
    event.kind = request.kind;
    event.classBits = request.classBits;
    uint32_t raised = 0, refused = 0;
    int32_t lastRefusal = 0;
    for (uint32_t k = 0; k < request.count; ++k) {
        _EventParmsOut answer = {EventParmsOutSize, EventParmsOutVersion, 0};
        callback(&event, &answer);
        if (answer.result == EventAccepted) {
            ++raised;
        } else {
            ++refused;
            lastRefusal = answer.result;
        }
    }
    char text[96];
    if (refused)
        snprintf(text, sizeof text, "raised %u, refused %u (result %d)", raised, refused, lastRefusal);
    else
        snprintf(text, sizeof text, "raised %u", raised);
    Answer(&header, text);
    return 0;
}
