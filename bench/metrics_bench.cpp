// What Prometheus's scrapes cost and how long they take, with the real daemon and the real
// dvrcore-exporter:
//  1. the event path (producer plugin to consumer plugin, 64-byte events, runs of about 3 s) with
//     the exporter scraping the core once a second against no scrapes, in interleaved rounds;
//  2. the metrics answer of a core with 200 plugins, through the control socket and through the
//     exporter;
//  3. one exporter in front of 50 cores with the example plugins.
// Figures are printed, never judged.
// Usage: metrics_bench [--reps N] [--cores N]
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "harness/daemon.h"
#include "harness/exporter.h"
#include "live_view/control_client.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Taken by value because sorting reorders it and callers still need round order. An even count
// averages the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Every measurement here uses -1 for a failed run, so one negative value turns the whole row into
// "failed" instead of skewing the median and range. Values are divided by scale: 2500000 with
// scale 1e6 prints as 2.500.
std::string Spread(const std::vector<double>& values, double scale, const char* unit) {
    if (values.empty() || *std::min_element(values.begin(), values.end()) < 0) return "failed";
    char text[96];
    std::snprintf(text, sizeof text, "%.3f %s (%.3f-%.3f)", Median(values) / scale, unit,
                  *std::min_element(values.begin(), values.end()) / scale,
                  *std::max_element(values.begin(), values.end()) / scale);
    return text;
}

