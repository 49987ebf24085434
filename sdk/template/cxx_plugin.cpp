// A plugin in C++. It logs its life, logs every event of the C plugin's class that reaches it,
// and answers every packet the supervisor sends to its index: the same packet with 0x1000 added
// to the type and "cxx_plugin: " before the payload. It also passes the payload on to the C
// plugin as an event.
//
// Try it under the development supervisor with
//     send 65 3 70696e67
// ("ping" to plugin index 65).
#include <dvrcore/plugin_abi.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// Who the plugin is, and the boundary version it was built for, which the core checks.
DVR_PLUGIN_DECLARE("cxx_plugin", "1.0", "the template's plugin in C++");

namespace {

constexpr uint64_t PluginId = 0x410000;  // plugin index 0x41 (65); unique among the loaded plugins
constexpr uint64_t OwnClass = 0x200;     // class of the events this plugin raises
constexpr uint64_t PeerClass = 0x100;    // class of the C plugin's events
constexpr char Greeting[] = "cxx_plugin: ";

// Set in Load; read by calls on the main and the I/O thread.
std::atomic<EventCallbackFn> callback{nullptr};

// Raises an event; the core copies the record and, except for a supervisor packet, the payload.
int32_t Raise(uint64_t kind, uint64_t classBits, void* data, size_t length) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = EventParmsInSize;
    event.version = EventParmsInVersion;
    event.length = static_cast<int32_t>(length);
    event.data = data;
    event.sourceId = PluginId;
    event.kind = kind;
    event.classBits = classBits;
    _EventParmsOut answer{EventParmsOutSize, EventParmsOutVersion, 0};
    callback.load()(&event, &answer);
    return answer.result;
}

// printf-style, under this plugin's ID.
__attribute__((format(printf, 2, 3))) void Log(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DvrLogV(callback.load(), PluginId, level, format, args);
    va_end(args);
}

// A supervisor packet as the C library's allocator holds it, handed to the core by Send.
struct MallocPacket {
    explicit MallocPacket(size_t size) : bytes(static_cast<uint8_t*>(std::malloc(size))), length(size) {}
    ~MallocPacket() { std::free(bytes); }
    MallocPacket(const MallocPacket&) = delete;
    MallocPacket& operator=(const MallocPacket&) = delete;
    // The core owns the buffer from this call on, whatever the result.
    bool Send() {
        uint8_t* handed = bytes;
        bytes = nullptr;
        return Raise(KindToSupervisor, 0, handed, length) == EventAccepted;
    }
    uint8_t* bytes;
    size_t length;
};

}  // namespace

DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out) {
    const auto* load = static_cast<const _LoadParmsIn*>(in);
    auto* declared = static_cast<_LoadParmsOut*>(out);
    callback = load->callback;
    declared->pluginId = PluginId;
    declared->acceptsWrite = 1;
    // Events whose kind has bit 0x1 and whose class lies within PeerClass reach Write.
    declared->interestMasks[0] = PeerClass;
    Log(LogLevelInfo, "cxx_plugin loaded");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Open(void*, void*) {
    Log(LogLevelInfo, "cxx_plugin open");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Close(void*, void*) {
    Log(LogLevelInfo, "cxx_plugin closed");
    return 0;
}

DVR_PLUGIN_EXPORT int32_t Unload(void*, void*) {
    return 0;
}

// Main thread. The payload is the core's, shared with every receiver, and valid during the call.
DVR_PLUGIN_EXPORT int32_t Write(void* in, void*) {
    const auto* event = static_cast<const _WriteParmsIn*>(in);
    const std::string text =
        event->data ? std::string(static_cast<const char*>(event->data), static_cast<size_t>(event->length)) : "";
    Log(LogLevelInfo, "cxx_plugin received from %08llx: %s", static_cast<unsigned long long>(event->sourceId),
        text.c_str());
    return 0;
}

// Supervisor packets arrive on the core's I/O thread, valid during the call; configuration
// updates (the core's status document among them) on the main thread.
DVR_PLUGIN_EXPORT int32_t IOCTL(void* in, void* out) {
    const auto* request = static_cast<const _IoctlParmsIn*>(in);
    auto* result = static_cast<_IoctlParmsOut*>(out);
    if (request->code == IoctlUpdateConfig) {
        Log(LogLevelDebug, "cxx_plugin configuration update, %u bytes", request->length);
        return 0;
    }
    if (request->code != IoctlIpcPacket || !request->data || request->length < IpcPacketHeaderSize) return 0;

    const auto* packet = static_cast<const uint8_t*>(request->data);
    const size_t payloadLength = request->length - IpcPacketHeaderSize;
    const size_t replyLength = request->length + sizeof Greeting - 1;
    MallocPacket reply(replyLength);
    if (replyLength > IpcPacketMaxSize || !reply.bytes) {
        result->error = 1;
        return 0;
    }
    IpcPacketHeader header;
    std::memcpy(&header, packet, sizeof header);
    header.length = static_cast<uint32_t>(replyLength);
    header.type += 0x1000;
    std::memcpy(reply.bytes, &header, sizeof header);
    std::memcpy(reply.bytes + IpcPacketHeaderSize, Greeting, sizeof Greeting - 1);
    std::memcpy(reply.bytes + IpcPacketHeaderSize + sizeof Greeting - 1, packet + IpcPacketHeaderSize, payloadLength);
    if (!reply.Send()) Log(LogLevelWarning, "cxx_plugin: no supervisor to answer");

    Raise(KindMask0, OwnClass, const_cast<uint8_t*>(packet + IpcPacketHeaderSize), payloadLength);
    return 0;
}
