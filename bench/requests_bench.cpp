// Keyed requests in-process: a core with one requesting plugin and one or four reader plugins whose
// entry points live in this program; the dispatch loop runs on the main thread as in the daemon.
// Prints requests per second (each request answered once by every reader: thread start, Read,
// answer, dispatch, Write, free) and answers per second (one request, a stream of answers per
// reader, each waiting for the previous one to be freed).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

namespace {

constexpr uint64_t RequesterId = 0x100000;

std::atomic<int> answerSize{64};
std::atomic<int> answersPerRead{1};
std::mutex writesMutex;
std::condition_variable writesChanged;
std::atomic<uint64_t> writes{0};
std::atomic<uint64_t> waitingFor{0};  // the driver is only woken once writes reach it

class QuietCore : public dvrcore {
public:
    QuietCore() : dvrcore("/nonexistent/dvrcore") {}
    void PrintLog(uint64_t, uint64_t, const char*) override {}
};

int32_t ReaderRead(void* in, void*) {
    auto* read = static_cast<_ReadParmsIn*>(in);
    if (read->key == 0) return 0;
    std::vector<uint8_t> payload(static_cast<size_t>(answerSize.load()), 0x5a);
    const int answers = answersPerRead.load();
    for (int n = 0; n < answers; ++n) {
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.length = static_cast<int32_t>(payload.size());
        event.data = payload.data();
        event.sourceId = 0x200000;
        event.key = read->key;
        event.kind = KindMask0;
        event.classBits = 0x1;
        _EventParmsOut out{sizeof out, 1, 0};
        EventCallback(&event, &out);
        if (out.result != 0) break;
    }
    return 0;
}

int32_t RequesterWrite(void*, void*) {
    if (writes.fetch_add(1) + 1 == waitingFor.load()) {
        std::lock_guard<std::mutex> lock(writesMutex);
        writesChanged.notify_all();
    }
    return 0;
}

void WaitForWrites(uint64_t atLeast) {
    if (writes.load() >= atLeast) return;
    std::unique_lock<std::mutex> lock(writesMutex);
    waitingFor.store(atLeast);
    writesChanged.wait(lock, [atLeast] { return writes.load() >= atLeast; });
}

// The core's answer: 1 while the readers' bounds are reached.
int32_t Request(uint64_t key) {
    static char data[16] = "bench request";
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = sizeof data;
    event.data = data;
    event.key = key;
    event.kind = KindMask1;
    event.classBits = 0x1;
    _EventParmsOut out{sizeof out, 1, 0};
    EventCallback(&event, &out);
    return out.result;
}

struct Figures {
    double perSecond;
    double seconds;
};

// One core per run: the driver thread raises, the main thread dispatches.
Figures Run(int readers, int size, bool stream, uint64_t count) {
    answerSize.store(size);
    answersPerRead.store(stream ? static_cast<int>(count) : 1);
    writes.store(0);
    waitingFor.store(0);
    QuietCore core;
    PLUGININFO requester;
    requester.loadOut.pluginId = RequesterId;
    requester.loadOut.interestMasks[0] = 0x1;
    requester.loadOut.acceptsWrite = 1;
    requester.Write = RequesterWrite;
    CoreTestAccess::plugins(core).push_back(std::move(requester));
    for (int r = 0; r < readers; ++r) {
        PLUGININFO reader;
        reader.loadOut.pluginId = 0x200000 + 0x10000 * static_cast<uint64_t>(r);
        reader.loadOut.interestMasks[1] = 0x1;
        reader.loadOut.wantsAsyncReader = 1;
        reader.Read = ReaderRead;
        CoreTestAccess::plugins(core).push_back(std::move(reader));
    }
    CoreTestAccess::OpenPlugins(core);

    Figures figures{};
    std::thread driver([&] {
        const uint64_t expected = count * static_cast<uint64_t>(readers);
        const auto begin = std::chrono::steady_clock::now();
        if (stream) {
            Request(1);
        } else {
            // A window of requests in flight keeps the number of reader threads bounded.
            constexpr uint64_t Window = 32;
            for (uint64_t i = 0; i < count; ++i) {
                if (i >= Window) WaitForWrites((i - Window) * static_cast<uint64_t>(readers));
                // A reader thread still ending after its answer holds its slot a little longer
                // than the window says: a refused request is raised again, not lost.
                while (Request(1 + i % 1024) != 0) std::this_thread::yield();
            }
        }
        WaitForWrites(expected);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        figures = {static_cast<double>(stream ? expected : count) / seconds, seconds};
        core.RequestStop();
    });
    CoreTestAccess::DispatchEvents(core);
    driver.join();
    CoreTestAccess::UnloadPlugins(core);
    return figures;
}

}  // namespace

int main() {
    std::printf("keyed requests, in-process (dispatch on the main thread, one reader thread per request and reader)\n");
    std::printf("%-8s %-7s %-8s %14s %14s %10s\n", "readers", "answer", "measure", "count", "per second", "seconds");
    for (int readers : {1, 4}) {
        for (int size : {64, 4096}) {
            constexpr uint64_t Requests = 10000;
            const Figures requests = Run(readers, size, false, Requests);
            std::printf("%-8d %-7d %-8s %14lu %14.0f %10.3f\n", readers, size, "requests",
                        static_cast<unsigned long>(Requests), requests.perSecond, requests.seconds);
            constexpr uint64_t Answers = 100000;
            const Figures answers = Run(readers, size, true, Answers);
            std::printf("%-8d %-7d %-8s %14lu %14.0f %10.3f  (%.0f MB/s)\n", readers, size, "answers",
                        static_cast<unsigned long>(Answers * readers), answers.perSecond, answers.seconds,
                        answers.perSecond * size / 1e6);
        }
    }
    return 0;
}
