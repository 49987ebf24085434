// The live view on its own thread beside the I/O thread, in the real binary: supervisor round trips
// through the echo example while control clients watch, ask, change log levels and churn. Under
// the thread sanitizer a race between what the live view reads and what the I/O thread or the
// main thread writes ends the core with a report and a nonzero status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/supervisor_packets.h"
#include "live_view/control_client.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned EchoIndex = 10;

// Client threads that each repeat one step until told to stop, keeping what looked wrong.
class ClientThreads {
public:
    ~ClientThreads() { Stop(); }
    // Before any thread runs.
    void Add(std::function<std::string()> step) {
        steps_.push_back(std::make_unique<std::atomic<uint64_t>>(0));
        std::atomic<uint64_t>* steps = steps_.back().get();
        threads_.emplace_back([this, step, steps] {
            while (!stop_.load()) {
                const std::string wrong = step();
                if (wrong.empty()) {
                    steps->fetch_add(1);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (faults_.size() < 10) faults_.push_back(wrong);
            }
        });
    }
    void Stop() {
        stop_.store(true);
        for (int fd : wake_) shutdown(fd, SHUT_RDWR);
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }
    // A descriptor whose blocking read Stop must end.
    void EndAtStop(int fd) { wake_.push_back(fd); }
    // The fewest steps any one client has taken.
    uint64_t FewestSteps() const {
        uint64_t fewest = UINT64_MAX;
        for (const auto& steps : steps_) fewest = std::min<uint64_t>(fewest, steps->load());
        return fewest;
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> steps_;
    std::mutex mutex_;
    std::vector<std::string> faults_;
    std::vector<int> wake_;
    std::vector<std::thread> threads_;
};

// A request on a connection of its own, kept while the core keeps it; "" when the answer is one
// expected starts with.
std::function<std::string()> Asking(const std::string& dir, std::vector<std::string> requests,
                                    std::vector<std::string> expected) {
    auto connection = std::make_shared<std::unique_ptr<ControlConnection>>();
    auto turn = std::make_shared<size_t>(0);
    return [=] {
        if (!*connection) {
            *connection = std::make_unique<ControlConnection>();
            std::string why;
            if (!(*connection)->Connect(dir, "", &why)) return "connect: " + why;
        }
        const size_t which = (*turn)++ % requests.size();
        std::string answer;
        if (!(*connection)->Request(requests[which], &answer)) {
            connection->reset();
            return std::string();  // the core may end a session; the next step opens another
        }
        if (answer.compare(0, expected[which].size(), expected[which]) != 0) return requests[which] + ": " + answer;
        return std::string();
    };
}

TEST(LiveView, SupervisorRoundTripsStayWholeWhileClientsWatchAskChangeLevelsAndChurn) {
    Daemon daemon;
    boost::filesystem::create_directories(daemon.PluginDir());
    boost::filesystem::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/ipc_echo.so",
                                 daemon.PluginDir() + "/ipc_echo.so");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity())));
    ASSERT_TRUE(daemon.WaitStarted(60s)) << daemon.Output();
    const std::string dir = daemon.WorkDir();

    ClientThreads clients;
    for (int i = 0; i < 2; ++i) {
        auto monitor = std::make_shared<ControlConnection>();
        std::string why, answer;
        ASSERT_TRUE(monitor->Connect(dir, "", &why)) << why;
        ASSERT_TRUE(monitor->Request(i ? "monitor --json" : "monitor", &answer));
        clients.EndAtStop(monitor->Fd());
        clients.Add([monitor] {
            std::string line;
            if (!monitor->ReadLine(&line)) return std::string();
            return line.empty() ? std::string("empty monitor line") : std::string();
        });
    }
    clients.Add(Asking(dir, {"status", "stats --json", "stats"}, {"core ", "{\"core\":{\"events\":", "events "}));
    clients.Add(Asking(dir, {"log-level ipc_echo 10", "log-level ipc_echo 20"},
                       {"log level of ipc_echo (0x000A0000) is 10", "log level of ipc_echo (0x000A0000) is 20"}));
    clients.Add([&dir] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/dvrcore.sock", dir.c_str());
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return connected ? std::string() : std::string("connect failed");
    });

    // Each packet comes back whole, its type raised by 0x1000, in order; for as long as it takes
    // every kind of client to have had its turns (log-level changes come at most four a second).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (uint32_t i = 0; i < 2000 || clients.FewestSteps() < 20; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << clients.FewestSteps() << " steps";
        const std::string payload = "round trip " + std::to_string(i);
        // Types from 0x100 on: the low ones include the stop and identity packets.
        ASSERT_TRUE(SendMessage(daemon.SupervisorFd(), IpcPacket(0x100 + i, TargetOfIndex(EchoIndex), payload)));
        const std::string echoed = ReceiveMessage(daemon.SupervisorFd(), 30s);
        ASSERT_EQ(echoed, IpcPacket(0x1100 + i, TargetOfIndex(EchoIndex), payload)) << "round trip " << i;
    }
    clients.Stop();
    EXPECT_TRUE(clients.Faults().empty()) << clients.Faults().front();

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(120s), 0) << daemon.Errors();
    EXPECT_FALSE(daemon.FileExists("dvrcore.sock"));
}

}  // namespace
