// Releases racing the dispatch loop's bookkeeping: every payload must be freed exactly once, by
// whoever removes its last hold, however the release and the end of the call interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin_host/payload_registry.h"

namespace {

// A plugin's own thread that releases what it is handed.
class Releaser {
public:
    Releaser(PayloadRegistry& registry, uint64_t id, std::atomic<int>& freed)
        : registry_(registry), id_(id), freed_(freed), thread_([this] { Run(); }) {}
    ~Releaser() {
        Hand(nullptr);
        thread_.join();
    }
    void Hand(void* payload) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(payload);
        }
        ready_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            void* payload;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                payload = queue_.front();
                queue_.pop_front();
            }
            if (!payload) return;
            if (registry_.ReleaseHold(payload, id_)) {
                std::free(payload);
                freed_.fetch_add(1);
            }
            // A release under an ID that never holds anything must never free. (A repeated
            // release under the same ID is not tried here: once the payload is freed its address
            // may already be a newer payload's, which that release would then legitimately hit.)
            if (registry_.ReleaseHold(payload, 99)) ADD_FAILURE() << "a stray release answered true";
        }
    }

    PayloadRegistry& registry_;
    const uint64_t id_;
    std::atomic<int>& freed_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<void*> queue_;
    std::thread thread_;
};

TEST(PayloadRegistryConcurrency, EveryPayloadIsFreedExactlyOnceWhateverTheInterleaving) {
    constexpr int Payloads = 20000;
    PayloadRegistry registry;
    std::atomic<int> freed{0};
    {
        Releaser two(registry, 2, freed), three(registry, 3, freed);
        for (int i = 0; i < Payloads; ++i) {
            void* payload = std::malloc(16);
            registry.BeginDispatch(payload);
            for (uint64_t holder = 1; holder <= 4; ++holder) {
                registry.BeginDelivery(holder);
                bool keep = false;
                // Holders 2 and 3 keep and pass the payload to their thread from inside the call,
                // so the release may come before or after the call ends.
                if (holder == 2 || (holder == 3 && i % 3 == 0)) {
                    keep = true;
                    (holder == 2 ? two : three).Hand(payload);
                }
                registry.EndDelivery(keep);
            }
            if (registry.EndDispatch()) {
                std::free(payload);
                freed.fetch_add(1);
            }
        }
    }
    EXPECT_EQ(freed.load(), Payloads);
    int left = 0;
    registry.ReportLeaks([&](const void*, uint64_t) { ++left; });
    EXPECT_EQ(left, 0);
}

TEST(PayloadRegistryConcurrency, PlainHoldsFromManyThreadsFreeEachPayloadOnce) {
    constexpr int Payloads = 4000, Threads = 4;
    PayloadRegistry registry;
    std::vector<void*> payloads;
    for (int i = 0; i < Payloads; ++i) {
        payloads.push_back(std::malloc(8));
        for (uint64_t holder = 1; holder <= Threads; ++holder) registry.AddHold(payloads.back(), holder);
    }
    std::atomic<int> freed{0};
    std::vector<std::thread> threads;
    for (uint64_t holder = 1; holder <= Threads; ++holder) {
        threads.emplace_back([&, holder] {
            for (void* payload : payloads) {
                if (registry.ReleaseHold(payload, holder)) {
                    std::free(payload);
                    freed.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(freed.load(), Payloads);
}

}  // namespace