double MillisSince(Clock::time_point began) {
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Processor time of the children reaped so far, in nanoseconds.
double ReapedChildrenCpuNs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // Seconds and microseconds to nanoseconds: 2 s and 500000 us give 2.5e9.
    const auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Events per second from the producer's first to the consumer's last event; -1 when it failed.
// With scraping, an exporter asks the core for its metrics once a second meanwhile. *cpuNs: the
// daemon's processor time per event, start to exit (the exporter is reaped only after).
double EventRate(uint64_t count, bool scraping, int* scrapes, double* cpuNs) {
    // A child's time enters this total only once it has been waited for, so the second reading
    // must come after WaitExit.
    const double cpuBefore = ReapedChildrenCpuNs();
    Daemon daemon;
    // With neither rate nor spacing_us set, the producer raises as fast as it can and raises again
    // whatever the full queue refuses. The consumer's expect must equal count, or its end stamp
    // would not mark the last event.
    AddPeer(daemon, "producer", "id=0x200000\nrole=1\nsize=64\nthreads=1\ncount=" + std::to_string(count) + "\n");
    AddPeer(daemon, "consumer0", "id=0x300000\nrole=2\nexpect=" + std::to_string(count) + "\n");
    daemon.Start();
    if (!daemon.WaitStarted()) return -1;
    std::unique_ptr<Exporter> exporter;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread scraper;
    if (scraping) {
        exporter = std::make_unique<Exporter>(std::vector<std::string>{"--dir", "bench=" + daemon.WorkDir()});
        // Returning is still possible here because the scraper has not started; destroying a
        // joinable std::thread would terminate the process.
        if (exporter->Port() <= 0) return -1;
        // Sleeps between scrapes without waking: on two processors even a wake-up every few
        // milliseconds shows in the figures.
        scraper = std::thread([&] {
            std::unique_lock<std::mutex> lock(doneMutex);
            // Each scrape is due a whole second after the previous due time, not after the
            // previous answer: one that takes 200 ms is followed by a wait of 800 ms. The first
            // starts at once. done is read only with the lock held.
            for (auto next = Clock::now(); !done; next += std::chrono::seconds(1)) {
                // Released during the request, so that the main thread can set done without
                // waiting for an answer.
                lock.unlock();
                if (HttpGet(exporter->Port(), "/metrics").compare(0, 15, "HTTP/1.1 200 OK") == 0) ++*scrapes;
                lock.lock();
                // The predicate is checked before sleeping, so a done set during the request ends
                // the loop at once rather than a second later.
                doneChanged.wait_until(lock, next + std::chrono::seconds(1), [&] { return done; });
            }
        });
    }
    // The producer polls for this file and stamps its start only after seeing it, which keeps
    // start-up out of the throughput figure.
    daemon.WriteFile("go", "");
    // A timeout does not return here: the scraper and the daemon must still be stopped, and the -1
    // follows from end below.
    const bool ended = WaitFile(daemon, "consumer0.end", std::chrono::seconds(300));
    {
        // Without the lock, done could change between the scraper's check and its sleep, and the
        // notification would be lost.
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    // Joined before the daemon is told to stop, so no scrape meets a core that is going down, and
    // the caller reads *scrapes with no thread still writing it.
    if (scraper.joinable()) scraper.join();
    daemon.Signal(SIGTERM);
    daemon.WaitExit();
    *cpuNs = (ReapedChildrenCpuNs() - cpuBefore) / static_cast<double>(count);
    const int64_t start = ReadNumber(daemon.WorkDir() + "/producer.start");
    const int64_t end = ended ? ReadNumber(daemon.WorkDir() + "/consumer0.end") : -1;
    if (start <= 0 || end <= start) return -1;
    // Both stamps are in nanoseconds: 3000000 events in 1.5e9 ns make 2000000 a second.
    return static_cast<double>(count) * 1e9 / static_cast<double>(end - start);
}

void EventPathWithScrapes(int rounds) {
    // Runs of about three seconds, so that each scraped run takes two or three scrapes.
    int ignored = 0;
    double cpu = 0;
    const double probe = EventRate(1000000, false, &ignored, &cpu);
    if (probe <= 0) {
        std::printf("1. event path: the calibration run failed\n");
        return;
    }
    // A probe of 4 million events/s gives 12 million events. At 300000/s the product, 900000, is
    // raised to 1000000; above 20 million/s the cap of 60 million shortens the run.
    const uint64_t count = std::clamp<uint64_t>(static_cast<uint64_t>(probe * 3), 1000000, 60000000);
    std::vector<double> without, with, ratios, cpuWithout, cpuWith, cpuRatios;
    int scrapes = 0;
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "event path round %d of %d\r", round + 1, rounds);
        double a = 0, b = 0, cpuA = 0, cpuB = 0;
        // Odd rounds run the scraped core first, so a steady drift of the machine does not always
        // favour the same side.
        if (round % 2) {
            b = EventRate(count, true, &scrapes, &cpuB);
            a = EventRate(count, false, &ignored, &cpuA);
        } else {
            a = EventRate(count, false, &ignored, &cpuA);
            b = EventRate(count, true, &scrapes, &cpuB);
        }
        without.push_back(a);
        with.push_back(b);
        cpuWithout.push_back(cpuA);
        cpuWith.push_back(cpuB);
        // Only rounds where both runs succeeded give a ratio. Below 1 means scraping lowered the
        // throughput; for processor time, above 1 means it cost more.
        if (a > 0 && b > 0) ratios.push_back(b / a);
        if (cpuA > 0 && cpuB > 0) cpuRatios.push_back(cpuB / cpuA);
    }
    std::fprintf(stderr, "\n");
    std::printf("1. event path, 64-byte events producer to consumer, %llu events a run, %d interleaved rounds:\n",
                static_cast<unsigned long long>(count), rounds);
    std::printf("   no scrapes:             %s\n", Spread(without, 1e6, "M events/s").c_str());
    std::printf("   a scrape each second:   %s (%d scrapes in all)\n", Spread(with, 1e6, "M events/s").c_str(),
                scrapes);
    std::printf("   throughput scraped / not, paired by round: %s\n", Spread(ratios, 1, "").c_str());
    std::printf("   the daemon's processor time per event (all threads, start to exit):\n");
    std::printf("   no scrapes:             %s\n", Spread(cpuWithout, 1, "ns").c_str());
    std::printf("   a scrape each second:   %s\n", Spread(cpuWith, 1, "ns").c_str());
    std::printf("   processor time scraped / not, paired by round: %s\n", Spread(cpuRatios, 1, "").c_str());
}

