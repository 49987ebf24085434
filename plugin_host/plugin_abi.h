/*
 * The plugin boundary: every record that crosses between the core and a
 * plugin. Plugins are built separately and depend on each size, offset and
 * value here, so every layout is pinned by static assertions. Valid C11 and
 * C++17; x86-64 Linux, little-endian.
 *
 * Every entry point and the core's event callback take the address of an
 * input record and of an output record, owned by the caller for the duration
 * of the call, and return a signed 32-bit status (0 is success).
 *
 * The plugin's side of the contract, in brief (details at each record):
 *
 * Files. The core loads the regular files whose names end exactly in ".so"
 * from "plugins/" and then "protected-plugins/" beside its executable (its
 * real path, links resolved; subdirectories are not searched). Paths that
 * contain "kCorvp" load first; the rest in byte order of their file names.
 * A plugin is named in the core's messages by its file name and in console
 * lines by the lower-case stem of it ("Foo.Bar.so" shows as "foo.bar").
 *
 * Entry points. Load is required; Unload, Open, Close, Read, Write, Seek and
 * IOCTL are optional, and one that is missing is never called (the core goes
 * on as if it had returned 0; without IOCTL no worker thread is started,
 * without Read no reader). Each has the type PluginEntryFn, C linkage, and
 * must be exported: mark it DVR_PLUGIN_EXPORT so that it stays visible when
 * the rest of the plugin is built with -fvisibility=hidden. Seek is never
 * called.
 *
 * Life, in the order the core drives it:
 *   Load    main thread, once. A nonzero return or error rejects the plugin
 *           with no further call (its file is closed), so a failing Load
 *           undoes its own work. A plugin refused after a successful Load (a
 *           duplicate ID, an index above 255) gets its Unload first; without
 *           an Unload its file stays mapped.
 *   worker  IOCTL code 1 on a thread of its own, right after a successful
 *           Load (before Open, while later plugins still load), if asked.
 *   Open    main thread, once all plugins are loaded; a failure is only
 *           recorded, the plugin takes part in everything below.
 *   reader  Read on a thread of its own once every plugin is open, if asked.
 *   running Write and IOCTL code 2 on the main thread; IOCTL code 4 on the
 *           I/O thread; Read on request reader threads.
 *   Close   main thread, once, when the core stops, in descending order of
 *           interestMasks[5] (the close order key). No Write or IOCTL code 2
 *           follows; IOCTL code 4 and request readers may still arrive.
 *   Unload  main thread, once, in the same order, after the core has joined
 *           the plugin's reader and worker threads and its request readers:
 *           every such call must return once Close has been called, or the
 *           stop waits for it (the core cannot end it). Afterwards the file
 *           is unmapped, except for the plugin whose ID is 0x470000.
 *
 * Threads. Main-thread calls come one at a time and hold up the delivery of
 * every event to every plugin while they run: do not block in them. IOCTL
 * code 4 runs on the I/O thread, concurrently with main-thread calls and
 * with the plugin's own threads; while it runs no other supervisor packet,
 * signal or health check is handled. Worker and reader calls may block as
 * long as the plugin works. The event callback may be called from any of
 * these threads and from the plugin's own, from the start of Load to the end
 * of Unload; it returns at once, except for a keyed answer (_ReadParmsIn).
 */
#ifndef DVR_PLUGIN_ABI_H
#define DVR_PLUGIN_ABI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The boundary's version: the core release whose layouts this header
   describes. A core keeps every layout of the boundary versions with its
   major number and a minor number up to its own. */
#define DVR_PLUGIN_ABI_VERSION_MAJOR 20
#define DVR_PLUGIN_ABI_VERSION_MINOR 3
#define DVR_PLUGIN_ABI_VERSION (DVR_PLUGIN_ABI_VERSION_MAJOR * 100 + DVR_PLUGIN_ABI_VERSION_MINOR)

/* Marks an entry point for export, also from a C++ file (it gives C linkage
   there) and when the rest of the plugin is built with hidden visibility:
       DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) { ... }          */
