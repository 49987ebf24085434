// The control socket's server in-process, where a test can take its descriptors away.
#include "monitor/control_socket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

int ConnectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Every descriptor the process may still open, taken until released; the limit lowered so
// that this is a few dozen, not a million.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorsTaken() {
        for (int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(ControlSocket, WithoutDescriptorsAcceptingWaitsAndAClientIsServedOnceThereAreSome) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("dvrcore-control-%%%%%%%%");
    fs::create_directories(dir);
    const std::string path = (dir / "dvrcore.sock").string();
    boost::asio::io_context io;
    ControlServer server(
        io, [](const std::string& request, ControlSession&) { return "answer to " + request; },
        [](const std::string&) {});
    std::string why;
    ASSERT_TRUE(server.Open(path, &why)) << why;

    const int client = ConnectTo(path);
    ASSERT_GE(client, 0);
    {
        DescriptorsTaken exhausted;
        // Handlers run while the pending client cannot be accepted: a server that retried at
        // once would run one per failed accept, thousands in this time.
        const size_t ran = io.run_for(std::chrono::milliseconds(500));
        EXPECT_LT(ran, 50u);
        EXPECT_EQ(server.Sessions(), 0u);
    }

    ASSERT_EQ(write(client, "status\n", 7), 7);
    timeval limit{30, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread serving([&] { io.run_for(std::chrono::seconds(30)); });
    std::string answer;
    char buffer[256];
    while (answer.find("\n\n") == std::string::npos) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(client);
    boost::asio::post(io, [&] {
        server.Close();
        io.stop();
    });
    serving.join();
    EXPECT_EQ(answer, "answer to status\n\n");
    fs::remove_all(dir);
}

}  // namespace
