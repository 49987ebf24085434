// What the live view costs the event path: the real daemon end to end (as in dispatch_bench)
// with no monitor connected, with one monitor reading everything, and with one that has stopped
// reading, beside the same source built without the live view (no delivery timing, no tap, no
// control socket). Throughput and isolated-event latency, from CLOCK_MONOTONIC stamps the bench
// plugins write: whole-process figures. Beside them, the processor time the daemon used per event
// (user and system, all its threads), which a loaded machine disturbs far less than the wall
// clock. Rounds interleave the four cores so machine drift hits all alike; figures are printed,
// never judged.
// Usage: monitor_cost_bench [--reps N]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "harness/daemon.h"
#include "live_view/control_client.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

enum Setup { WithoutFeature, NoMonitor, ReadingMonitor, StalledMonitor, Setups };
const char* const SetupNames[Setups] = {"without live view", "no monitor", "monitor reading", "monitor stalled"};

// A monitor client for the run: reads every line until the core goes, or reads nothing at all
// after its request was answered.
class Monitor {
public:
    bool Attach(const Daemon& daemon, bool reading) {
        std::string why, answer;
        if (!connection_.Connect(daemon.WorkDir(), "", &why) || !connection_.Request("monitor", &answer) ||
            answer.compare(0, 10, "monitoring") != 0) {
            std::fprintf(stderr, "monitor not attached: %s%s\n", why.c_str(), answer.c_str());
            return false;
        }
        if (reading) reader_ = std::thread([this] { Read(); });
        return true;
    }
    // After the core has gone, so the reader has seen the end.
    void Detach() {
        if (reader_.joinable()) reader_.join();
    }
    uint64_t Lines() const { return lines_; }
    uint64_t Dropped() const { return dropped_; }

private:
    void Read() {
        std::string line;
        while (connection_.ReadLine(&line)) {
            if (line.compare(0, 11, "-- dropped ") == 0)
                dropped_ += std::strtoull(line.c_str() + 11, nullptr, 10);
            else
                ++lines_;
        }
    }

    ControlConnection connection_;
    std::thread reader_;
    uint64_t lines_ = 0, dropped_ = 0;
};

// A daemon of the setup with its plugins added; the core without the live view replaces the
// copy of the real one the harness put in place.
void Prepare(Daemon& daemon, Setup setup) {
    if (setup == WithoutFeature) {
        fs::copy_file(DVR_NOLIVE_DAEMON_BINARY, daemon.BinDir() + "/dvrcore", fs::copy_options::overwrite_existing);
        fs::permissions(daemon.BinDir() + "/dvrcore", fs::owner_all);
    }
}

struct MonitorTally {
    uint64_t lines = 0, dropped = 0;
};

// Processor time of the children reaped so far, in nanoseconds.
int64_t ChildrenCpuNs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Starts the daemon, attaches the setup's monitor, says go, waits for the consumers' end stamps
// and returns the latest; -1 when the run failed. *cpuNs: the daemon's processor time, start to
// exit.
int64_t RunToEnd(Daemon& daemon, Setup setup, int consumers, MonitorTally* tally, int64_t* cpuNs = nullptr) {
    const int64_t cpuBefore = ChildrenCpuNs();
    daemon.Start();
    if (!daemon.WaitStarted()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.Errors().c_str());
        return -1;
    }
    Monitor monitor;
    if ((setup == ReadingMonitor || setup == StalledMonitor) && !monitor.Attach(daemon, setup == ReadingMonitor))
        return -1;
    daemon.WriteFile("go", "");
    int64_t end = 0;
    for (int c = 0; c < consumers; ++c) {
        const std::string name = "consumer" + std::to_string(c) + ".end";
        if (!WaitFile(daemon, name, std::chrono::seconds(120))) {
            std::fprintf(stderr, "%s never came\n", name.c_str());
            end = -1;
            break;
        }
        end = std::max<int64_t>(end, ReadNumber(daemon.WorkDir() + "/" + name));
    }
    daemon.Signal(SIGTERM);
    if (daemon.WaitExit(std::chrono::seconds(60)) != 0) std::fprintf(stderr, "the core did not stop cleanly\n");
    if (cpuNs) *cpuNs = ChildrenCpuNs() - cpuBefore;
    monitor.Detach();
    tally->lines += monitor.Lines();
    tally->dropped += monitor.Dropped();
    return end;
}