#if defined(__cplusplus)
#define DVR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define DVR_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The plugin's declaration of itself, made once per plugin at file scope:
       DVR_PLUGIN_DECLARE("myplugin", "1.0", "what it does");
   It exports, beside the plugin's name, version and description, the
   boundary version of the header it was built with. The core reads it
   right after opening the file and, before any call, refuses a plugin
   declared for another major version or for a newer minor version than its
   own, naming both; a plugin without a declaration loads as it always did.
   dvrcore-inspect shows the declaration. The strings are the plugin's and
   must stay valid while it is loaded. */
typedef struct DvrPluginDeclaration {
    uint32_t recordSize; /* 40 */
    uint32_t version;    /* 1 */
    uint32_t abiMajor;   /* DVR_PLUGIN_ABI_VERSION_MAJOR of the plugin's build */
    uint32_t abiMinor;   /* DVR_PLUGIN_ABI_VERSION_MINOR of the plugin's build */
    const char* name;
    const char* pluginVersion;
    const char* description;
} DvrPluginDeclaration;

#define DvrPluginDeclarationSize 40u
#define DvrPluginDeclarationVersion 1u
#define DVR_PLUGIN_DECLARATION_SYMBOL "DvrPluginDeclared"

/* The declaration for a given boundary version: what DVR_PLUGIN_DECLARE
   uses, and for tests of the core's check. */
#define DVR_PLUGIN_DECLARE_FOR(abiMajor, abiMinor, name, pluginVersion, description)                           \
    DVR_PLUGIN_EXPORT const DvrPluginDeclaration DvrPluginDeclared = {                                          \
        DvrPluginDeclarationSize, DvrPluginDeclarationVersion, (abiMajor), (abiMinor), (name), (pluginVersion), \
        (description)}
#define DVR_PLUGIN_DECLARE(name, pluginVersion, description) \
    DVR_PLUGIN_DECLARE_FOR(DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR, name, pluginVersion, description)

/* The core's own ID: index 0 in bits 16..27. The core raises its log
   messages and documents under it. */
#define CoreId UINT64_C(0x80000000)

/* Plugin index of an ID: bits 16 to 27. The ID as a whole names a plugin
   (sourceId, releases, holds) and must be unique among loaded plugins; the
   index addresses it from the supervisor and selects its log threshold. The
   core loads indexes 0 to 255 and keeps thresholds for 0 to 254; index 0
   shares the core's. Two IDs are special: 0x60000 goes first in the plugin
   list (opened and served first), and 0x470000 stays mapped after its
   Unload. */
#define DVR_PLUGIN_INDEX(id) ((unsigned)(((uint64_t)(id) >> 16) & 0xFFFu))

/* Event kinds compared whole with the kind word.
   KindRelease: gives back a payload the plugin kept (data = the payload's
     address as delivered, sourceId = the plugin's own ID); any thread.
   KindToSupervisor: data is a whole supervisor packet (IpcPacketHeader
     first) from malloc; it belongs to the core from the call on, whatever the
     result, and is written to the supervisor unchanged. Result 1 without one.
   KindCancelKey: with sourceId 0, cancels key (see _ReadParmsIn). */
#define KindRelease UINT64_C(512)
#define KindToSupervisor UINT64_C(8192)
#define KindCancelKey UINT64_C(4096)
/* Event kind bits. */
#define KindLog UINT64_C(0x40)
#define KindConfigUpdate UINT64_C(0x100)
/* Kind bits that select interest masks 0 to 8, in that order. An event
   reaches a plugin's Write when the plugin set acceptsWrite and, for at least
   one of these bits set in kind, the plugin's mask k covers the event's match
   value m = DvrEventMatchValue(classBits): (m & mask) == m. So classBits 0
   reach every plugin with acceptsWrite as soon as kind selects any mask, a
   kind with none of these bits reaches nobody, and a mask must carry class
   bit 24 and up one place higher (ClassThrottleable 0x1000000 as 0x2000000).
   The raiser is a receiver like any other. */
