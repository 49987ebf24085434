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
#include "harness/supervisor_packets.h"

namespace {

using namespace std::chrono_literals;

// dev_supervisor run from a private tree holding the core and the echo example.
class DevSupervisor {
public:
    // Installs the echo plugin, then forks with one pipe as the child's input and one shared by
    // its output and error stream. Whatever a test passes in extra goes after the fixed --core
    // option.
    explicit DevSupervisor(const std::vector<std::string>& extra = {}) {
        boost::filesystem::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/ipc_echo.so",
                                     tree_.PluginDir() + "/ipc_echo.so");
        int in[2], out[2];
        // dup2 clears close-on-exec on descriptors 0, 1 and 2, so just those copies survive execv.
        // Without the flag the child would inherit the write end of its own input and never see it
        // end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args{std::string(DVR_BINARY_DIR) + "/dev_supervisor", "--core",
                                      tree_.BinDir() + "/dvrcore"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // The two codes keep a failed chdir (126) apart from a failed execv (127) when Exit()
            // returns them.
            if (chdir(tree_.WorkDir().c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent gives up the child's ends; while it held out[1], read in WaitFor could never
        // report end of file.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~DevSupervisor() {
        // Once Exit() has reaped the child its process ID may be reused, so the signal goes out
        // only while it is still unreaped.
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
    DevSupervisor supervisor({"--name", "devsup", "--version", "4.5"});
    ASSERT_TRUE(supervisor.WaitFor("identity sent: devsup 4.5")) << supervisor.Seen();
    supervisor.Type("send 10 3 48656c6c6f");
    ASSERT_TRUE(supervisor.WaitFor("0010  48 65 6c 6c 6f")) << supervisor.Seen();
    // Length 21 is the 5 typed bytes behind a 16-byte header, which is why the dump shows them at
    // offset 0010. Index 10 sits above 20 low bits (10 << 20 = 0xa00000), and the answer's type is
    // the typed 3 plus 4096.
    EXPECT_NE(supervisor.Seen().find("header: length=21 target=0x00a00000 (index 10, low 0x00000) type=4099"),
              std::string::npos)
        << supervisor.Seen();
    // 4096 << 20 needs 33 bits, one more than the 32-bit target holds, so the line must be
    // refused.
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

}  // namespace
