// Prints what the health monitor costs: in-process, one tick whose wall-clock second has not
// changed; whole-process, the processor time and wake-ups of an idle core (no plugins, no
// supervisor) over 10 s.
// Usage: monitor_bench [seconds] [path of the dvrcore binary]
//   (default 10 s and the dvrcore built beside the bench directory)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"
#include "tests/harness/files.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The second never changes: every tick takes the path an idle core takes nine times in ten.
class FrozenWall : public Platform {
public:
    int64_t WallTime() override { return 1700000000; }
    bool HeapAllocatedBytes(uint64_t* bytes) override { return DefaultPlatform().HeapAllocatedBytes(bytes); }
    bool MemoryFigures(uint64_t* total, std::string* machine) override {
        return DefaultPlatform().MemoryFigures(total, machine);
    }
    void SleepFor(int64_t nanoseconds) override { DefaultPlatform().SleepFor(nanoseconds); }
};

class BenchCore : public dvrcore {
public:
    BenchCore() : dvrcore("/tmp/dvrcore-bench/bin/dvrcore") {}
    void PublishMemoryStatus() override {}
    void PrintLog(uint64_t, uint64_t, const char*) override {}
};

void TickCost() {
    FrozenWall wall;
    BenchCore core;
    core.SetPlatform(wall);
    CoreTestAccess::healthMonitor(core).MonitorTick();  // first tick: limit, document, allocator
    constexpr int Rounds = 1000000;
    const auto start = Clock::now();
    for (int i = 0; i < Rounds; ++i) {
        CoreTestAccess::healthMonitor(core).MonitorTick();
        // Each re-arm cancels the previous wait; run the cancelled handlers now and then.
        if (i % 1024 == 0) CoreTestAccess::ioService(core).poll();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Rounds;
    std::printf("monitor tick, second unchanged (in-process): %.0f ns per tick, re-arm included\n", ns);
}

// Time on a processor of all threads, in nanoseconds (the scheduler's own account, finer than
// the clock ticks of /proc/<pid>/stat).
long long RunNanoseconds(pid_t pid) {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream fields(ReadText((task.path() / "schedstat").string()));
        long long ns = 0;
        if (fields >> ns) total += ns;
    }
    return total;
}

// Context switches of all threads: how often the process wakes up.
long Wakeups(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream lines(ReadText((task.path() / "status").string()));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

int IdleCore(const std::string& binary, int seconds) {
    const fs::path root = fs::temp_directory_path() / fs::unique_path("dvrcore-bench-%%%%%%");
    fs::create_directories(root / "bin" / "plugins");
    fs::create_directories(root / "work");
    // A private copy: the core loads the plugins found beside its own executable.
    fs::copy_file(binary, root / "bin" / "dvrcore");
    fs::permissions(root / "bin" / "dvrcore", fs::owner_all);
    const std::string exe = (root / "bin" / "dvrcore").string();
    const std::string work = (root / "work").string();

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(126);
        if (chdir(work.c_str()) != 0) _exit(126);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up
    const long long runBefore = RunNanoseconds(pid);
    const long wakeBefore = Wakeups(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long run = RunNanoseconds(pid) - runBefore;
    const long wakeups = Wakeups(pid) - wakeBefore;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(root);

    const double cpuMs = static_cast<double>(run) / 1e6;
    std::printf("idle core (whole process) over %.1f s: %.2f ms processor time (%.4f%% of one core), "
                "%.1f wake-ups per second\n",
                elapsed, cpuMs, cpuMs / (10.0 * elapsed), static_cast<double>(wakeups) / elapsed);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::string binary = argc > 2 ? argv[2] : "";
    if (binary.empty()) {
        boost::system::error_code error;
        binary = (fs::canonical("/proc/self/exe", error).parent_path().parent_path() / "dvrcore").string();
    }
    TickCost();
    return IdleCore(binary, seconds);
}
