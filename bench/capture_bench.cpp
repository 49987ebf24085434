// What a capture records and what it costs, on the real daemon with dvrcore-capture attached:
//   1. 100,000 events/s of 256 bytes for 10 s from a producer plugin to a consumer: events
//      recorded, drops recorded, and whether they add up to what the core dispatched;
//   2. the same events raised as fast as the core takes them into the smallest buffer, so that the
//      capture cannot keep up: the same sum;
//   3. the event path's cost, as fast as it goes: throughput and the daemon's processor time per
//      event with nobody watching, with a monitor reading every line, and with a capture running.
// Figures are printed, never judged. Usage: capture_bench [--reps N] [--seconds S]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "dvrcore/capture.h"
#include "harness/daemon.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"
#include "live_view/control_client.h"

namespace {

using namespace std::chrono_literals;
constexpr uint64_t ProducerId = 0x200000;

std::string Tool(const std::string& name) {
    return std::string(DVR_BINARY_DIR) + "/" + name;
}

// The daemon's processor time so far (all its threads), from /proc, in nanoseconds.
int64_t ProcessCpuNs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

enum class Watch { Nobody, Monitor, Capture };
const char* const WatchNames[] = {"nobody watching", "monitor reading", "capture running"};

struct Run {
    double eventsPerSecond = -1;
    double cpuNsPerEvent = -1;
    uint64_t recorded = 0, dropped = 0, lines = 0;  // the producer's events in the capture or monitor
    bool ok = false;
};

// One daemon: a producer of count events of size bytes (paced at rate when not 0), a consumer,
// and the watcher; returns when the consumer has them all and the core has stopped.
Run RunOnce(uint64_t count, uint64_t rate, Watch watch, const std::string& captureOptions) {
    Run run;
    Daemon daemon;
    AddPeer(daemon, "producer",
            "id=" + std::to_string(ProducerId) + "\nrole=1\ncount=" + std::to_string(count) +
                "\nsize=256\nthreads=1\nrate=" + std::to_string(rate) + "\n");
    AddPeer(daemon, "consumer0", "id=0x300000\nrole=2\nexpect=" + std::to_string(count) + "\n");
    daemon.Start();
    if (!daemon.WaitStarted()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.Errors().c_str());
        return run;
    }
    const std::string path = daemon.Root() + "/bench.pcapng";
    std::thread tool;
    ProgramResult toolResult;
    ControlConnection monitor;
    std::thread reader;
    std::atomic<uint64_t> lines{0};
    if (watch == Watch::Capture) {
        std::vector<std::string> args = {Tool("dvrcore-capture"), "-w", path, "--dir", daemon.WorkDir(),
                                         "--source", std::to_string(ProducerId)};
        std::istringstream extra(captureOptions);
        for (std::string word; extra >> word;) args.push_back(word);
        tool = std::thread([&toolResult, args] { toolResult = RunProgram(args, 600s); });
        if (!WaitUntil([&] {
                return RunProgram({Tool("dvrcore-top"), "--dir", daemon.WorkDir(), "--json"}).out.find("\"monitors\":1") !=
                       std::string::npos;
            }, 60s))
            std::fprintf(stderr, "the capture did not attach\n");
    } else if (watch == Watch::Monitor) {
        std::string why, answer;
        if (!monitor.Connect(daemon.WorkDir(), "", &why) || !monitor.Request("monitor source=" + std::to_string(ProducerId), &answer))
            std::fprintf(stderr, "monitor not attached: %s\n", why.c_str());
        reader = std::thread([&] {
            std::string line;
            while (monitor.ReadLine(&line)) lines.fetch_add(1, std::memory_order_relaxed);
        });
    }
    const int64_t cpuBefore = ProcessCpuNs(daemon.Pid());
    daemon.WriteFile("go", "");
    const bool done = WaitFile(daemon, "consumer0.end", std::chrono::seconds(600));
    const int64_t cpuAfter = ProcessCpuNs(daemon.Pid());
    daemon.Signal(SIGTERM);
    daemon.WaitExit(60s);
    if (tool.joinable()) tool.join();
    if (reader.joinable()) reader.join();
    const int64_t start = ReadNumber(daemon.WorkDir() + "/producer.start");
    const int64_t end = done ? ReadNumber(daemon.WorkDir() + "/consumer0.end") : -1;
    if (end <= start || start <= 0) return run;
    run.eventsPerSecond = static_cast<double>(count) * 1e9 / static_cast<double>(end - start);
    run.cpuNsPerEvent = static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(count);
    run.lines = lines.load();
    if (watch == Watch::Capture) {
        if (toolResult.status != 0) std::fprintf(stderr, "dvrcore-capture: %s\n", toolResult.err.c_str());
        dvrcore_capture::Reader capture;
        dvrcore_capture::Record record;
        if (capture.Open(path)) {
            while (capture.Next(&record)) {
                if (record.Type() == dvrcore_capture::RecordType::Event &&
                    record.Event().event.sourceId == ProducerId)
                    ++run.recorded;
                if (record.Type() == dvrcore_capture::RecordType::Drop)
                    run.dropped += record.Drops().dropped[static_cast<size_t>(dvrcore_capture::RecordType::Event)];
            }
        }
        if (!capture.Error().empty()) std::fprintf(stderr, "capture: %s\n", capture.Error().c_str());
        unlink(path.c_str());
    }
    run.ok = true;
    return run;
}