#define KindMask0 UINT64_C(0x1)
#define KindMask1 UINT64_C(0x2)
#define KindMask2 UINT64_C(0x4)
#define KindMask3 UINT64_C(0x8)
#define KindMask4 UINT64_C(0x10)
#define KindMask5 UINT64_C(0x20)
#define KindMask6 UINT64_C(0x40)
#define KindMask7 UINT64_C(0x80)
#define KindMask8 UINT64_C(0x400)

/* Class bits. ClassLevelQuery and ClassLogMessage have their meaning in log
   events (kind bit KindLog). ClassThrottleable with kind bit 0x1: the event is
   refused with EventThrottled while the core's heap is over its limit. The
   core's log messages carry 0x1000002 and arrive through mask 6 (match value
   0x2000002); its status document comes as IOCTL code 2 and its memory
   document with kind 4 and class 0x1000010 (mask 2, match 0x2000010). */
#define ClassLevelQuery UINT64_C(0x1)
#define ClassLogMessage UINT64_C(0x2)
#define ClassThrottleable UINT64_C(0x1000000)

/* Match values, as the core forms them from classBits. Ordinary events:
   bits 0..23 kept, bit 24 clear, bits 24..62 moved up one place. Keyed
   requests: bits 0..22 kept, bit 23 set when bit 23 or 24 is, bits 25..63
   moved down one place. */
static inline uint64_t DvrEventMatchValue(uint64_t classBits) {
    return (classBits & UINT64_C(0xffffff)) | ((classBits << 1) & UINT64_C(0xfffffffffe000000));
}
static inline uint64_t DvrRequestMatchValue(uint64_t classBits) {
    return (classBits & UINT64_C(0xffffff)) | ((classBits >> 1) & UINT64_C(0x7fffffffff800000));
}

/* Log levels: a larger level is more severe; the core's own messages use
   these four. A message passes when no threshold is set for its source's
   index, or when its level is at least the threshold; level 100 also goes to
   the system log. A level-0 message with no threshold set is printed but not
   delivered to plugins. Thresholds and defaults lie in -1..100. */
#define LogLevelUnset (-1)
#define LogLevelDebug 0
#define LogLevelInfo 25
#define LogLevelWarning 50
#define LogLevelCritical 100

/* IOCTL request codes (_IoctlParmsIn.code). */
#define IoctlWorkerThread 1u
#define IoctlUpdateConfig 2u
#define IoctlIpcPacket 4u

/* Result codes the core writes into _EventParmsOut.result. EventRefused: the
   core is stopping (ordinary events), the key is cancelled, a keyed event
   came from a thread that is no request reader, or no supervisor listens.
   EventNoMemory: no copy of the payload could be made (or length < 0), or
   the event queue is at its bound (its payload bytes or its events; see the
   README); nothing of the event is kept. A level query answers with the
   threshold instead. */
#define EventAccepted 0
#define EventRefused 1
#define EventThrottled 5
#define EventNoMemory (-1)

struct _EventParmsIn;
struct _EventParmsOut;

/* The event callback the core hands to every plugin in _LoadParmsIn. It
   always returns 0; the outcome is in out->result, which the caller sets to
   0 first. Callable from any thread from the start of Load to the end of
   Unload, also from inside Write and IOCTL (events raised there are delivered
   after the current one). It is not async-signal-safe: it may allocate and
   take locks, so it must not be called from a signal handler. In a child the
   plugin forks (fork() without exec) there is no core: every call there is
   refused with EventRefused at once, allocates nothing and frees nothing (a
   KindToSupervisor buffer stays the caller's). */
typedef int32_t (*EventCallbackFn)(struct _EventParmsIn* in, struct _EventParmsOut* out);

/* The common shape of the eight entry points; each plugin casts its records.
   The core fills both records (the output record's header set, the rest
   zero) and owns them; they and everything they point to are valid only
   during the call, unless a record says otherwise. Write only the output
   record. */
typedef int32_t (*PluginEntryFn)(void* in, void* out);

/* Load: main thread, once, right after the file is opened. The callback is
   the plugin's for the rest of its life; keep it. The plugin may already
   raise events and log here (its console lines show the name "?" until Load
   has returned). */
