// The control socket's server in-process, where a test can take its descriptors away.
#include "live_view/control_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/unix_client.h"

namespace fs = boost::filesystem;

namespace {


// Every descriptor the process may still open, taken until released; the limit lowered so
// that this is a few dozen, not a million.
class DescriptorsTaken {
public:
    // The soft limit drops to 256 at most, and a smaller one is kept. It must be lowered before
    // descriptors are taken, since it decides where taking them stops.
    DescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &lowered);
        // dup returns the lowest free number, so the loop also fills gaps between descriptors
        // already open and stops at the first failure. After that a server in this process has no
        // descriptor left to accept a connection with.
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

// The client connects first, while descriptors remain. The server's context then runs on this
// thread with none left, and afterwards on a second thread once they are released.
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

    // The kernel completes the connection from the listen queue, so this returns although no
    // handler of the server has run yet.
    const int client = ConnectUnixStream(path);
    ASSERT_GE(client, 0);
    {
        DescriptorsTaken exhausted;
        // Handlers run while the pending client cannot be accepted: a server that retried at
        // once would run one per failed accept, thousands in this time.
        const size_t ran = io.run_for(std::chrono::milliseconds(500));
        EXPECT_LT(ran, 50u);
        EXPECT_EQ(server.Sessions(), 0u);
    }

    // The request is written before the session has been accepted; its bytes wait in the socket
    // until the server reads them.
    ASSERT_EQ(write(client, "status\n", 7), 7);
    timeval limit{30, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The same context runs on without restart(), which works because the earlier run_for ended by
    // its time limit with work still pending, not by running out of work.
    std::thread serving([&] { io.run_for(std::chrono::seconds(30)); });
    std::string answer;
    char buffer[256];
    while (answer.find("\n\n") == std::string::npos) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(client);
    // Posted so that Close runs on the thread that serves the context; stop then ends run_for
    // without waiting out its 30 seconds.
    boost::asio::post(io, [&] {
        server.Close();
        io.stop();
    });
    serving.join();
    EXPECT_EQ(answer, "answer to status\n\n");
    fs::remove_all(dir);
}

struct Held;
bool WaitUntilHeld(Held& held);

// A server on a thread of its own, as the live view runs it, with the limits a case gives.
class ServedSocket {
public:
    // The directory has to exist before Open makes the socket in it, and the thread starts last,
    // so nothing else touches the server while it opens. A failed Open is reported with
    // EXPECT_TRUE because gtest's fatal assertions cannot be used in a constructor.
    ServedSocket(ControlLimits limits, ControlServer::Answer answer)
        : dir_(fs::temp_directory_path() / fs::unique_path("dvrcore-control-%%%%%%%%")),
          server_(io_, std::move(answer), [](const std::string&) {}, limits) {
        fs::create_directories(dir_);
        std::string why;
        opened_ = server_.Open(Path(), &why);
        EXPECT_TRUE(opened_) << why;
        thread_ = std::thread([this] { io_.run(); });
    }
    // Close runs on the server's own thread, and dropping the work guard lets run() return once
    // the remaining handlers are done. The join must come before the members are destroyed, as the
    // thread uses io_ and server_ until then.
    ~ServedSocket() {
        boost::asio::post(io_, [this] {
            server_.Close();
            work_.reset();
        });
        thread_.join();
        fs::remove_all(dir_);
    }
    std::string Path() const { return (dir_ / "dvrcore.sock").string(); }
    // A connected client that gives up reading after 30 s.
    int Connect() const {
        const int fd = ConnectUnixStream(Path());
        timeval limit{30, 0};
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }
    boost::asio::io_context& Io() { return io_; }

private:
    fs::path dir_;
    boost::asio::io_context io_;
    // Keeps run() from returning when nothing is pending. Members are built in declaration order
    // and destroyed in reverse, so io_ has to stay above both this guard and server_.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    ControlServer server_;
    bool opened_ = false;
    std::thread thread_;
};

// Up to the blank line that ends an answer, or to the end of the connection.
std::string ReadAnswer(int fd) {
    std::string text;
    char c;
    // Reads one byte at a time so that nothing beyond the blank line is consumed: with
    // "done\n\nanswer to help\n\n" waiting, the first call returns "done\n\n" and the second gets
    // the rest.
    while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
        if (read(fd, &c, 1) != 1) break;
        text.push_back(c);
    }
    return text;
}

std::string ReadLine(int fd) {
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
}

// The request is given without its newline. A short write returns a text that matches no expected
// answer, so the caller's comparison fails.
std::string Ask(int fd, const std::string& request) {
    const std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return ReadAnswer(fd);
}

// Call it after the last expected answer has been read: a byte still waiting makes it false and is
// consumed.
bool Ended(int fd) {
    char c;
    return read(fd, &c, 1) <= 0;
}

// What the test's answer function was asked to keep for later: deferred replies, stream wakers.
struct Held {
    // The answer function fills these fields on the server's thread while the test reads them on
    // its own, hence the lock.
    std::mutex mutex;
    std::vector<std::function<void(std::string)>> replies;
    std::function<void()> wake;
    std::string streamText;
};

