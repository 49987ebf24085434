// What operators cost the supervisor and the event road. The real daemon runs a paced producer
// plugin and a consumer plugin exchanging events, and the ipc_echo example answering this
// program, which stands in for the supervisor with one packet in flight. Windows with no control
// client alternate with windows under one attack each: 8 reading monitors (JSON), 2 log-level
// loops, 3 threads of connect/close, 3 threads of status/stats requests, 64 idle clients (half of
// them with half a request). Printed per attack: supervisor round trips and events delivered per
// second, medians of the rounds, and the median of each round's ratio to the no-client window
// just before it. Figures are printed, never judged; run it once more under taskset -c 0,1.
// Usage: live_view_bench [--rounds N] [--window-ms N] [--rate EVENTS_PER_SECOND] [--core PATH]
// (--core: another build of the daemon to run, say one from before a change, for comparison).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "harness/daemon.h"
#include "harness/supervisor_packets.h"
#include "live_view/control_client.h"
#include "harness/unix_client.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

enum Attack { NoClient, Monitors, LogLevelLoops, ConnectClose, StatusStats, IdleClients, Attacks };
const char* const AttackNames[Attacks] = {"no client",           "8 reading monitors",    "2 log-level loops",
                                          "3 connect/close",     "3 status/stats loops", "64 idle clients"};

constexpr unsigned EchoIndex = 10;

const std::atomic<uint64_t>* MapCounter(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* area = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return area == MAP_FAILED ? nullptr : static_cast<const std::atomic<uint64_t>*>(area);
}


// The supervisor's side: one echo packet in flight at a time, counted as each comes back.
class RoundTrips {
public:
    explicit RoundTrips(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~RoundTrips() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t Count() const { return count_.load(); }
    bool Failed() const { return failed_.load(); }

private:
    void Run() {
        const std::string packet = IpcPacket(3, TargetOfIndex(EchoIndex), std::string(48, 'p'));
        while (!stop_.load()) {
            if (!SendMessage(fd_, packet) || ReceiveMessage(fd_, std::chrono::seconds(30)).size() != packet.size()) {
                failed_.store(true);
                return;
            }
            count_.fetch_add(1);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<uint64_t> count_{0};
    std::thread thread_;
};

// One attack's clients, from construction to destruction.
class Clients {
public:
    Clients(Attack attack, const Daemon& daemon) : dir_(daemon.WorkDir()) {
        const std::string socketPath = dir_ + "/dvrcore.sock";
        switch (attack) {
            case NoClient:
            case Attacks:
                break;
            case Monitors:
                for (int i = 0; i < 8; ++i) {
                    auto connection = std::make_shared<ControlConnection>();
                    std::string why, answer;
                    if (!connection->Connect(dir_, "", &why) || !connection->Request("monitor --json", &answer)) {
                        std::fprintf(stderr, "monitor not attached: %s%s\n", why.c_str(), answer.c_str());
                        continue;
                    }
                    fds_.push_back(connection->Fd());
                    Loop([connection](const std::atomic<bool>&) {
                        std::string line;
                        return connection->ReadLine(&line);
                    });
                }
                break;
            case LogLevelLoops:
                for (int i = 0; i < 2; ++i) Requests({"log-level consumer 10", "log-level consumer 20"});
                break;
            case ConnectClose:
                for (int i = 0; i < 3; ++i)
                    Loop([socketPath](const std::atomic<bool>&) {
                        const int fd = ConnectUnixStream(socketPath);
                        if (fd >= 0) close(fd);
                        return true;
                    });
                break;
            case StatusStats:
                for (int i = 0; i < 3; ++i) Requests({"status", "stats"});
                break;
            case IdleClients:
                for (int i = 0; i < 64; ++i) {
                    const int fd = ConnectUnixStream(socketPath);
                    if (fd < 0) continue;
                    if (i % 2) (void)!write(fd, "sta", 3);
                    idle_.push_back(fd);
                }
                break;
        }
    }
    ~Clients() {
        stop_.store(true);
        // A monitor's reader waits in a read: ending its connection ends the wait.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto& thread : threads_) thread.join();
        for (int fd : idle_) close(fd);
    }
    uint64_t Answers() const { return answers_.load(); }

private:
    void Loop(std::function<bool(const std::atomic<bool>&)> step) {
        threads_.emplace_back([this, step] {
            while (!stop_.load() && step(stop_)) answers_.fetch_add(1);
        });
    }
    // A connection asking the requests in turn, again whenever the core ended it.
    void Requests(std::vector<std::string> requests) {
        const std::string dir = dir_;
        auto connection = std::make_shared<std::unique_ptr<ControlConnection>>();
        auto turn = std::make_shared<size_t>(0);
        Loop([dir, connection, turn, requests](const std::atomic<bool>&) {
            if (!*connection) {
                *connection = std::make_unique<ControlConnection>();
                std::string why;
                if (!(*connection)->Connect(dir, "", &why)) {
                    connection->reset();
                    return true;
                }
            }
            std::string answer;
            if (!(*connection)->Request(requests[(*turn)++ % requests.size()], &answer) ||
                answer.compare(0, 6, "error:") == 0)
                connection->reset();
            return true;
        });
    }

    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
    std::vector<std::thread> threads_;
    std::vector<int> fds_, idle_;
};

struct Window {
    double roundTrips = -1;  // per second
    double delivered = -1;   // events per second
    double answers = 0;      // what the attack's clients got per second
};

struct Run {
    Daemon daemon;
    const std::atomic<uint64_t>* consumed = nullptr;
    std::unique_ptr<RoundTrips> trips;
};

bool StartRun(Run& run, uint64_t rate, const std::string& core) {
    Daemon& daemon = run.daemon;
    if (!core.empty()) {
        fs::copy_file(core, daemon.BinDir() + "/dvrcore", fs::copy_options::overwrite_existing);
        fs::permissions(daemon.BinDir() + "/dvrcore", fs::owner_all);
    }
    boost::filesystem::create_directories(daemon.PluginDir());
    const std::string paced = std::string(DVR_BENCH_PLUGIN_DIR) + "/paced_peer.so";
    for (const char* name : {"producer", "consumer"})
        fs::copy_file(paced, daemon.PluginDir() + "/" + name + ".so", fs::copy_options::overwrite_existing);
    fs::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/ipc_echo.so", daemon.PluginDir() + "/ipc_echo.so",
                  fs::copy_options::overwrite_existing);
    daemon.WriteFile("producer.conf", "id=0x200000\nrole=1\nsize=64\nrate=" + std::to_string(rate) + "\n");
    daemon.WriteFile("consumer.conf", "id=0x300000\nrole=2\n");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity()));
    if (!daemon.WaitStarted()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.Errors().c_str());
        return false;
    }
    run.consumed = MapCounter(daemon.WorkDir() + "/consumer.count");
    if (!run.consumed) return false;
    run.trips = std::make_unique<RoundTrips>(daemon.SupervisorFd());
    return true;
}