typedef struct _LoadParmsIn {
    uint32_t recordSize; /* 24 */
    uint32_t version;    /* 3 */
    void* core;          /* the core object; not handed back */
    EventCallbackFn callback;
} _LoadParmsIn;

/* Load's answer, zeroed by the core; kept by it as the plugin's declaration
   for its whole life. A record left untouched declares ID 0, no masks, no
   threads and no Write delivery. */
typedef struct _LoadParmsOut {
    uint32_t recordSize; /* 112 */
    uint32_t version;    /* 2 */
    uint64_t pluginId;
    uint64_t interestMasks[9]; /* mask k for kind bit k (k < 8), mask 8 for kind bit 10;
                                  mask 5 is also the close order key, largest closed first */
    uint64_t reserved0;
    uint8_t wantsWorkerThread; /* nonzero: IOCTL code 1 on a thread of its own after Load */
    uint8_t reserved1;
    uint8_t wantsAsyncReader; /* nonzero: a reader; Read at start-up and for keyed requests */
    uint8_t acceptsWrite;     /* nonzero: matching events are delivered to Write */
    uint8_t reserved2[4];
    uint32_t error;          /* nonzero: load failed even if Load returned 0 */
    int32_t logLevelDefault; /* 0: none; -1..100 accepted; the threshold unless core.xml sets one */
} _LoadParmsOut;

/* Open: main thread, once all plugins are loaded, in plugin order (0x60000
   first, then load order). Only the return value is kept, as the plugin's
   open result in the status documents. */
typedef struct _OpenParmsIn {
    uint32_t recordSize; /* 24 */
    uint32_t version;    /* 1 */
    uint8_t reserved[16];
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t recordSize; /* 16 */
    uint32_t version;    /* 1 */
    uint8_t reserved[8];
} _OpenParmsOut;

/* Close: main thread, once, when the core stops, after the last Write. Let
   the worker and reader calls return now. A nonzero return or error is
   logged. */
typedef struct _CloseParmsIn {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    uint32_t error;
} _CloseParmsOut;

/* Unload: main thread, once, last; the plugin's core-made threads have
   ended. Release everything: the file is unmapped afterwards (except ID
   0x470000). Kept payloads still unreleased are reported as leaked. */
typedef struct _UnloadParmsIn {
    uint32_t recordSize; /* 8 */
    uint32_t version;    /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    uint32_t error;
} _UnloadParmsOut;

/* Read, on a thread the core makes for this one call (the call is the
   thread's whole life), for a plugin with wantsAsyncReader:
   - the start-up reader: once, when every plugin is open; length 0, data
     null, key 0. Return once Close has been called.
   - a request reader, per keyed request: an event with sourceId 0, a key and
     any kind but the three special values, raised by anyone, starts one
     detached thread in every opened reader plugin one of whose masks selected
     by kind covers DvrRequestMatchValue(classBits). data is that thread's own
     copy of the request's data, valid during the call. Read answers by
     raising events with the same key and its own sourceId from this thread:
     each answer waits in the callback until every holder of the previous
     answer's payload has let go (one in flight per reader); EventRefused
     means the key was cancelled (KindCancelKey) or the core stops: return.
     A keyed event from any other thread is refused. Requests are not queued
     and reach no Write; a new request with a cancelled key lifts the cancel. */
typedef struct _ReadParmsIn {
    uint32_t recordSize; /* 40 */
    uint32_t version;    /* 1 */
    uint32_t reserved0;
    uint8_t async; /* 1 in every Read the core makes */
    uint8_t reserved1[3];
    int32_t length;
    uint32_t reserved2;
    void* data;
    uint64_t key;
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t recordSize; /* 32 */
    uint32_t version;    /* 1 */
    uint8_t reserved[24];
} _ReadParmsOut;

/* Write: main thread, one event at a time, to every plugin that matches it
   (see the kind bits), in plugin order. data is the core's copy of the
   payload, shared by every receiver: read it, never change or free it. It is
   valid during the call, or, with keep set, until the plugin raises
   KindRelease with this data and its own ID (from any thread, any time).
   The event's bytes 56..223 arrive unchanged in rest (level at rest[8]). */