// A deferred answer has been asked for.
bool WaitUntilHeld(Held& held) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            if (!held.replies.empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The returned function keeps a reference to held, so held must outlive the server; the tests
// declare it before their ServedSocket.
ControlServer::Answer Answers(Held& held) {
    return [&held](const std::string& request, ControlSession& session) -> std::string {
        if (request == "later") {
            session.Defer();
            std::lock_guard<std::mutex> lock(held.mutex);
            held.replies.push_back(session.Replier());
            // After Defer this empty text is not sent as an answer; the client's first answer is
            // what the kept replier is given later.
            return "";
        }
        if (request == "watch") {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.wake = session.Waker();
            session.Stream(
                [&held] {
                    std::lock_guard<std::mutex> lock(held.mutex);
                    // Hands the text over once and leaves an empty string, so a later call does
                    // not repeat it.
                    return std::exchange(held.streamText, std::string());
                },
                [] {});
            return "watching";
        }
        return "answer to " + request;
    };
}

// The idle limit is 300 ms and eviction is put off by an hour, so only the idle limit can end a
// session. The stream and the deferred request are set up first and stay quiet while the three
// cases wait out that limit in turn.
TEST(ControlSocket, SessionsWaitingOnTheirClientForNothingAreClosedWithOneLineButStreamsAndAnswersInWorkAreNot) {
    Held held;
    ControlLimits limits;
    limits.idle = std::chrono::milliseconds(300);
    limits.evictAfter = std::chrono::hours(1);
    ServedSocket served(limits, Answers(held));

    const int stream = served.Connect();
    ASSERT_EQ(Ask(stream, "watch"), "watching\n\n");
    const int answering = served.Connect();
    // Eleven bytes hold two requests, "later\n" (6) and "help\n" (5), so the second is already
    // queued behind the deferred one.
    ASSERT_EQ(write(answering, "later\nhelp\n", 11), 11);
    ASSERT_TRUE(WaitUntilHeld(held));

    struct Case {
        const char* name;
        std::string sends;  // before going quiet
        std::string answered;
    } cases[] = {
        {"silent from the start", "", ""},
        {"half a line", "sta", ""},
        {"quiet after an answer", "help\n", "answer to help\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = served.Connect();
        ASSERT_GE(fd, 0);
        if (!c.sends.empty()) {
            ASSERT_EQ(write(fd, c.sends.data(), c.sends.size()), static_cast<ssize_t>(c.sends.size()));
        }
        if (!c.answered.empty()) {
            EXPECT_EQ(ReadAnswer(fd), c.answered);
        }
        EXPECT_EQ(ReadAnswer(fd), "error: no complete request in time, closing\n\n");
        EXPECT_TRUE(Ended(fd));
        close(fd);
    }

    // Past the limit, the stream still gets what its feed gives...
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.streamText = "still here\n";
    }
    // Called after the lock is released, because the stream's feed takes the same mutex.
    held.wake();
    EXPECT_EQ(ReadLine(stream), "still here");
    // ...and the deferred answer comes when it is given, before the request sent behind it.
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.replies.front()("done");
    }
    EXPECT_EQ(ReadAnswer(answering), "done\n\n");
    EXPECT_EQ(ReadAnswer(answering), "answer to help\n\n");
    close(stream);
    close(answering);
}

TEST(ControlSocket, AFullTableGivesTheSlotOfTheLongestIdleSessionToANewClientOnceItHasWaitedLongEnough) {
    struct Case {
        const char* name;
        // With 0 ms a session may be evicted as soon as it is idle; with an hour none qualifies
        // during the test.
        std::chrono::milliseconds evictAfter;
        bool served;
    } cases[] = {
        {"idle long enough", std::chrono::milliseconds(0), true},
        {"idle too briefly", std::chrono::hours(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held held;
        ControlLimits limits;
        // The deferred, older and younger sessions fill all three slots, so the newcomer is the
        // fourth.
        limits.maxSessions = 3;
        limits.idle = std::chrono::hours(1);
        limits.evictAfter = c.evictAfter;
        ServedSocket served(limits, Answers(held));
        // The oldest waits for its answer, which no new client may cut short; then two idle ones.
        const int answering = served.Connect();
        ASSERT_EQ(write(answering, "later\n", 6), 6);
        ASSERT_TRUE(WaitUntilHeld(held));
        const int older = served.Connect();
        // Waiting for each answer before the next client connects fixes the order of idleness:
        // older has been idle longer than younger.
        ASSERT_EQ(Ask(older, "help"), "answer to help\n\n");
        const int younger = served.Connect();
        ASSERT_EQ(Ask(younger, "help"), "answer to help\n\n");

        const int newcomer = served.Connect();
        ASSERT_GE(newcomer, 0);
        if (c.served) {
            EXPECT_EQ(Ask(newcomer, "status"), "answer to status\n\n");
            EXPECT_EQ(ReadAnswer(older), "error: closed to make room for another client\n\n");
            EXPECT_TRUE(Ended(older));
            EXPECT_EQ(Ask(younger, "help"), "answer to help\n\n");
        } else {
            // The refusal arrives without the newcomer having sent anything, and the older session
            // still answers afterwards.
            EXPECT_EQ(ReadAnswer(newcomer), "error: too many clients\n\n");
            EXPECT_EQ(Ask(older, "help"), "answer to help\n\n");
        }
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.replies.front()("done");
        }
        // Checked in both cases: the session with an answer in work keeps its slot although it is
        // the oldest.
        EXPECT_EQ(ReadAnswer(answering), "done\n\n");
        for (int fd : {answering, older, younger, newcomer}) close(fd);
    }
}

}  // namespace
