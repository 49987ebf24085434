// Prints what logging and event intake cost in-process: a dropped message against a bare table
// read and an accepted message, and events per second raised into the queue by 1 and 4 threads.
// Usage: log_bench [scale]   (scale multiplies the iteration counts; default 1)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "core/dvrcore.h"
#include "logging/log.h"
#include "tests/harness/core_test_access.h"
#include "tests/harness/event_batch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepted messages are counted, not written: the figure is the core's own work, not a terminal's.
class BenchCore : public dvrcore {
public:
    BenchCore() : dvrcore("/tmp/dvrcore-bench/bin/dvrcore") {}
    void PrintLog(uint64_t, uint64_t, const char* text) override {
        if (text) printed.fetch_add(1, std::memory_order_relaxed);
    }
    size_t DrainQueue() {
        EventBatch taken;
        CoreTestAccess::TakeQueuedEvents(*this, taken);
        for (auto& record : taken) std::free(record.data);
        return taken.size();
    }
    std::atomic<uint64_t> printed{0};
};

// Events per second raised by `threads` plugin threads while one thread drains the queue.
double EventsPerSecond(BenchCore& core, int threads, long eachThread) {
    std::atomic<bool> raising{true};
    std::atomic<uint64_t> drained{0};
    std::thread drainer([&] {
        for (;;) {
            const bool last = !raising.load();
            const size_t taken = core.DrainQueue();
            drained.fetch_add(taken);
            if (taken == 0 && last) return;
            if (taken == 0) std::this_thread::yield();
        }
    });
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < threads; ++t) {
        raisers.emplace_back([&, t] {
            uint8_t payload[64] = {};
            _EventParmsIn event{};
            event.recordSize = EventParmsInSize;
            event.version = 1;
            event.length = sizeof payload;
            event.data = payload;
            event.sourceId = static_cast<uint64_t>(t + 1) << 16;
            event.kind = 0x2;
            event.classBits = 0x4;
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < eachThread; ++i) {
                payload[0] = static_cast<uint8_t>(i);
                _EventParmsOut out{EventParmsOutSize, 1, 0};
                EventCallback(&event, &out);
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& raiser : raisers) raiser.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    raising.store(false);
    drainer.join();
    if (drained.load() != static_cast<uint64_t>(threads) * eachThread) std::fprintf(stderr, "events lost!\n");
    return static_cast<double>(threads) * static_cast<double>(eachThread) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
    BenchCore core;
    CoreTestAccess::SetPluginName(core, CoreId, "core");
    CoreTestAccess::logLevel(core)[0].store(50);  // the core's threshold: level 0 and 25 dropped
    CoreTestAccess::logLevel(core)[1].store(50);  // the plugin's threshold, index 1

    const double bareRead = NanosecondsPerCall(50000000 * scale, [&](long i) {
        KeepValue(core.LogLevelAt(static_cast<unsigned>(i) & 0x7f));
    });
    const double query = NanosecondsPerCall(20000000 * scale, [&](long) {
        KeepValue(QueryLogLevel(CoreId, EventCallback));
    });
    const double dropped = NanosecondsPerCall(20000000 * scale, [&](long i) {
        LogMessage(CoreId, EventCallback, LogDebug, "plugin %s write returned %d error %d", "archiver.so",
                   static_cast<int>(i), 7);
    });

    static const char text[] = "a plugin's message below its threshold";
    _EventParmsIn below{};
    below.recordSize = EventParmsInSize;
    below.version = 1;
    below.length = sizeof text;
    below.data = const_cast<char*>(text);
    below.sourceId = 0x10000;
    below.kind = KindLog;
    below.classBits = ClassLogMessage;
    below.level = 25;
    const double pluginBelow = NanosecondsPerCall(20000000 * scale, [&](long) {
        _EventParmsOut out{EventParmsOutSize, 1, 0};
        EventCallback(&below, &out);
        KeepValue(out.result);
    });

    // Accepted: query, formatting, the log branch, the payload copy and the append; the queue is
    // emptied every 4096 messages and the emptying (a free per message) counts too.
    const double accepted = NanosecondsPerCall(2000000 * scale, [&](long i) {
        LogMessage(CoreId, EventCallback, LogWarning, "plugin %s ID 0x%08lX already loaded", "archiver.so",
                   static_cast<unsigned long>(i));
        if ((i & 4095) == 4095) core.DrainQueue();
    });
    core.DrainQueue();

    std::printf("log level table read (bare)                 %7.2f ns\n", bareRead);
    std::printf("QueryLogLevel through EventCallback         %7.2f ns\n", query);
    std::printf("LogMessage dropped by its threshold         %7.2f ns\n", dropped);
    std::printf("plugin message below threshold (callback)   %7.2f ns\n", pluginBelow);
    std::printf("LogMessage accepted (printed and queued)    %7.2f ns\n", accepted);
    for (int threads : {1, 4}) {
        const double rate = EventsPerSecond(core, threads, 1000000 * scale / threads);
        std::printf("events raised into the queue, %d thread%s     %7.2f M/s (64-byte payload)\n", threads,
                    threads == 1 ? " " : "s", rate / 1e6);
    }
    return 0;
}