typedef struct _WriteParmsIn {
    uint32_t recordSize; /* 232 */
    uint32_t version;    /* 1 */
    uint32_t reserved0;
    uint8_t async; /* 0 */
    uint8_t reserved1[3];
    int32_t length;
    uint32_t reserved2;
    void* data;
    uint64_t sourceId;
    uint64_t key;
    uint64_t kind;
    uint64_t classBits;
    uint8_t rest[168]; /* bytes 56..223 of the event record, unchanged */
} _WriteParmsIn;

typedef struct _WriteParmsOut {
    uint32_t recordSize; /* 32 */
    uint32_t version;    /* 1 */
    uint8_t reserved[16];
    uint32_t error;
    uint32_t keep; /* nonzero: the plugin keeps the payload and releases it later */
} _WriteParmsOut;  /* a nonzero return or error is logged; keep is honoured either way */

/* IOCTL, by code:
   1 IoctlWorkerThread: the worker thread's whole life, on its own thread
     from just after Load; no data. Block as long as the plugin works, return
     once Close has been called.
   2 IoctlUpdateConfig: main thread. A configuration update (an event with
     kind bit KindConfigUpdate, the core's status document among them) goes
     here to every plugin but its raiser, whatever the masks and flags; data
     and length are the document's text (not NUL-terminated), with the same
     lifetime and keep rule as Write's payload.
   4 IoctlIpcPacket: I/O thread. A packet the supervisor addressed to the
     plugin's index (IpcPacketHeader.target bits 20..31), header included,
     valid only during the call; the first plugin with that index gets it.
     Answer with a KindToSupervisor event. keep is not read. */
typedef struct _IoctlParmsIn {
    uint32_t recordSize; /* 40 */
    uint32_t version;    /* 1 */
    uint32_t code;
    uint32_t reserved0;
    uint32_t blockSize;    /* 8 without data, 24 with */
    uint32_t blockVersion; /* 1 */
    uint32_t length;
    uint32_t reserved1;
    void* data;
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
    uint32_t recordSize; /* 28 */
    uint32_t version;    /* 1 */
    uint32_t code;
    uint32_t error;
    uint32_t keep;         /* code 2: nonzero means the plugin keeps the payload */
    uint32_t blockSize;    /* 8 */
    uint32_t blockVersion; /* 1 */
} _IoctlParmsOut;

/* An event the plugin raises through the callback. Fill recordSize (224) and
   version (1) and zero what you do not use. The core copies the record and
   length bytes of data during the call; the caller keeps both, except for a
   KindToSupervisor buffer. sourceId is the raiser's own ID (0 for keyed
   requests and key cancels), key 0 for ordinary events. Bytes 56..223 other
   than level are the plugin's: they reach the receivers unchanged. */
typedef struct _EventParmsIn {
    uint32_t recordSize; /* 224 */
    uint32_t version;    /* 1 */
    int32_t length;
    uint8_t reserved0[4];
    void* data;
    uint64_t sourceId;
    uint64_t key;
    uint64_t kind;
    uint64_t classBits;
    uint8_t passThrough0[8];   /* offsets 56..63 */
    uint64_t level;            /* log level of a log message; low 32 bits signed */
    uint8_t passThrough1[152]; /* offsets 72..223 */
} _EventParmsIn;

typedef struct _EventParmsOut {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    int32_t result;
} _EventParmsOut;

/* Opens every packet between the supervisor and the core; host byte order.
   Types 7 and 8 are the core's; every other type the supervisor sends is
   forwarded to a plugin, and what plugins send is theirs and the
   supervisor's (the core writes it unchanged). */
typedef struct IpcPacketHeader {
    uint32_t length; /* whole packet, header included: 16..65536 */
    uint32_t target; /* bits 20..31: plugin index of a forwarded packet */
    uint32_t type;   /* 7 identity, 8 stop, other: forwarded */
    uint32_t reserved;
} IpcPacketHeader;

#define IpcPacketIdentity 7u
#define IpcPacketStop 8u
#define IpcPacketHeaderSize 16u
#define IpcPacketMaxSize 65536u

