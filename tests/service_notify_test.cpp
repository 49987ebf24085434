// The core under a service manager of Type=notify: the datagrams of the documented protocol on a
// socket the test binds where NOTIFY_SOCKET points, READY=1 only once the plugins are open, and a
// socket that cannot be reached costing one line and nothing else.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "harness/daemon.h"
#include "harness/files.h"
#include "harness/probe_sequence.h"

namespace {

// A datagram socket bound to a path or, with a leading '@', an abstract name.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        const bool abstract = name[0] == '@';
        if (abstract) address.sun_path[0] = '\0';
        const socklen_t length = static_cast<socklen_t>(sizeof(sa_family_t) + name.size() + (abstract ? 0 : 1));
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool Bound() const { return bound_; }
    // The next datagram, or empty after the deadline.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(limit.count())) != 1) return std::string();
        char buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST(ServiceNotify, ReadyComesOnceThePluginsAreOpenAndStoppingWhenTheStopBegins) {
    TempDir dir("dvrcore-notify");
    ASSERT_TRUE(dir.Made());
    const std::string names[] = {dir / "notify", "@dvrcore-notify-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.Bound());
        Daemon daemon;
        daemon.AddProbe("p", "id=0x20000\n");
        Daemon::Options options;
        options.env = {"NOTIFY_SOCKET=" + name};
        daemon.Start(options);
        EXPECT_EQ(manager.Receive(), "READY=1") << daemon.Output();
        EXPECT_EQ(ProbeSequence(daemon, "open"), std::vector<std::string>{"p"});
        // Printed before READY=1 was sent; the test's reader may only now catch up with it.
        EXPECT_TRUE(daemon.WaitStarted()) << daemon.Output();
        daemon.Signal(SIGTERM);
        EXPECT_EQ(manager.Receive(), "STOPPING=1") << daemon.Output();
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
        EXPECT_EQ(daemon.Output().find("sd_notify failed"), std::string::npos) << daemon.Output();
    }
}

TEST(ServiceNotify, AnUnreachableOrMalformedSocketGivesOneLineAndTheCoreRunsOn) {
    TempDir dir("dvrcore-notify");
    ASSERT_TRUE(dir.Made());
    struct Case {
        std::string socket;
        std::string line;
    };
    const Case cases[] = {
        {dir / "nobody-listens", "sd_notify failed: " + dir / "nobody-listens" + ": No such file or directory"},
        {"relative/notify", "sd_notify failed: NOTIFY_SOCKET 'relative/notify' is neither an absolute path"},
        {"/" + std::string(200, 'x'), "sd_notify failed: NOTIFY_SOCKET '/xxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        Daemon daemon;
        daemon.AddProbe("p", "id=0x20000\n");
        Daemon::Options options;
        options.env = {"NOTIFY_SOCKET=" + c.socket};
        daemon.Start(options);
        ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
        ASSERT_TRUE(daemon.WaitForOutput(c.line)) << daemon.Output();
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output();
        const std::string output = daemon.Output();
        EXPECT_EQ(CountOf(output, "sd_notify failed"), 1u) << output;
        EXPECT_EQ(ProbeSequence(daemon, "close"), std::vector<std::string>{"p"});
    }
}