struct Cell {
    size_t size;
    int consumers;
    int producers;
};

const std::vector<Cell> Cells = {{64, 1, 1}, {64, 8, 4}, {4096, 1, 1}};

uint64_t EventsFor(size_t size) {
    return size <= 64 ? 1000000 : 300000;
}

// *cpuNsPerEvent: the daemon's processor time per event.
double EventsPerSecond(Setup setup, const Cell& cell, MonitorTally* tally, double* cpuNsPerEvent) {
    const uint64_t count = EventsFor(cell.size);
    Daemon daemon;
    Prepare(daemon, setup);
    AddPeer(daemon, "producer",
            "id=0x200000\nrole=1\ncount=" + std::to_string(count) + "\nsize=" + std::to_string(cell.size) +
                "\nthreads=" + std::to_string(cell.producers) + "\n");
    for (int c = 0; c < cell.consumers; ++c)
        AddPeer(daemon, "consumer" + std::to_string(c),
                "id=" + std::to_string((0x30 + c) << 16) + "\nrole=2\nexpect=" + std::to_string(count) + "\n");
    int64_t cpuNs = 0;
    const int64_t end = RunToEnd(daemon, setup, cell.consumers, tally, &cpuNs);
    const int64_t start = ReadNumber(daemon.WorkDir() + "/producer.start");
    *cpuNsPerEvent = static_cast<double>(cpuNs) / static_cast<double>(count);
    if (end <= 0 || start <= 0 || end <= start) return -1;
    return static_cast<double>(count) * 1e9 / static_cast<double>(end - start);
}

// Median raise-to-delivery time of isolated events (1 ms apart), in microseconds.
double IsolatedLatencyUs(Setup setup, int events, MonitorTally* tally) {
    Daemon daemon;
    Prepare(daemon, setup);
    AddPeer(daemon, "producer",
            "id=0x200000\nrole=1\nsize=64\nspacing_us=1000\ncount=" + std::to_string(events) + "\n");
    AddPeer(daemon, "consumer0", "id=0x300000\nrole=2\nlatency=1\nexpect=" + std::to_string(events) + "\n");
    if (RunToEnd(daemon, setup, 1, tally) <= 0) return -1;
    std::vector<int64_t> ns;
    std::ifstream file(daemon.WorkDir() + "/consumer0.latency");
    for (long long value; file >> value;) ns.push_back(value);
    if (ns.empty()) return -1;
    std::sort(ns.begin(), ns.end());
    return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
}

// Median and range of repeated measurements, scaled.
std::string Summary(std::vector<double> values, double scale, const char* format) {
    if (values.empty()) return "-";
    if (*std::min_element(values.begin(), values.end()) < 0) return "failed";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[80];
    std::snprintf(text, sizeof text, format, median / scale, values.front() / scale, values.back() / scale);
    return text;
}

// a[i] / b[i] for each round both measured; empty when a run failed.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] <= 0 || b[i] <= 0) return {};
        ratios.push_back(a[i] / b[i]);
    }
    return ratios;
}