/* Record sizes and versions the core fills in. */
#define LoadParmsInSize 24u
#define LoadParmsInVersion 3u
#define LoadParmsOutSize 112u
#define LoadParmsOutVersion 2u
#define EventParmsInSize 224u
#define EventParmsInVersion 1u
#define EventParmsOutSize 12u
#define EventParmsOutVersion 1u

#if defined(__cplusplus)
#define DVR_ABI_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DVR_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

DVR_ABI_ASSERT(sizeof(void*) == 8, "the plugin boundary is defined for 64-bit pointers");

DVR_ABI_ASSERT(sizeof(_LoadParmsIn) == 24, "_LoadParmsIn size");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, recordSize) == 0, "_LoadParmsIn.recordSize");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, version) == 4, "_LoadParmsIn.version");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, core) == 8, "_LoadParmsIn.core");
DVR_ABI_ASSERT(offsetof(_LoadParmsIn, callback) == 16, "_LoadParmsIn.callback");

DVR_ABI_ASSERT(sizeof(_LoadParmsOut) == 112, "_LoadParmsOut size");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, recordSize) == 0, "_LoadParmsOut.recordSize");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, version) == 4, "_LoadParmsOut.version");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, pluginId) == 8, "_LoadParmsOut.pluginId");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, interestMasks) == 16, "_LoadParmsOut.interestMasks");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved0) == 88, "_LoadParmsOut.reserved0");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, wantsWorkerThread) == 96, "_LoadParmsOut.wantsWorkerThread");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved1) == 97, "_LoadParmsOut.reserved1");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, wantsAsyncReader) == 98, "_LoadParmsOut.wantsAsyncReader");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, acceptsWrite) == 99, "_LoadParmsOut.acceptsWrite");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, reserved2) == 100, "_LoadParmsOut.reserved2");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, error) == 104, "_LoadParmsOut.error");
DVR_ABI_ASSERT(offsetof(_LoadParmsOut, logLevelDefault) == 108, "_LoadParmsOut.logLevelDefault");

DVR_ABI_ASSERT(sizeof(_OpenParmsIn) == 24, "_OpenParmsIn size");
DVR_ABI_ASSERT(offsetof(_OpenParmsIn, version) == 4, "_OpenParmsIn.version");
DVR_ABI_ASSERT(offsetof(_OpenParmsIn, reserved) == 8, "_OpenParmsIn.reserved");
DVR_ABI_ASSERT(sizeof(_OpenParmsOut) == 16, "_OpenParmsOut size");
DVR_ABI_ASSERT(offsetof(_OpenParmsOut, version) == 4, "_OpenParmsOut.version");
DVR_ABI_ASSERT(offsetof(_OpenParmsOut, reserved) == 8, "_OpenParmsOut.reserved");

DVR_ABI_ASSERT(sizeof(_CloseParmsIn) == 12, "_CloseParmsIn size");
DVR_ABI_ASSERT(offsetof(_CloseParmsIn, version) == 4, "_CloseParmsIn.version");
DVR_ABI_ASSERT(offsetof(_CloseParmsIn, reserved) == 8, "_CloseParmsIn.reserved");
DVR_ABI_ASSERT(sizeof(_CloseParmsOut) == 12, "_CloseParmsOut size");
DVR_ABI_ASSERT(offsetof(_CloseParmsOut, version) == 4, "_CloseParmsOut.version");
DVR_ABI_ASSERT(offsetof(_CloseParmsOut, error) == 8, "_CloseParmsOut.error");

DVR_ABI_ASSERT(sizeof(_UnloadParmsIn) == 8, "_UnloadParmsIn size");
DVR_ABI_ASSERT(offsetof(_UnloadParmsIn, version) == 4, "_UnloadParmsIn.version");
DVR_ABI_ASSERT(sizeof(_UnloadParmsOut) == 12, "_UnloadParmsOut size");
DVR_ABI_ASSERT(offsetof(_UnloadParmsOut, version) == 4, "_UnloadParmsOut.version");
DVR_ABI_ASSERT(offsetof(_UnloadParmsOut, error) == 8, "_UnloadParmsOut.error");

