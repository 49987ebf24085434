// The request registry alone: what clearing a pending answer costs as the number of running
// readers grows (each reader holding one pending answer), and what a flood of distinct key cancels
// costs in time and resident memory.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "plugin_host/request_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t Plugin = 0x210000;

double NanosPer(Clock::time_point start, uint64_t count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// Readers that each admit one answer, then wait to be let go while it stays pending.
void ClearPendingWith(int readers) {
    RequestRegistry registry;
    // Spread over as many plugins as their bound asks.
    const auto pluginOf = [](int r) {
        return Plugin + (static_cast<uint64_t>(r / RequestRegistry::MaxReadersPerPlugin) << 16);
    };
    for (int r = 0; r < readers; ++r) registry.OpenReaders(pluginOf(r));
    std::vector<char> payloads(static_cast<size_t>(readers));
    std::mutex mutex;
    std::condition_variable changed;
    int admitted = 0;
    bool release = false;
    for (int r = 0; r < readers; ++r) {
        registry.StartReader(pluginOf(r), [&, r] {
            registry.RegisterReader(1 + r);
            registry.AdmitKeyed(1 + r, &payloads[static_cast<size_t>(r)]);
            std::unique_lock<std::mutex> lock(mutex);
            ++admitted;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            lock.unlock();
            registry.UnregisterReader();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return admitted == readers; });
    }

    constexpr uint64_t Misses = 2000000;
    char other = 0;
    auto start = Clock::now();
    for (uint64_t i = 0; i < Misses; ++i) registry.ClearPending(&other);
    const double miss = NanosPer(start, Misses);
    start = Clock::now();
    for (char& payload : payloads) registry.ClearPending(&payload);
    const double hit = NanosPer(start, static_cast<uint64_t>(readers));
    std::printf("clear pending, %3d readers each with an answer pending: %7.1f ns a miss, %7.1f ns the first clear of each\n", readers,
                miss, hit);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (int r = 0; r < readers; r += RequestRegistry::MaxReadersPerPlugin)
        registry.RetireReaders(pluginOf(r), std::chrono::seconds(5), [](int) {});
}

void CancelFlood(uint64_t keys) {
    RequestRegistry registry;
    const long before = ResidentKiB();
    const auto start = Clock::now();
    for (uint64_t k = 1; k <= keys; ++k) registry.CancelKey(k);
    const double each = NanosPer(start, keys);
    std::printf("%llu distinct cancels: %.1f ns each, resident memory grew by %ld KiB (%zu keys remembered at most)\n",
                static_cast<unsigned long long>(keys), each, ResidentKiB() - before, RequestRegistry::MaxCancelledKeys);
}

}  // namespace

int main() {
    for (int readers : {1, 16, 64, 256}) ClearPendingWith(readers);
    CancelFlood(5000000);
    return 0;
}
