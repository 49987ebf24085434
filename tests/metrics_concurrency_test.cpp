// Scrapes while events flow: the metrics answer reads what the dispatch thread writes, and two
// scrapes run at once in one exporter; no counter may seem to go back (Prometheus would take it
// for a restart), and the core stops cleanly after.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "live_view/fleet_scrape.h"

namespace {

using namespace std::chrono_literals;

// The samples of counters and histograms (names ending in _total, _bucket, _sum, _count), by
// name and labels.
std::map<std::string, double> GrowingSamples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t blank = line.rfind(' ');
        const std::string series = line.substr(0, blank);
        const std::string name = series.substr(0, series.find('{'));
        for (const char* suffix : {"_total", "_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
                samples[series] = std::stod(line.substr(blank + 1));
        }
    }
    return samples;
}

TEST(MetricsConcurrency, ScrapesWhileEventsFlowNeverSeeACounterGoBack) {
    Daemon daemon;
    // Many events nobody takes, and some that reach the sink's Write (which records each).
    daemon.AddProbe("producer",
                    "id=0x110000\nworker=1\nproduce=1000000\nproduce_kind=0x1\nproduce_class=0x2\n"
                    "produce_size=16\n");
    daemon.AddProbe("feeder", "id=0x130000\nworker=1\nproduce=5000\nproduce_kind=0x1\nproduce_class=0x1\n");
    daemon.AddProbe("sink", "id=0x120000\nwrite=1\nmask0=0x1\n");
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();

    FleetScraper scraper({{"c", daemon.WorkDir()}}, 30s);
    std::atomic<bool> produced{false};
    std::atomic<int> scrapes{0}, wentBack{0}, down{0};
    std::string example;
    std::mutex exampleMutex;
    const auto scrape = [&] {
        std::map<std::string, double> last;
        // One more scrape once everything is produced, so that each thread sees the end too.
        for (bool final = false; !final;) {
            final = produced.load();
            const std::string text = scraper.Scrape();
            ++scrapes;
            if (text.find("dvrcore_up{core=\"c\"} 1\n") == std::string::npos) ++down;
            const auto now = GrowingSamples(text);
            for (const auto& [series, value] : now) {
                const auto before = last.find(series);
                if (before != last.end() && value < before->second) {
                    ++wentBack;
                    std::lock_guard<std::mutex> lock(exampleMutex);
                    example = series + " from " + std::to_string(before->second) + " to " + std::to_string(value);
                }
            }
            last = now;
        }
    };
    std::thread one(scrape), two(scrape);
    const bool done = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (daemon.ProbeLog("producer").find("produced 1000000") == std::string::npos ||
               daemon.ProbeLog("feeder").find("produced 5000") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }();
    produced = true;
    one.join();
    two.join();
    EXPECT_TRUE(done);
    EXPECT_GE(scrapes.load(), 4);
    EXPECT_EQ(down.load(), 0);
    EXPECT_EQ(wentBack.load(), 0) << example;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Errors();
}

}  // namespace