DVR_ABI_ASSERT(sizeof(_ReadParmsIn) == 40, "_ReadParmsIn size");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, version) == 4, "_ReadParmsIn.version");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, reserved0) == 8, "_ReadParmsIn.reserved0");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, async) == 12, "_ReadParmsIn.async");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, reserved1) == 13, "_ReadParmsIn.reserved1");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, length) == 16, "_ReadParmsIn.length");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, reserved2) == 20, "_ReadParmsIn.reserved2");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, data) == 24, "_ReadParmsIn.data");
DVR_ABI_ASSERT(offsetof(_ReadParmsIn, key) == 32, "_ReadParmsIn.key");
DVR_ABI_ASSERT(sizeof(_ReadParmsOut) == 32, "_ReadParmsOut size");
DVR_ABI_ASSERT(offsetof(_ReadParmsOut, version) == 4, "_ReadParmsOut.version");
DVR_ABI_ASSERT(offsetof(_ReadParmsOut, reserved) == 8, "_ReadParmsOut.reserved");

DVR_ABI_ASSERT(sizeof(_WriteParmsIn) == 232, "_WriteParmsIn size");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, version) == 4, "_WriteParmsIn.version");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, reserved0) == 8, "_WriteParmsIn.reserved0");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, async) == 12, "_WriteParmsIn.async");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, reserved1) == 13, "_WriteParmsIn.reserved1");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, length) == 16, "_WriteParmsIn.length");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, reserved2) == 20, "_WriteParmsIn.reserved2");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, data) == 24, "_WriteParmsIn.data");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, sourceId) == 32, "_WriteParmsIn.sourceId");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, key) == 40, "_WriteParmsIn.key");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, kind) == 48, "_WriteParmsIn.kind");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, classBits) == 56, "_WriteParmsIn.classBits");
DVR_ABI_ASSERT(offsetof(_WriteParmsIn, rest) == 64, "_WriteParmsIn.rest");
DVR_ABI_ASSERT(sizeof(_WriteParmsOut) == 32, "_WriteParmsOut size");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, version) == 4, "_WriteParmsOut.version");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, reserved) == 8, "_WriteParmsOut.reserved");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, error) == 24, "_WriteParmsOut.error");
DVR_ABI_ASSERT(offsetof(_WriteParmsOut, keep) == 28, "_WriteParmsOut.keep");

DVR_ABI_ASSERT(sizeof(_IoctlParmsIn) == 40, "_IoctlParmsIn size");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, version) == 4, "_IoctlParmsIn.version");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, code) == 8, "_IoctlParmsIn.code");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, reserved0) == 12, "_IoctlParmsIn.reserved0");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, blockSize) == 16, "_IoctlParmsIn.blockSize");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, blockVersion) == 20, "_IoctlParmsIn.blockVersion");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, length) == 24, "_IoctlParmsIn.length");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, reserved1) == 28, "_IoctlParmsIn.reserved1");
DVR_ABI_ASSERT(offsetof(_IoctlParmsIn, data) == 32, "_IoctlParmsIn.data");
DVR_ABI_ASSERT(sizeof(_IoctlParmsOut) == 28, "_IoctlParmsOut size");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, version) == 4, "_IoctlParmsOut.version");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, code) == 8, "_IoctlParmsOut.code");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, error) == 12, "_IoctlParmsOut.error");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, keep) == 16, "_IoctlParmsOut.keep");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, blockSize) == 20, "_IoctlParmsOut.blockSize");
DVR_ABI_ASSERT(offsetof(_IoctlParmsOut, blockVersion) == 24, "_IoctlParmsOut.blockVersion");