std::string Median(std::vector<double> values, double scale, const char* format) {
    if (values.empty() || *std::min_element(values.begin(), values.end()) < 0) return "failed";
    std::sort(values.begin(), values.end());
    char text[80];
    std::snprintf(text, sizeof text, format, values[values.size() / 2] / scale, values.front() / scale,
                  values.back() / scale);
    return text;
}

void PrintCount(const char* what, uint64_t dispatched, const Run& run) {
    std::printf("%s: dispatched %llu, recorded %llu, recorded drops %llu, sum %s (%.0f events/s)\n", what,
                static_cast<unsigned long long>(dispatched), static_cast<unsigned long long>(run.recorded),
                static_cast<unsigned long long>(run.dropped),
                run.recorded + run.dropped == dispatched ? "adds up" : "DOES NOT ADD UP", run.eventsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    uint64_t seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--reps N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    const uint64_t paced = 100000 * seconds;
    PrintCount(("1. 100,000 events/s of 256 bytes for " + std::to_string(seconds) + " s, default buffer").c_str(), paced,
               RunOnce(paced, 100000, Watch::Capture, ""));
    const uint64_t flood = 1000000;
    PrintCount("2. 1,000,000 events of 256 bytes unpaced, 64 KiB buffer", flood,
               RunOnce(flood, 0, Watch::Capture, "--buffer 65536 --cap 4096"));

    std::vector<double> rates[3], cpu[3];
    uint64_t monitorLines = 0, captured = 0, captureDrops = 0;
    for (int round = 0; round < repetitions; ++round) {
        for (int w = 0; w < 3; ++w) {
            const Watch watch = static_cast<Watch>((w + round) % 3);
            const Run run = RunOnce(flood, 0, watch, "--buffer 268435456");
            rates[static_cast<int>(watch)].push_back(run.ok ? run.eventsPerSecond : -1);
            cpu[static_cast<int>(watch)].push_back(run.ok ? run.cpuNsPerEvent : -1);
            monitorLines += run.lines;
            captured += run.recorded;
            captureDrops += run.dropped;
        }
    }
    std::printf("3. event path, 1,000,000 events of 256 bytes unpaced, median (min-max) of %d interleaved rounds:\n",
                repetitions);
    for (int w = 0; w < 3; ++w)
        std::printf("   %-16s %s million events/s, daemon processor time %s ns per event\n", WatchNames[w],
                    Median(rates[w], 1e6, "%.2f (%.2f-%.2f)").c_str(), Median(cpu[w], 1, "%.0f (%.0f-%.0f)").c_str());
    // What each watcher did for its cost: the monitor's tap drops what its ring cannot hold.
    std::printf("   of %llu events each: the monitor received %llu lines, the capture recorded %llu and dropped %llu\n",
                static_cast<unsigned long long>(flood * repetitions), static_cast<unsigned long long>(monitorLines),
                static_cast<unsigned long long>(captured), static_cast<unsigned long long>(captureDrops));
    return 0;
}
