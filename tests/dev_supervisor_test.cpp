// The development supervisor drives the real core: its identity, a packet forwarded to the echo
// example plugin and the answer printed, and the stop on request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>

#include "harness/daemon.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;

// dev_supervisor run from a private tree holding the core and the echo example.
class DevSupervisor {
public:
    explicit DevSupervisor(const std::vector<std::string>& extra = {},
                           const std::vector<std::string>& examples = {"ipc_echo.so"}) {
        for (const std::string& example : examples)
            boost::filesystem::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/" + example,
                                         tree_.PluginDir() + "/" + example);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args{std::string(DVR_BINARY_DIR) + "/dev_supervisor", "--core",
                                      tree_.BinDir() + "/dvrcore"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (chdir(tree_.WorkDir().c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~DevSupervisor() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(input_);
        close(output_);
    }

    void Type(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Searches everything printed since the start, so text split across two reads is found, and
    // text seen earlier matches at once.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{output_, POLLIN, 0};
            // A timeout and an interrupted poll both return to the top, where the deadline
            // decides.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0) return seen_.find(needle) != std::string::npos;
            seen_.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }
    // Polls for up to 200 x 50 ms = 10 s. Death by signal is reported as 128 plus its number, and
    // -1 means no status was collected, which leaves the kill to the destructor.
    int Exit() {
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    pid_t Pid() const { return pid_; }
    const std::string& Seen() const { return seen_; }
    std::string Status() const { return tree_.ReadFile("core.xml"); }

private:
    Daemon tree_;  // only the directory tree; the core is started by dev_supervisor
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
};

TEST(DevSupervisor, ForwardsTypedPacketsPrintsAnswersAndStopsTheCore) {
    DevSupervisor supervisor({"--name", "devsup", "--identity-version", "4.5"});
    ASSERT_TRUE(supervisor.WaitFor("identity sent: devsup 4.5")) << supervisor.Seen();
    supervisor.Type("send 10 3 48656c6c6f");
    ASSERT_TRUE(supervisor.WaitFor("0010  48 65 6c 6c 6f")) << supervisor.Seen();
    EXPECT_NE(supervisor.Seen().find("header: length=21 target=0x00a00000 (index 10, low 0x00000) type=4099"),
              std::string::npos)
        << supervisor.Seen();
    supervisor.Type("send 4096 3");
    EXPECT_TRUE(supervisor.WaitFor("usage: send")) << supervisor.Seen();
    // Written once the plugins are open, which may come after the first answer.
    EXPECT_TRUE(WaitUntil([&] { return supervisor.Status().find(R"(Filename="devsup" Version="4.5")") != std::string::npos; }))
        << supervisor.Status();
    supervisor.Type("stop");
    EXPECT_TRUE(supervisor.WaitFor("core ended with status 0")) << supervisor.Seen();
    EXPECT_EQ(supervisor.Exit(), 0);
}

TEST(DevSupervisor, CtrlCSendsTheStopPacket) {
    DevSupervisor supervisor;
    ASSERT_TRUE(supervisor.WaitFor("identity sent")) << supervisor.Seen();
    supervisor.Type("send 10 1");
    ASSERT_TRUE(supervisor.WaitFor("type=4097")) << supervisor.Seen();
    // The signal goes to the supervisor process alone, not to its group, so the core can end only
    // through what the supervisor does next.
    kill(supervisor.Pid(), SIGINT);
    EXPECT_TRUE(supervisor.WaitFor("sending the stop packet")) << supervisor.Seen();
    EXPECT_TRUE(supervisor.WaitFor("core ended with status 0")) << supervisor.Seen();
    EXPECT_EQ(supervisor.Exit(), 0);
}

// Events on demand: the raiser example raises what the supervisor's event commands ask for, the
// console example receives each, and the raiser's answer tells how many it raised or why not.
TEST(DevSupervisor, EventCommandsMakeTheRaiserRaiseChosenEvents) {
    DevSupervisor supervisor({}, {"raiser.so", "console.so"});
    ASSERT_TRUE(supervisor.WaitFor("identity sent")) << supervisor.Seen();
    supervisor.Type("event 0x420000 1 0x200 68656c6c6f");
    ASSERT_TRUE(supervisor.WaitFor("console: event from 00420000, class 0x200: hello")) << supervisor.Seen();
    supervisor.Type("events 100 0x430000 0x1 0x4 41");
    // "raised 100" as the payload of the answer, type 0x5245 + 0x1000.
    ASSERT_TRUE(supervisor.WaitFor("0010  72 61 69 73 65 64 20 31 30 30")) << supervisor.Seen();
    EXPECT_NE(supervisor.Seen().find("type=25157"), std::string::npos) << supervisor.Seen();
    // Delivered in order: once the next one is printed, so are all hundred.
    supervisor.Type("event 0x430000 0x1 0x4 5a");
    ASSERT_TRUE(supervisor.WaitFor("console: event from 00430000, class 0x4: Z\n")) << supervisor.Seen();
    EXPECT_EQ(CountOf(supervisor.Seen(), "console: event from 00430000, class 0x4: A\n"), 100u);
    // What the raiser refuses, and what the supervisor does not send.
    supervisor.Type("event 0x420000 8192 0");
    EXPECT_TRUE(supervisor.WaitFor("0010  72 65 66 75 73 65 64")) << supervisor.Seen();  // "refused"
    supervisor.Type("events 0 0x420000 1 0");
    EXPECT_TRUE(supervisor.WaitFor("usage: events <count 1..100000>")) << supervisor.Seen();
    supervisor.Type("stop");
    EXPECT_TRUE(supervisor.WaitFor("core ended with status 0")) << supervisor.Seen();
    EXPECT_EQ(supervisor.Exit(), 0);
}

// The supervisor's own command line, as every tool's: help and version on standard output with
// 0, a usage error on standard error with 2.
TEST(DevSupervisor, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: dvrcore-dev-supervisor", ""},
        {{"-h"}, 0, "events <count> <source> <kind> <class> [hex]", ""},
        {{"--version"}, 0, "dvrcore-dev-supervisor (dvrcore) ", ""},
        {{"--bogus"}, 2, "", "dvrcore-dev-supervisor: unknown argument '--bogus'\nTry 'dvrcore-dev-supervisor --help'."},
        {{"--core"}, 2, "", "dvrcore-dev-supervisor: --core needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{std::string(DVR_BINARY_DIR) + "/dev_supervisor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult run = RunProgram(args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args[0] << ": " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[0] << ": " << run.err;
        if (c.status == 0) {
            EXPECT_TRUE(run.err.empty()) << run.err;
        }
    }
}

}  // namespace