DVR_ABI_ASSERT(sizeof(_EventParmsIn) == 224, "_EventParmsIn size");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, recordSize) == 0, "_EventParmsIn.recordSize");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, version) == 4, "_EventParmsIn.version");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, length) == 8, "_EventParmsIn.length");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, reserved0) == 12, "_EventParmsIn.reserved0");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, data) == 16, "_EventParmsIn.data");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, sourceId) == 24, "_EventParmsIn.sourceId");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, key) == 32, "_EventParmsIn.key");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, kind) == 40, "_EventParmsIn.kind");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, classBits) == 48, "_EventParmsIn.classBits");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, passThrough0) == 56, "_EventParmsIn.passThrough0");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, level) == 64, "_EventParmsIn.level");
DVR_ABI_ASSERT(offsetof(_EventParmsIn, passThrough1) == 72, "_EventParmsIn.passThrough1");

DVR_ABI_ASSERT(sizeof(DvrPluginDeclaration) == 40, "DvrPluginDeclaration size");
DVR_ABI_ASSERT(offsetof(DvrPluginDeclaration, abiMajor) == 8, "DvrPluginDeclaration.abiMajor");
DVR_ABI_ASSERT(offsetof(DvrPluginDeclaration, abiMinor) == 12, "DvrPluginDeclaration.abiMinor");
DVR_ABI_ASSERT(offsetof(DvrPluginDeclaration, name) == 16, "DvrPluginDeclaration.name");
DVR_ABI_ASSERT(offsetof(DvrPluginDeclaration, pluginVersion) == 24, "DvrPluginDeclaration.pluginVersion");
DVR_ABI_ASSERT(offsetof(DvrPluginDeclaration, description) == 32, "DvrPluginDeclaration.description");

DVR_ABI_ASSERT(sizeof(IpcPacketHeader) == 16, "IpcPacketHeader size");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, target) == 4, "IpcPacketHeader.target");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, type) == 8, "IpcPacketHeader.type");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, reserved) == 12, "IpcPacketHeader.reserved");

DVR_ABI_ASSERT(sizeof(_EventParmsOut) == 12, "_EventParmsOut size");
DVR_ABI_ASSERT(offsetof(_EventParmsOut, version) == 4, "_EventParmsOut.version");
DVR_ABI_ASSERT(offsetof(_EventParmsOut, result) == 8, "_EventParmsOut.result");

/* Logging from a plugin the way the core logs: the threshold of id's index is
   asked first, so a message that would be dropped is never formatted; the
   text (cut to 511 characters) is raised as a log message under id. Any
   thread; nothing happens without a callback. */
static inline int32_t DvrLogLevel(EventCallbackFn callback, uint64_t id) {
    _EventParmsIn in;
    _EventParmsOut out = {EventParmsOutSize, EventParmsOutVersion, 0};
    if (!callback) return LogLevelUnset;
    memset(&in, 0, sizeof in);
    in.recordSize = EventParmsInSize;
    in.version = EventParmsInVersion;
    in.sourceId = id;
    in.kind = KindLog;
    in.classBits = ClassLevelQuery;
    callback(&in, &out);
    return out.result;
}

static inline void DvrLogV(EventCallbackFn callback, uint64_t id, int32_t level, const char* format, va_list args) {
    char text[512];
    _EventParmsIn in;
    _EventParmsOut out = {EventParmsOutSize, EventParmsOutVersion, 0};
    int32_t threshold;
    int needed;
    if (!callback || !format) return;
    threshold = DvrLogLevel(callback, id);
    if (threshold >= 0 && threshold > level) return;
    needed = vsnprintf(text, sizeof text, format, args);
    if (needed <= 0) return;
    memset(&in, 0, sizeof in);
    in.recordSize = EventParmsInSize;
    in.version = EventParmsInVersion;
    in.length = needed < (int)sizeof text ? needed + 1 : (int32_t)sizeof text;
    in.data = text;
    in.sourceId = id;
    in.kind = KindLog;
    in.classBits = ClassLogMessage | ClassThrottleable;
    in.level = (uint32_t)level;
    callback(&in, &out);
}

static inline void DvrLog(EventCallbackFn callback, uint64_t id, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
static inline void DvrLog(EventCallbackFn callback, uint64_t id, int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DvrLogV(callback, id, level, format, args);
    va_end(args);
}

#ifdef __cplusplus
}
#endif

#endif /* DVR_PLUGIN_ABI_H */
