// The monitor's timer across the run sequence: ticks on the I/O thread while the core runs,
// none once the stop sequence has begun.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <ctime>
#include <future>
#include <thread>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

namespace fs = boost::filesystem;

namespace {

// Counts ticks through the wall-clock reads (one per tick); the long pause after a lost supervisor
// is replaced by a shorter one that watches whether ticks still happen.
class WatchingPlatform : public Platform {
public:
    std::atomic<int> ticks{0};
    std::atomic<int> atPauseStart{-1};
    std::atomic<int> atPauseEnd{-1};
    std::atomic<int64_t> pauseAsked{0};
    boost::asio::io_context* service = nullptr;

    int64_t WallTime() override {
        ticks.fetch_add(1);
        return static_cast<int64_t>(time(nullptr));
    }
    bool HeapAllocatedBytes(uint64_t* bytes) override {
        *bytes = 0;
        return true;
    }
    bool MemoryFigures(uint64_t* total, std::string* machine) override {
        *total = 8ULL << 30;
        *machine = "x86_64";
        return true;
    }
    void SleepFor(int64_t nanoseconds) override {
        pauseAsked.store(nanoseconds);
        // The stop's cancellation was posted before this: once the marker has run, so has it, and
        // a tick queued before it may have finished; after that, none.
        std::promise<void> passed;
        boost::asio::post(*service, [&passed] { passed.set_value(); });
        passed.get_future().wait();
        atPauseStart.store(ticks.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        atPauseEnd.store(ticks.load());
    }
};

class QuietCore : public dvrcore {
public:
    using dvrcore::dvrcore;
    void PublishMemoryStatus() override {}
    void PrintLog(uint64_t, uint64_t, const char*) override {}
};

TEST(MonitorStop, NoTickRunsDuringThePauseAfterTheSupervisorIsLost) {
    // The core reads and writes its documents in the working directory; keep them out of the tree.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("dvrcore-monitor-%%%%%%");
    fs::create_directories(dir / "bin");
    const fs::path before = fs::current_path();
    fs::current_path(dir);

    WatchingPlatform platform;
    {
        QuietCore core((dir / "bin" / "dvrcore").string());
        core.SetPlatform(platform);
        platform.service = &CoreTestAccess::ioService(core);
        std::thread stopper([&] {
            // Ten ticks a second: wait until the monitor has clearly been running.
            while (platform.ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CoreTestAccess::supervisorLost(core).store(true);
            core.RequestStop();
        });
        core.Start();
        stopper.join();
    }
    fs::current_path(before);
    fs::remove_all(dir);

    EXPECT_EQ(platform.pauseAsked.load(), 60LL * 1000 * 1000 * 1000);
    EXPECT_GE(platform.atPauseStart.load(), 3);
    EXPECT_EQ(platform.atPauseEnd.load(), platform.atPauseStart.load()) << "the monitor kept ticking";
}

}  // namespace
