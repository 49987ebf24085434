// Keyed requests under load: answers, frees, cancels and reader ends racing each other, in the
// registry alone and through the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <random>
#include <sstream>
#include <vector>

#include "harness/daemon.h"
#include "plugin_host/request_registry.h"

namespace {

using namespace std::chrono_literals;

// Runs body on its own thread; a body that never ends is a lost wake-up, reported instead of hanging.
void WithinDeadline(std::chrono::seconds limit, const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << limit.count() << " s: a wake-up was lost";
        // The future from std::async waits for its thread when destroyed, so returning here would
        // hang on the stuck body. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    // Rethrows here whatever the body threw, which would otherwise be lost with its thread.
    done.get();
}

// Eight readers offer 1000 answers each over four keys while two dispatchers free the admitted
// payloads and a third party cancels and lifts the same keys. The counters then show whether a
// reader ever had two answers pending and whether each admitted payload was freed.
TEST(RequestRegistryUnderLoad, AnswersFreesAndCancelsKeepOneAnswerInFlightAndLoseNoWakeUp) {
    constexpr int Readers = 8;
    constexpr int AnswersEach = 1000;
    constexpr uint64_t Plugin = 0x210000;
    RequestRegistry registry;
    registry.OpenReaders(Plugin);

    struct Queued {
        void* payload;
        int reader;
    };
    std::mutex queueMutex;
    std::condition_variable queued;
    std::deque<Queued> queue;
    // One counter per reader, raised after an answer is admitted and lowered just before its
    // payload is cleared.
    std::atomic<int> inFlight[Readers] = {};
    std::atomic<int> overlaps{0}, admitted{0}, freed{0}, finished{0};
    std::atomic<bool> readersDone{false};

    WithinDeadline(60s, [&] {
        for (int r = 0; r < Readers; ++r) {
            const auto started = registry.StartReader(Plugin, [&, r] {
                ASSERT_TRUE(registry.RegisterReader());
                for (int i = 0; i < AnswersEach; ++i) {
                    void* payload = std::malloc(16);
                    // Readers r and r + 4 share a key: readers 0 and 4 both answer key 1. A
                    // refused payload stays with the caller, so it is freed here and counted
                    // nowhere.
                    if (!registry.AdmitKeyed(1 + r % 4, payload)) {
                        std::free(payload);
                        continue;
                    }
                    // fetch_add returns the value before the addition, so anything but 0 means the
                    // previous answer was still pending. This runs before the push; otherwise a
                    // dispatcher could lower the counter first.
                    if (inFlight[r].fetch_add(1) != 0) overlaps.fetch_add(1);
                    admitted.fetch_add(1);
                    {
                        std::lock_guard<std::mutex> lock(queueMutex);
                        queue.push_back({payload, r});
                    }
                    queued.notify_one();
                }
                registry.UnregisterReader();
                finished.fetch_add(1);
            });
            ASSERT_EQ(started.outcome, RequestRegistry::ReaderStart::Started);
        }
        // Two dispatchers: the end of a dispatch and a last release free concurrently.
        std::vector<std::thread> dispatchers;
        for (int d = 0; d < 2; ++d) {
            dispatchers.emplace_back([&, d] {
                std::minstd_rand random(d);
                for (;;) {
                    Queued next;
                    {
                        std::unique_lock<std::mutex> lock(queueMutex);
                        // The wait is timed because nothing notifies the dispatchers when
                        // readersDone is set; they find out at the next timeout.
                        queued.wait_for(lock, 1ms, [&] { return !queue.empty(); });
                        if (queue.empty()) {
                            // An empty queue alone is no reason to stop, since readers may still
                            // push. Once readersDone is set nothing more arrives, so empty then
                            // means drained.
                            if (readersDone.load()) return;
                            continue;
                        }
                        next = queue.front();
                        queue.pop_front();
                    }
                    if (random() % 4 == 0) std::this_thread::yield();
                    // Lowered before ClearPending, which may let the reader's next answer in at
                    // once; the other order could count a false overlap.
                    inFlight[next.reader].fetch_sub(1);
                    // The registry is given the payload's address, so it must be cleared before
                    // free: malloc could hand the same address to another reader straight away.
                    registry.ClearPending(next.payload);
                    std::free(next.payload);
                    freed.fetch_add(1);
                }
            });
        }
        std::thread canceller([&] {
            std::minstd_rand random(7);
            while (!readersDone.load()) {
                const uint64_t key = 1 + random() % 4;
                registry.CancelKey(key);
                std::this_thread::yield();
                // Each round lifts the key it cancelled, so no key stays cancelled when the thread
                // ends.
                registry.LiftCancel(key);
            }
        });
        // Returns only once every started reader has ended and been joined.
        int stillRunningCalls = 0;
        registry.RetireReaders(Plugin, 100ms, [&](int) { ++stillRunningCalls; });
        EXPECT_EQ(finished.load(), Readers);
        EXPECT_EQ(registry.StartReader(Plugin, [] {}).outcome, RequestRegistry::ReaderStart::NotOpen);
        // Set after the readers have been joined, so no payload can be queued behind the
        // dispatchers' last look.
        readersDone.store(true);
        for (auto& thread : dispatchers) thread.join();
        canceller.join();
    });

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(admitted.load(), 0);
    // Refused payloads are in neither count, so a difference means an admitted payload was lost in
    // the queue.
    EXPECT_EQ(freed.load(), admitted.load());
}

// Nobody clears the first payload, so the second answer under the same key can end only through
// StopAdmitting, and it must end as refused.
TEST(RequestRegistryUnderLoad, StopAdmittingReleasesAnAnswerWaitingOnAPayloadNobodyFrees) {
    RequestRegistry registry;
    WithinDeadline(30s, [&] {
        std::promise<void> firstPending;
        // Only the addresses serve as payloads, so plain locals will do.
        int first = 0, second = 0;
        std::atomic<bool> secondAnswered{false};
        std::thread reader([&] {
            registry.RegisterReader();
            EXPECT_TRUE(registry.AdmitKeyed(5, &first));
            firstPending.set_value();
            EXPECT_FALSE(registry.AdmitKeyed(5, &second));
            secondAnswered.store(true);
            EXPECT_FALSE(registry.AdmitKeyed(5, nullptr));
            registry.UnregisterReader();
        });
        firstPending.get_future().wait();
        // Gives the reader time to enter the second AdmitKeyed, so that an answer let through too
        // early shows up in the flag.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(secondAnswered.load());
        registry.StopAdmitting();
        reader.join();
    });
}

// --- the real binary

bool WaitForLog(const Daemon& daemon, const std::string& name, const std::string& needle,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The text is looked for before the clock is checked, so a line already present counts even
    // with a zero timeout.
    while (daemon.ReadFile(name + ".log").find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Request readers that started (the start-up reader, key 0, aside) and that returned.
std::pair<size_t, size_t> ReadsAndEnds(const std::string& log) {
    // The space after 0x0 keeps longer key values out of the subtraction. Five "read key=" lines
    // with one for key 0x0 give 4 reads; the "read end key=" lines do not match the first pattern.
    return {CountOf(log, "read key=") - CountOf(log, "read key=0x0 "), CountOf(log, "read end key=")};
}

TEST(KeyedRequestsUnderLoad, StormOfRequestsAnswersReleasesAndCancelsEndsEveryReader) {
    Daemon daemon;
    daemon.AddPlugin("requester", "requester.so");
    // Releases come from the requester's own thread while the dispatch loop frees others.
    daemon.WriteFile("requester.conf",
                     "id=0x100000\nmask0=0x1\nkeep=1\nrelease_ms=0\nthreads=4\nstorm_requests=250\n"
                     "storm_keys=8\n");
    daemon.WriteFile("requester.script", "storm\n");
    const std::vector<std::string> answerers = {"reader_a", "reader_b", "reader_c", "reader_d"};
    for (size_t i = 0; i < answerers.size(); ++i) {
        daemon.AddPlugin("answerer", answerers[i] + ".so");
        std::ostringstream conf;
        // The stream stays in hex until std::dec, which the size needs. The IDs run from 0x210000
        // to 0x240000, and the sizes alternate between 64 and 4096.
        conf << "id=0x" << std::hex << (0x210000 + 0x10000 * i) << "\nmask1=0x1\nanswers=3\nsize=" << std::dec
             << (i % 2 ? 4096 : 64) << "\n";
        daemon.WriteFile(answerers[i] + ".conf", conf.str());
    }
    daemon.Start();
    // The needle includes failed=0, so a storm that ends with failures also shows up here, as a
    // timeout.
    ASSERT_TRUE(WaitForLog(daemon, "requester", "storm done failed=0", 120s)) << daemon.Output() << daemon.Errors();

    // Every reader returns from Read on its own: none is left waiting for a slot that emptied.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // All four plugins share one deadline, so the whole loop waits about 60 s at most.
    for (const auto& name : answerers) {
        auto [reads, ends] = ReadsAndEnds(daemon.ReadFile(name + ".log"));
        while (ends != reads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            std::tie(reads, ends) = ReadsAndEnds(daemon.ReadFile(name + ".log"));
        }
        // Without this check a plugin that got no request would pass with 0 ends for 0 reads.
        EXPECT_GT(reads, 0u) << name;
        EXPECT_EQ(ends, reads) << name;
    }
    // Sent after the counts are compared, so the stop cannot be what ended the readers.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(60s), 0) << daemon.Errors();
    EXPECT_EQ(daemon.Errors().find("Sanitizer"), std::string::npos) << daemon.Errors();
}

}  // namespace
