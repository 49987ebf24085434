// The capture request of the control socket: the client gets a buffer shared with the core,
// through the connection as an SCM_RIGHTS message, and the tap writes whole records into it.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "core/dvrcore.h"
#include "live_view/capture_ring.h"
#include "live_view/control_server.h"
#include "common/json_writer.h"

namespace {

constexpr uint64_t DefaultPayloadCap = 65536, DefaultBuffer = 32u << 20;
// A record must fit the buffer many times over, or one large payload would cost the capture a
// burst of smaller records.
constexpr uint64_t MaxPayloadCap = 8u << 20;
// Each capture's buffer is memory the core holds; a client of the core's own user still may not
// make it hold more than this many.
constexpr size_t MaxCaptures = 2;

std::string CaptureError(bool json, const std::string& text) {
    if (json) return "{\"error\":" + JsonString(text) + "}";
    return "error: " + text;
}

bool SizeWord(const std::string& word, const char* key, uint64_t* value) {
    const size_t keyLength = std::strlen(key);
    if (word.compare(0, keyLength, key) != 0 || word.size() == keyLength) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(word.c_str() + keyLength, &end, 0);
    if (errno != 0 || *end != '\0' || word[keyLength] == '-') return false;
    *value = number;
    return true;
}


}  // namespace

std::string dvrcore::CaptureAnswer(const std::vector<std::string>& words, bool json, ControlSession& session) {
    uint64_t cap = DefaultPayloadCap, buffer = DefaultBuffer;
    std::vector<std::string> filters;
    for (const std::string& word : words) {
        if (word.compare(0, 4, "cap=") == 0) {
            if (!SizeWord(word, "cap=", &cap) || cap > MaxPayloadCap)
                return CaptureError(json, "cap must be a number of bytes up to " + std::to_string(MaxPayloadCap));
        } else if (word.compare(0, 7, "buffer=") == 0) {
            if (!SizeWord(word, "buffer=", &buffer) || buffer < CaptureRing::MinCapacity ||
                buffer > CaptureRing::MaxCapacity)
                return CaptureError(json, "buffer must be a number of bytes from " +
                                              std::to_string(CaptureRing::MinCapacity) + " to " +
                                              std::to_string(CaptureRing::MaxCapacity));
        } else {
            filters.push_back(word);
        }
    }
    if (cap + 4096 > buffer / 4) return CaptureError(json, "the buffer must hold four records of the cap at least");
    TapFilter filter;
    const std::string wrong = TapFilterOf(filters, &filter);
    if (!wrong.empty()) return CaptureError(json, wrong);

    if (eventTap.Captures() >= MaxCaptures)
        return CaptureError(json, "too many captures (" + std::to_string(MaxCaptures) + " at once)");
    std::string why;
    std::unique_ptr<CaptureRing> ring = CaptureRing::Create(buffer, &why);
    if (!ring) return CaptureError(json, why);
    dvrcore_capture::CoreDescription description;
    description.version = CoreVersion();
    description.payloadCap = static_cast<uint32_t>(cap);
    {
        SharedLock lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            dvrcore_capture::PluginDescription entry;
            entry.declared = plugin.loadOut;
            entry.hasWrite = plugin.Write != nullptr;
            entry.hasIoctl = plugin.IOCTL != nullptr;
            entry.hasRead = plugin.Read != nullptr;
            entry.name = PluginName(plugin.Id());
            entry.file = plugin.filename;
            description.plugins.push_back(std::move(entry));
        }
    }
    if (!ring->Append(dvrcore_capture::MakeCoreRecord(CaptureTimeNs(), description)))
        return CaptureError(json, "the plugin list does not fit the buffer");
    const int fd = ring->Fd();
    auto watcher = eventTap.WatchCapture(filter, std::move(ring), static_cast<uint32_t>(cap));
    if (!watcher) return CaptureError(json, "too many monitors");
    if (!SendCaptureDescriptor(session.NativeHandle(), fd)) {
        eventTap.Unwatch(watcher);
        return CaptureError(json, std::string("the capture buffer could not be handed over: ") + std::strerror(errno));
    }
    session.Stream([] { return std::string(); }, [this, watcher] { eventTap.Unwatch(watcher); });
    if (json)
        return "{\"capturing\":true,\"cap\":" + std::to_string(cap) + ",\"buffer\":" + std::to_string(buffer) + "}";
    return "capturing";
}
