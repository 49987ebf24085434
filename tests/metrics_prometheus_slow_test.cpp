// A real Prometheus server (Debian's) scraping dvrcore-exporter in front of two running cores, one
// of which stops half way: what its query API then says about them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "harness/daemon.h"
#include "harness/exporter.h"
#include "harness/run_program.h"

namespace {

using namespace std::chrono_literals;

std::string Ctl() {
    return std::string(DVR_BINARY_DIR) + "/dvrcore-ctl";
}

template <typename Done>
bool PollUntil(Done&& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A port nobody listens on now; the server that takes it may still lose it to another, so the
// caller tries again.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string UrlEncoded(const std::string& text) {
    std::string out;
    char hex[4];
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// An instant query's result as core label -> value; empty when Prometheus has none (yet).
std::map<std::string, double> Query(int port, const std::string& query) {
    const std::string response = HttpExchange(
        port, "GET /api/v1/query?query=" + UrlEncoded(query) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 30s);
    std::map<std::string, double> values;
    const std::string body = HttpBody(response);
    if (body.find("\"status\":\"success\"") == std::string::npos) return values;
    for (size_t at = 0; (at = body.find("{\"metric\":{", at)) != std::string::npos;) {
        const size_t end = body.find("]}", at);
        const std::string item = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? body.size() : end;
        const size_t core = item.find("\"core\":\"");
        const size_t value = item.rfind(",\"");
        if (core == std::string::npos || value == std::string::npos) continue;
        const size_t coreEnd = item.find('"', core + 8);
        values[item.substr(core + 8, coreEnd - core - 8)] = std::atof(item.c_str() + value + 2);
    }
    return values;
}

// A core whose one probe raises `events` events at start and nothing after, so that its count of
// dispatched events stays put once they are delivered.
class SteadyCore {
public:
    SteadyCore(const std::string& probe, unsigned index, int events) {
        char conf[96];
        std::snprintf(conf, sizeof conf, "id=0x%X\nworker=1\nproduce=%d\n", index << 16, events);
        daemon.AddProbe(probe, conf);
        daemon.Start();
        started = daemon.WaitStarted() && PollUntil([&] {
                      return daemon.ProbeLog(probe).find("produced " + std::to_string(events)) != std::string::npos;
                  });
    }
    // Events dispatched, once two readings of stats a moment apart agree; -1 if they never do.
    double SettledEvents() {
        double last = -2;
        double now = -1;
        PollUntil([&] {
            last = now;
            const ProgramResult stats = RunProgram({Ctl(), "--dir", daemon.WorkDir(), "--json", "stats"});
            const size_t at = stats.out.find("\"events\":");
            const size_t queued = stats.out.find("\"queueDepth\":0,");
            now = at == std::string::npos || queued == std::string::npos ? -1 : std::atof(stats.out.c_str() + at + 9);
            return now >= 0 && now == last;
        });
        return now == last ? now : -1;
    }
    Daemon daemon;
    bool started = false;
};

TEST(PrometheusScrape, RealPrometheusSeesBothCoresEventCountsAndTheStoppedOneDown) {
    const std::string prometheus = FindOnPath("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/setup.sh installs it for the "
                        "tests)";
    SteadyCore alpha("alpha", 0x11, 500);
    SteadyCore beta("beta", 0x12, 300);
    ASSERT_TRUE(alpha.started) << alpha.daemon.Output();
    ASSERT_TRUE(beta.started) << beta.daemon.Output();
    const double alphaEvents = alpha.SettledEvents();
    const double betaEvents = beta.SettledEvents();
    ASSERT_GE(alphaEvents, 500);
    ASSERT_GE(betaEvents, 300);

    Exporter exporter({"--dir", "alpha=" + alpha.daemon.WorkDir(), "--dir", "beta=" + beta.daemon.WorkDir()});
    ASSERT_GT(exporter.Port(), 0);

    const std::string root = alpha.daemon.Root();
    const std::string config = root + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                             "scrape_configs:\n  - job_name: dvrcore\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << exporter.Port() << "']\n";
    std::unique_ptr<BackgroundProgram> server;
    int port = 0;
    // Another process may take the port between looking and listening: then a new one.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = FreeLoopbackPort();
        auto started = std::make_unique<BackgroundProgram>(
            std::vector<std::string>{prometheus, "--config.file=" + config,
                                     "--storage.tsdb.path=" + root + "/prometheus-data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
            root + "/prometheus.log");
        const bool ready = PollUntil([&] {
            if (HttpExchange(port, "GET /-/ready HTTP/1.0\r\n\r\n", 5s).compare(0, 12, "HTTP/1.0 200") == 0)
                return true;
            // Ended (say, the port was taken): stop waiting for it, leaving it to be reaped.
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(started->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == started->Pid();
        });
        if (ready && HttpExchange(port, "GET /-/ready HTTP/1.0\r\n\r\n", 5s).compare(0, 12, "HTTP/1.0 200") == 0)
            server = std::move(started);
    }
    ASSERT_TRUE(server) << "prometheus did not start; its log: "
                        << RunProgram({"/bin/cat", root + "/prometheus.log"}).out;

    // A few scrapes of both, with the counts stats gave.
    std::map<std::string, double> events;
    EXPECT_TRUE(PollUntil([&] {
        events = Query(port, "dvrcore_events_dispatched_total");
        return events["alpha"] == alphaEvents && events["beta"] == betaEvents &&
               Query(port, "count_over_time(dvrcore_up[5m])")["beta"] >= 3;
    })) << "alpha "
        << events["alpha"] << " (stats " << alphaEvents << "), beta " << events["beta"] << " (stats " << betaEvents
        << ")";
    EXPECT_EQ(Query(port, "dvrcore_up")["beta"], 1);

    beta.daemon.Signal(SIGTERM);
    ASSERT_EQ(beta.daemon.WaitExit(), 0);
    std::map<std::string, double> up;
    EXPECT_TRUE(PollUntil([&] {
        up = Query(port, "dvrcore_up");
        return up.count("beta") && up["beta"] == 0 && up["alpha"] == 1;
    })) << "up: alpha "
        << up["alpha"] << " beta " << up["beta"];
    // The stopped core's series ended with its last value; the running one goes on.
    const auto last = Query(port, "last_over_time(dvrcore_events_dispatched_total[10m])");
    EXPECT_EQ(last.count("beta") ? last.at("beta") : -1, betaEvents);
    EXPECT_EQ(Query(port, "dvrcore_events_dispatched_total")["alpha"], alphaEvents);
    EXPECT_EQ(Query(port, "dvrcore_events_dispatched_total").count("beta"), 0u);
}

}  // namespace