void TwoHundredPlugins() {
    Daemon daemon;
    for (int n = 1; n <= 200; ++n) {
        char conf[32];
        // Shifting by 16 gives each plugin its own id, from 0x10000 for the first to 0xC80000 for
        // the last.
        std::snprintf(conf, sizeof conf, "id=0x%X\n", n << 16);
        daemon.AddProbe("probe" + std::to_string(n), conf);
    }
    daemon.Start();
    if (!daemon.WaitStarted(std::chrono::seconds(120))) {
        std::printf("2. 200 plugins: the core did not start\n");
        return;
    }
    std::vector<double> socket, http;
    size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
        const auto began = Clock::now();
        // A new connection each time, so that connecting is part of the figure.
        ControlConnection connection;
        std::string why, answer;
        if (!connection.Connect(daemon.WorkDir(), "", &why) || !connection.Request("metrics", &answer)) {
            // The -1 makes Spread report the row as failed, so further attempts would add nothing.
            socket.push_back(-1);
            break;
        }
        socket.push_back(MillisSince(began));
        bytes = answer.size();
    }
    // Created only after the socket requests, so that they are timed with no exporter running.
    Exporter exporter({"--dir", "bench=" + daemon.WorkDir()});
    size_t httpBytes = 0;
    // Without a usable port the loop is skipped, and the empty list prints as "failed".
    for (int i = 0; i < 30 && exporter.Port() > 0; ++i) {
        const auto began = Clock::now();
        const std::string response = HttpGet(exporter.Port(), "/metrics");
        http.push_back(response.compare(0, 15, "HTTP/1.1 200 OK") == 0 ? MillisSince(began) : -1);
        httpBytes = response.size();
    }
    std::printf("2. a core with 200 plugins, median (min-max) of 30 scrapes:\n");
    std::printf("   dvrcore-ctl's request, connect to last line: %s, %zu bytes\n", Spread(socket, 1, "ms").c_str(),
                bytes);
    std::printf("   GET /metrics from the exporter:              %s, %zu bytes\n", Spread(http, 1, "ms").c_str(),
                httpBytes);
    daemon.Signal(SIGTERM);
    daemon.WaitExit();
}

void Fleet(int cores) {
    std::vector<std::unique_ptr<Daemon>> fleet;
    std::vector<std::string> args;
    for (int c = 0; c < cores; ++c) {
        auto daemon = std::make_unique<Daemon>();
        fs::create_directories(daemon->PluginDir());
        for (const char* example : {"heartbeat.so", "console.so", "ipc_echo.so"})
            fs::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/" + example, daemon->PluginDir() + "/" + example);
        Daemon::Options options;
        options.terminal = false;
        // All cores are started before any is waited for, so their start-ups overlap.
        daemon->Start(options);
        args.push_back("--dir");
        args.push_back("core" + std::to_string(c) + "=" + daemon->WorkDir());
        fleet.push_back(std::move(daemon));
    }
    for (auto& daemon : fleet) {
        // Without a terminal there is no console line to wait for: the socket tells.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        // Passing the deadline ends the wait, not the benchmark; a core that is not up lowers the
        // count printed at the end.
        while (!daemon->FileExists("dvrcore.sock") && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Exporter exporter(args);
    std::vector<double> took;
    size_t up = 0, bytes = 0;
    for (int i = 0; i < 20 && exporter.Port() > 0; ++i) {
        const auto began = Clock::now();
        const std::string response = HttpGet(exporter.Port(), "/metrics");
        took.push_back(response.compare(0, 15, "HTTP/1.1 200 OK") == 0 ? MillisSince(began) : -1);
        bytes = response.size();
    }
    {
        // A separate, untimed request, so the searches through the answer stay out of the figures.
        const std::string response = HttpGet(exporter.Port(), "/metrics");
        // The closing quote in the pattern keeps core1 from matching core10, and the newline keeps
        // a value of 1 from matching a longer number.
        for (int c = 0; c < cores; ++c)
            up += response.find("dvrcore_up{core=\"core" + std::to_string(c) + "\"} 1\n") != std::string::npos;
    }
    std::printf("3. %d cores with the example plugins behind one exporter, median (min-max) of 20 scrapes:\n", cores);
    std::printf("   GET /metrics: %s, %zu bytes, %zu of %d cores up\n", Spread(took, 1, "ms").c_str(), bytes, up,
                cores);
    // Every core is signalled before the first wait, so that they stop side by side.
    for (auto& daemon : fleet) daemon->Signal(SIGTERM);
    for (auto& daemon : fleet) daemon->WaitExit();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 6, cores = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which max turns into one round. A flag
            // with no value after it falls through to the usage message.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cores" && i + 1 < argc) {
            cores = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--reps N] [--cores N]\n", argv[0]);
            return 2;
        }
    }
    // Writing to a socket whose peer has closed then returns an error instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    EventPathWithScrapes(rounds);
    TwoHundredPlugins();
    Fleet(cores);
    return 0;
}
