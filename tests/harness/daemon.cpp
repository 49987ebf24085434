#include "harness/daemon.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

Daemon::Daemon() {
    char pattern[] = "/tmp/dvrcore-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(BinDir() + "/plugins");
    fs::create_directories(BinDir() + "/protected-plugins");
    fs::create_directories(WorkDir());
    // A copy, not a link: the core finds its plugins beside its own canonical path.
    fs::copy_file(DVR_DAEMON_BINARY, BinDir() + "/dvrcore");
    fs::permissions(BinDir() + "/dvrcore", fs::owner_all);
}

Daemon::~Daemon() {
    if (pid_ > 0 && exitStatus_ < 0) {
        kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(10));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    outFd_.reset();
    errFd_.reset();
    supervisorFd_.reset();
    boost::system::error_code ignored;
    if (!std::getenv("DVR_KEEP_TEST_DIRS")) fs::remove_all(root_, ignored);
}

std::string Daemon::PluginDir(Dir dir) const {
    return BinDir() + (dir == Dir::Plugins ? "/plugins" : "/protected-plugins");
}

void Daemon::AddPlugin(const std::string& built, const std::string& as, Dir dir) {
    const std::string target = PluginDir(dir) + "/" + (as.empty() ? built + ".so" : as);
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(TestPluginPath(built), target, fs::copy_options::overwrite_existing);
}

void Daemon::AddProbe(const std::string& name, const std::string& conf, Dir dir) {
    AddPlugin("probe", name + ".so", dir);
    WriteFile(name + ".conf", conf);
}

void Daemon::WriteFile(const std::string& relative, const std::string& content) const {
    std::ofstream file(WorkDir() + "/" + relative, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string Daemon::ReadFile(const std::string& relative) const {
    std::ifstream file(WorkDir() + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Daemon::FileExists(const std::string& relative) const {
    return fs::exists(WorkDir() + "/" + relative);
}

void Daemon::ReadInto(int fd, std::string* buffer) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EOF, or EIO once the pseudo-terminal's last writer has gone
        std::lock_guard<std::mutex> lock(mutex_);
        buffer->append(chunk, static_cast<size_t>(got));
        changed_.notify_all();
    }
}

void Daemon::Start(const Options& options) {
    UniqueFd outWrite;
    if (options.terminal) {
        int master = -1, slave = -1;
        struct termios raw {};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        outFd_.reset(master);
        outWrite.reset(slave);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        outFd_.reset(fds[0]);
        outWrite.reset(fds[1]);
    }
    fcntl(outFd_.get(), F_SETFD, FD_CLOEXEC);
    int errFds[2];
    if (pipe2(errFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    errFd_.reset(errFds[0]);
    UniqueFd errWrite(errFds[1]);

    UniqueFd childSupervisorFd;
    if (options.supervisor) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        supervisorFd_.reset(pair[0]);
        childSupervisorFd.reset(pair[1]);
    }
    const int childSupervisor = childSupervisorFd.get();

    std::vector<std::string> args = options.launcher;
    const size_t binary = args.size();
    args.push_back(options.executable.empty() ? BinDir() + "/dvrcore" : options.executable);
    if (!options.argsReplace && childSupervisor >= 0)
        args.push_back(std::to_string(options.supervisorOnStdin ? 0 : childSupervisor));
    UniqueFd binaryFile;
    if (options.execDeleted) {
        binaryFile.reset(open(args[binary].c_str(), O_RDONLY | O_CLOEXEC));
        if (!binaryFile || unlink(args[binary].c_str()) != 0) throw std::runtime_error("cannot detach the binary");
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int binaryFd = binaryFile.get();
    const std::string work = WorkDir();
    // Built before the fork: the child of a threaded test process may not allocate.
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    std::vector<std::string> extraEnv = options.env;
    for (auto& entry : extraEnv) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setsid();
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(options.supervisorOnStdin && childSupervisor >= 0 ? childSupervisor : nullFd, 0);
        dup2(outWrite.get(), 1);
        dup2(errWrite.get(), 2);
        if (childSupervisor >= 0) fcntl(childSupervisor, F_SETFD, 0);
        // Descriptors the test runner left open must not reach the core: a descriptor number on
        // its command line has to name exactly what the test gave it, or nothing.
        // (Not when the binary itself runs from a descriptor; that case names no descriptor.)
        if (binaryFd < 0) {
            if (childSupervisor > 3) close_range(3, static_cast<unsigned>(childSupervisor) - 1, 0);
            close_range(static_cast<unsigned>(childSupervisor >= 3 ? childSupervisor + 1 : 3), ~0U, 0);
        }
        if (chdir(work.c_str()) != 0) _exit(126);
        if (binaryFd >= 0) {
            fexecve(binaryFd, argv.data(), envp.data());
        } else {
            execve(argv[0], argv.data(), envp.data());
        }
        _exit(127);
    }
    binaryFile.reset();
    outWrite.reset();
    errWrite.reset();
    childSupervisorFd.reset();
    outReader_ = std::thread([this] { ReadInto(outFd_.get(), &out_); });
    errReader_ = std::thread([this] { ReadInto(errFd_.get(), &err_); });
}

void Daemon::CloseSupervisor() {
    supervisorFd_.reset();
}

bool Daemon::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(needle, from) != std::string::npos; });
}

bool Daemon::WaitForErrors(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

bool Daemon::WaitStarted(std::chrono::milliseconds timeout) {
    return WaitForOutput("successfully started core version", timeout);
}

std::string Daemon::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Daemon::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

void Daemon::Signal(int signalNumber) {
    if (pid_ > 0 && exitStatus_ < 0) kill(pid_, signalNumber);
}

bool Daemon::Running() {
    if (pid_ <= 0 || exitStatus_ >= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Daemon::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (exitStatus_ < 0) {
        if (!Running()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exitStatus_ = 128 + SIGKILL;
            if (outReader_.joinable()) outReader_.join();
            if (errReader_.joinable()) errReader_.join();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Output is complete once the child has gone and the readers have seen end of file.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return exitStatus_;
}
