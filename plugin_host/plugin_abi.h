/*
 * The plugin boundary: every record that crosses between the core and a
 * plugin. Plugins are built separately and depend on each size, offset and
 * value here, so every layout is pinned by static assertions. Valid C11 and
 * C++17; x86-64 Linux, little-endian.
 *
 * Every entry point and the core's event callback take the address of an
 * input record and of an output record, owned by the caller for the duration
 * of the call, and return a signed 32-bit status (0 is success).
 */
#ifndef DVR_PLUGIN_ABI_H
#define DVR_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The core's own ID: index 0 in bits 16..27. */
#define CoreId UINT64_C(0x80000000)

/* Plugin index of an ID: bits 16 to 27. */
#define DVR_PLUGIN_INDEX(id) ((unsigned)(((uint64_t)(id) >> 16) & 0xFFFu))

/* Event kinds compared whole with the kind word. */
#define KindRelease UINT64_C(512)
#define KindToSupervisor UINT64_C(8192)
#define KindCancelKey UINT64_C(4096)
/* Event kind bits. */
#define KindLog UINT64_C(0x40)
#define KindConfigUpdate UINT64_C(0x100)
/* Kind bits that select interest masks 0 to 8, in that order. */
#define KindMask0 UINT64_C(0x1)
#define KindMask1 UINT64_C(0x2)
#define KindMask2 UINT64_C(0x4)
#define KindMask3 UINT64_C(0x8)
#define KindMask4 UINT64_C(0x10)
#define KindMask5 UINT64_C(0x20)
#define KindMask6 UINT64_C(0x40)
#define KindMask7 UINT64_C(0x80)
#define KindMask8 UINT64_C(0x400)

/* Class bits. */
#define ClassLevelQuery UINT64_C(0x1)
#define ClassLogMessage UINT64_C(0x2)
#define ClassThrottleable UINT64_C(0x1000000)

/* IOCTL request codes. */
#define IoctlWorkerThread 1u
#define IoctlUpdateConfig 2u
#define IoctlIpcPacket 4u

/* Result codes the core writes into _EventParmsOut.result. */
#define EventAccepted 0
#define EventRefused 1
#define EventThrottled 5
#define EventNoMemory (-1)

struct _EventParmsIn;
struct _EventParmsOut;

/* The event callback the core hands to every plugin in _LoadParmsIn. */
typedef int32_t (*EventCallbackFn)(struct _EventParmsIn* in, struct _EventParmsOut* out);

/* The common shape of the eight entry points; each plugin casts its records. */
typedef int32_t (*PluginEntryFn)(void* in, void* out);

typedef struct _LoadParmsIn {
    uint32_t recordSize; /* 24 */
    uint32_t version;    /* 3 */
    void* core;          /* the core object; not handed back */
    EventCallbackFn callback;
} _LoadParmsIn;

typedef struct _LoadParmsOut {
    uint32_t recordSize; /* 112 */
    uint32_t version;    /* 2 */
    uint64_t pluginId;
    uint64_t interestMasks[9]; /* mask k for kind bit k (k < 8), mask 8 for kind bit 10 */
    uint64_t reserved0;
    uint8_t wantsWorkerThread;
    uint8_t reserved1;
    uint8_t wantsAsyncReader;
    uint8_t acceptsWrite;
    uint8_t reserved2[4];
    uint32_t error;          /* nonzero: load failed even if Load returned 0 */
    int32_t logLevelDefault; /* 0: none; -1..100 accepted */
} _LoadParmsOut;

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

typedef struct _UnloadParmsIn {
    uint32_t recordSize; /* 8 */
    uint32_t version;    /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    uint32_t error;
} _UnloadParmsOut;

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
} _WriteParmsOut;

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
    uint32_t keep; /* code 2: nonzero means the plugin keeps the payload */
    uint32_t blockSize;    /* 8 */
    uint32_t blockVersion; /* 1 */
} _IoctlParmsOut;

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
    uint8_t passThrough0[8]; /* offsets 56..63 */
    uint64_t level;          /* log level of a log message; low 32 bits signed */
    uint8_t passThrough1[152]; /* offsets 72..223 */
} _EventParmsIn;

typedef struct _EventParmsOut {
    uint32_t recordSize; /* 12 */
    uint32_t version;    /* 1 */
    int32_t result;
} _EventParmsOut;

/* Opens every packet between the supervisor and the core; host byte order. */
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
#define EventParmsOutSize 12u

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

DVR_ABI_ASSERT(sizeof(IpcPacketHeader) == 16, "IpcPacketHeader size");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, target) == 4, "IpcPacketHeader.target");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, type) == 8, "IpcPacketHeader.type");
DVR_ABI_ASSERT(offsetof(IpcPacketHeader, reserved) == 12, "IpcPacketHeader.reserved");

DVR_ABI_ASSERT(sizeof(_EventParmsOut) == 12, "_EventParmsOut size");
DVR_ABI_ASSERT(offsetof(_EventParmsOut, version) == 4, "_EventParmsOut.version");
DVR_ABI_ASSERT(offsetof(_EventParmsOut, result) == 8, "_EventParmsOut.result");

#ifdef __cplusplus
}
#endif

#endif /* DVR_PLUGIN_ABI_H */
