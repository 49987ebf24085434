// The capture request of the control socket: the client gets a buffer shared with the core,
// through the connection as an SCM_RIGHTS message, and the tap writes whole records into it.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "live_view/answers.h"
#include "live_view/capture_ring.h"
#include "live_view/control_server.h"

namespace {

constexpr uint64_t DefaultPayloadCap = 65536, DefaultBuffer = 32u << 20;
// A record must fit the buffer many times over, or one large payload would cost the capture a
// burst of smaller records.
constexpr uint64_t MaxPayloadCap = 8u << 20;
// Each capture's buffer is memory the core holds; a client of the core's own user still may not
// make it hold more than this many.
constexpr size_t MaxCaptures = 2;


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

void Answers::Capture(const std::vector<std::string>& words, Reply& reply, ControlSession& session) {
    uint64_t cap = DefaultPayloadCap, buffer = DefaultBuffer;
    std::vector<std::string> filters;
    for (const std::string& word : words) {
        if (word.compare(0, 4, "cap=") == 0) {
            if (!SizeWord(word, "cap=", &cap) || cap > MaxPayloadCap)
                return Refuse(reply, "cap must be a number of bytes up to " + std::to_string(MaxPayloadCap));
        } else if (word.compare(0, 7, "buffer=") == 0) {
            if (!SizeWord(word, "buffer=", &buffer) || buffer < CaptureRing::MinCapacity ||
                buffer > CaptureRing::MaxCapacity)
                return Refuse(reply, "buffer must be a number of bytes from " +
                                              std::to_string(CaptureRing::MinCapacity) + " to " +
                                              std::to_string(CaptureRing::MaxCapacity));
        } else {
            filters.push_back(word);
        }
    }
    if (cap + 4096 > buffer / 4) return Refuse(reply, "the buffer must hold four records of the cap at least");
    TapFilter filter;
    const std::string wrong = FilterOf(filters, &filter);
    if (!wrong.empty()) return Refuse(reply, wrong);

    if (tap_.Captures() >= MaxCaptures)
        return Refuse(reply, "too many captures (" + std::to_string(MaxCaptures) + " at once)");
    std::string why;
    std::unique_ptr<CaptureRing> ring = CaptureRing::Create(buffer, &why);
    if (!ring) return Refuse(reply, why);
    dvrcore_capture::CoreDescription description;
    description.version = CoreVersion();
    description.payloadCap = static_cast<uint32_t>(cap);
    for (PluginEntry& plugin : view_.Plugins()) {
        dvrcore_capture::PluginDescription entry;
        entry.declared = plugin.declared;
        entry.hasWrite = plugin.hasWrite;
        entry.hasIoctl = plugin.hasIoctl;
        entry.hasRead = plugin.hasRead;
        entry.name = std::move(plugin.name);
        entry.file = std::move(plugin.file);
        description.plugins.push_back(std::move(entry));
    }
    if (!ring->Append(dvrcore_capture::MakeCoreRecord(CaptureTimeNs(), description)))
        return Refuse(reply, "the plugin list does not fit the buffer");
    const int fd = ring->Fd();
    auto watcher = tap_.WatchCapture(filter, std::move(ring), static_cast<uint32_t>(cap));
    if (!watcher) return Refuse(reply, "too many monitors");
    if (!SendCaptureDescriptor(session.NativeHandle(), fd)) {
        tap_.Unwatch(watcher);
        return Refuse(reply, std::string("the capture buffer could not be handed over: ") + std::strerror(errno));
    }
    session.Stream([] { return std::string(); }, [this, watcher] { tap_.Unwatch(watcher); });
    reply.Map()
        .Field("capturing", true, Hidden)
        .Text("capturing")
        .Field("cap", cap, Hidden)
        .Field("buffer", buffer, Hidden)
        .End();
}