// "k of n": the rounds in which a[i] exceeded b[i].
std::string Higher(const std::vector<double>& a, const std::vector<double>& b) {
    size_t higher = 0, n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i, ++n) higher += a[i] > b[i];
    return std::to_string(higher) + " of " + std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--reps N]\n", argv[0]);
            return 2;
        }
    }
    // A monitor that stopped reading must not hold up a stop either; the core is told to stop
    // while it still has undelivered records for it.
    signal(SIGPIPE, SIG_IGN);

    constexpr int LatencyEvents = 2000;
    std::vector<std::array<std::vector<double>, Setups>> rates(Cells.size()), cpu(Cells.size());
    std::array<std::vector<double>, Setups> latencies;
    std::array<MonitorTally, Setups> tallies;
    for (int round = 0; round < repetitions; ++round) {
        std::fprintf(stderr, "round %d of %d\r", round + 1, repetitions);
        for (size_t c = 0; c < Cells.size(); ++c) {
            for (int s = 0; s < Setups; ++s) {
                const Setup setup = static_cast<Setup>((s + round) % Setups);
                double cpuNs = -1;
                rates[c][setup].push_back(EventsPerSecond(setup, Cells[c], &tallies[setup], &cpuNs));
                cpu[c][setup].push_back(cpuNs);
            }
        }
        for (int s = 0; s < Setups; ++s) {
            const Setup setup = static_cast<Setup>((s + round) % Setups);
            latencies[setup].push_back(IsolatedLatencyUs(setup, LatencyEvents, &tallies[setup]));
        }
    }
    std::fprintf(stderr, "\n");

    std::printf(
        "whole process, producer plugin to consumer plugins; median (min-max) of %d interleaved rounds\n"
        "throughput in million events per second:\n",
        repetitions);
    std::printf("%-8s %-9s %-9s", "payload", "consumers", "producers");
    for (const char* name : SetupNames) std::printf(" %-22s", name);
    std::printf("\n");
    for (size_t c = 0; c < Cells.size(); ++c) {
        std::printf("%-8zu %-9d %-9d", Cells[c].size, Cells[c].consumers, Cells[c].producers);
        for (int s = 0; s < Setups; ++s) std::printf(" %-22s", Summary(rates[c][s], 1e6, "%.2f (%.2f-%.2f)").c_str());
        std::printf("\n");
    }
    std::printf("the daemon's processor time per event in ns (user and system, all threads, start to exit):\n");
    for (size_t c = 0; c < Cells.size(); ++c) {
        std::printf("%-8zu %-9d %-9d", Cells[c].size, Cells[c].consumers, Cells[c].producers);
        for (int s = 0; s < Setups; ++s) std::printf(" %-22s", Summary(cpu[c][s], 1, "%.0f (%.0f-%.0f)").c_str());
        std::printf("\n");
    }
    // Paired by round: both ran minutes apart at most, so the machine's drift between rounds,
    // which the ranges above carry, cancels out of each ratio.
    std::printf(
        "no monitor against without live view, paired by round: ratio median (min-max), rounds where no monitor cost "
        "more:\n");
    for (size_t c = 0; c < Cells.size(); ++c) {
        std::printf("%-8zu %-9d %-9d processor time per event %s, %s; time per event %s, %s\n", Cells[c].size,
                    Cells[c].consumers, Cells[c].producers,
                    Summary(Ratios(cpu[c][NoMonitor], cpu[c][WithoutFeature]), 1, "%.3f (%.3f-%.3f)").c_str(),
                    Higher(cpu[c][NoMonitor], cpu[c][WithoutFeature]).c_str(),
                    Summary(Ratios(rates[c][WithoutFeature], rates[c][NoMonitor]), 1, "%.3f (%.3f-%.3f)").c_str(),
                    Higher(rates[c][WithoutFeature], rates[c][NoMonitor]).c_str());
    }
    std::printf("isolated event (64 bytes, 1 ms apart), median raise to delivery in us:\n%-28s", "");
    for (int s = 0; s < Setups; ++s) std::printf(" %-22s", Summary(latencies[s], 1, "%.1f (%.1f-%.1f)").c_str());
    std::printf("\nthe reading monitor, all runs: %llu lines received, %llu records dropped for it by the tap\n",
                static_cast<unsigned long long>(tallies[ReadingMonitor].lines),
                static_cast<unsigned long long>(tallies[ReadingMonitor].dropped));
    return 0;
}