Window Measure(Run& run, Attack attack, std::chrono::milliseconds length) {
    Clients clients(attack, run.daemon);
    const auto start = Clock::now();
    const uint64_t trips0 = run.trips->Count(), events0 = run.consumed->load(), answers0 = clients.Answers();
    std::this_thread::sleep_for(length);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Window window;
    if (run.trips->Failed()) return window;
    window.roundTrips = static_cast<double>(run.trips->Count() - trips0) / seconds;
    window.delivered = static_cast<double>(run.consumed->load() - events0) / seconds;
    window.answers = static_cast<double>(clients.Answers() - answers0) / seconds;
    return window;
}

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int windowMs = 1500;
    uint64_t rate = 100000;
    std::string core;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--window-ms" && i + 1 < argc) {
            windowMs = std::max(100, std::atoi(argv[++i]));
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--core" && i + 1 < argc) {
            core = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--window-ms N] [--rate EVENTS_PER_SECOND] [--core PATH]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    Run run;
    if (!StartRun(run, rate, core)) return 1;
    const std::chrono::milliseconds length(windowMs);

    // [attack][round]: the attack's window and the no-client window just before it.
    std::vector<std::vector<Window>> under(Attacks), before(Attacks);
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\r", round + 1, rounds);
        for (int a = 1; a < Attacks; ++a) {
            const Attack attack = static_cast<Attack>(1 + (a - 1 + round) % (Attacks - 1));
            before[attack].push_back(Measure(run, NoClient, length));
            under[attack].push_back(Measure(run, attack, length));
        }
    }
    std::fprintf(stderr, "\n");
    run.trips.reset();
    run.daemon.Signal(SIGTERM);
    if (run.daemon.WaitExit(std::chrono::seconds(120)) != 0) std::fprintf(stderr, "the core did not stop cleanly\n");

    unsigned cpus = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
    std::printf(
        "%s%u processors; events offered %llu/s; %d rounds of %d ms windows; medians over rounds, ratio: median of "
        "each round's figure over the no-client window just before it\n",
        core.empty() ? "" : ("core " + core + "; ").c_str(), cpus, static_cast<unsigned long long>(rate), rounds,
        windowMs);
    std::printf("%-22s %14s %8s %14s %8s %14s\n", "attack", "round trips/s", "ratio", "events/s", "ratio",
                "client answers/s");
    std::vector<double> quietTrips, quietEvents;
    for (int a = 1; a < Attacks; ++a)
        for (const Window& w : before[a]) {
            quietTrips.push_back(w.roundTrips);
            quietEvents.push_back(w.delivered);
        }
    std::printf("%-22s %14.0f %8s %14.0f %8s %14s\n", AttackNames[NoClient], Median(quietTrips), "-",
                Median(quietEvents), "-", "-");
    for (int a = 1; a < Attacks; ++a) {
        std::vector<double> trips, events, answers, tripRatios, eventRatios;
        for (size_t r = 0; r < under[a].size(); ++r) {
            const Window& w = under[a][r];
            const Window& q = before[a][r];
            trips.push_back(w.roundTrips);
            events.push_back(w.delivered);
            answers.push_back(w.answers);
            if (w.roundTrips >= 0 && q.roundTrips > 0) tripRatios.push_back(w.roundTrips / q.roundTrips);
            if (w.delivered >= 0 && q.delivered > 0) eventRatios.push_back(w.delivered / q.delivered);
        }
        std::printf("%-22s %14.0f %8.3f %14.0f %8.3f %14.0f\n", AttackNames[a], Median(trips), Median(tripRatios),
                    Median(events), Median(eventRatios), Median(answers));
    }
    return 0;
}
