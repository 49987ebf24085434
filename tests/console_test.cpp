// Console lines and system-log entries of the real binary, byte for byte.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "harness/core_test_access.h"
#include "harness/daemon.h"
#include "logging/log.h"

namespace {

const std::string Magenta = "\033[35m", Green = "\033[32m", Yellow = "\033[33m", Red = "\033[31m";

// A coloured console line with its clock masked.
std::string Coloured(const std::string& colour, const std::string& name, const std::string& text) {
    return colour + "hh:mm:ss\033[36m " + name + "\033[0m " + text + "\n";
}
std::string Plain(const std::string& name, const std::string& text) { return "hh:mm:ss " + name + " " + text + "\n"; }

int SecondOfDayUtc() {
    const time_t now = time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    return parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

// Replaces the clock at the head of every console line by "hh:mm:ss", checking on the way that
// each one is a UTC time of day between first and last (seconds of the day, midnight allowed for).
std::string MaskClocks(const std::string& output, int first, int last) {
    static const std::regex clock("(^|\n|\033\\[3[0-9]m)([0-2][0-9]):([0-5][0-9]):([0-5][0-9])");
    std::string masked;
    auto begin = output.cbegin();
    for (std::sregex_iterator it(output.begin(), output.end(), clock), end; it != end; ++it) {
        const std::smatch& match = *it;
        const int second = std::stoi(match[2]) * 3600 + std::stoi(match[3]) * 60 + std::stoi(match[4]);
        const int sinceFirst = (second - first + 86400) % 86400;
        EXPECT_LE(sinceFirst, (last - first + 86400) % 86400 + 1) << "clock " << match.str(0).substr(1);
        masked.append(begin, match[0].first);
        masked += match.str(1) + "hh:mm:ss";
        begin = match[0].second;
    }
    masked.append(begin, output.cend());
    return masked;
}

// Whole lines of expected must appear in output, in this order.
void ExpectLinesInOrder(const std::string& output, const std::vector<std::string>& expected) {
    const std::string text = "\n" + output;
    size_t from = 0;
    for (const std::string& line : expected) {
        const size_t at = text.find("\n" + line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "in:\n" << output;
        from = at + line.size();
    }
}

bool WaitForFileText(const Daemon& daemon, const std::string& file, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (daemon.ReadFile(file).find(text) != std::string::npos) return true;
        usleep(5000);
    }
    return false;
}

TEST(Console, LinesAreColouredByLevelWithTheNameFieldCutOrPadded) {
    Daemon daemon;
    daemon.AddPlugin("logger", "archiver.so");
    daemon.WriteFile("archiver.conf",
                     "id 0x20000\n"
                     "log 24 level twenty-four\n"
                     "log 25 level twenty-five\n"
                     "log 50 level fifty\n"
                     "log 74 level seventy-four\n"
                     "log 75 level seventy-five\n"
                     "log 100 level one hundred\n"
                     "log 101 level one hundred and one\n"
                     "log -1 level minus one\n"
                     "logas 0x7770000 50 from an unknown ID\n"
                     "log 50 text with %s and %d kept as it is\n");
    daemon.AddPlugin("logger", "ab.so");
    daemon.WriteFile("ab.conf", "id 0x30000\nlog 50 short name\n");
    daemon.AddPlugin("logger", "LibSixOf.so");
    daemon.WriteFile("LibSixOf.conf", "id 0x40000\nlog 25 mixed case name\n");
    const int first = SecondOfDayUtc();
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted()) << daemon.Output();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    const std::string output = MaskClocks(daemon.Output(), first, SecondOfDayUtc());

    // The order between plugins is the loader's business; within one plugin it is the raising order.
    for (const char* file : {"LibSixOf.so", "ab.so", "archiver.so"})
        ExpectLinesInOrder(output, {Coloured(Magenta, "core  ", std::string("Core: Loaded plugin: ") + file)});
    ExpectLinesInOrder(output, {Coloured(Green, "libsix", "mixed case name")});
    ExpectLinesInOrder(output, {Coloured(Yellow, "ab    ", "short name")});
    ExpectLinesInOrder(output, {
                                   Coloured(Magenta, "archiv", "level twenty-four"),
                                   Coloured(Green, "archiv", "level twenty-five"),
                                   Coloured(Yellow, "archiv", "level fifty"),
                                   Coloured(Yellow, "archiv", "level seventy-four"),
                                   Coloured(Red, "archiv", "level seventy-five"),
                                   Coloured(Red, "archiv", "level one hundred"),
                                   Plain("archiv", "level one hundred and one"),
                                   Plain("archiv", "level minus one"),
                                   Coloured(Yellow, "?     ", "from an unknown ID"),
                                   Coloured(Yellow, "archiv", "text with %s and %d kept as it is"),
                                   Coloured(Green, "core  ", "successfully started core version 20.03.8.0"),
                                   Coloured(Green, "core  ", "stopping core version 20.03.8.0..."),
                               });
}

// A pseudo-terminal the test keeps, for a core to be pointed at after its start.
struct Terminal {
    Terminal() {
        struct termios raw {};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
        fcntl(master, F_SETFL, O_NONBLOCK);
        path = ttyname(slave);
    }
    ~Terminal() {
        close(master);
        close(slave);
    }
    // What has been written to it so far.
    std::string Drain() {
        std::string text;
        char chunk[4096];
        ssize_t got;
        while ((got = read(master, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
        return text;
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

TEST(Console, RedirectedStandardOutputStaysSilentEvenOnceItIsATerminal) {
    Terminal later;
    Daemon daemon;
    daemon.AddPlugin("logger", "talker.so");
    daemon.WriteFile("talker.conf", "log 50 before\nstdout " + later.path + "\nlog 50 after\nlog 100 critical after\n");
    Daemon::Options options;
    options.terminal = false;
    daemon.Start(options);
    ASSERT_TRUE(WaitForFileText(daemon, "talker.log", "done"));
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitExit(), 0);
    EXPECT_EQ(daemon.Output(), "");
    EXPECT_EQ(later.Drain(), "") << "the terminal test is made once, at the first message";
}

// Runs body in a child process whose standard output is a fresh pseudo-terminal; returns what it
// printed there.
template <typename Body>
std::string PrintedByChild(Body body) {
    Terminal terminal;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(terminal.slave, 1);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return terminal.Drain();
}

void LogAcrossBackgroundMode(const std::string& token) {
    dvrcore core("/tmp/dvrcore-console-test/bin/dvrcore");
    CoreTestAccess::SetPluginName(core, CoreId, "core");
    CoreLog(LogWarning, "in the foreground %s", token.c_str());
    CoreTestAccess::backgroundMode(core).store(true);
    CoreLog(LogWarning, "in the background %s", token.c_str());
    CoreLog(LogCritical, "critical in the background %s", token.c_str());
}

TEST(Console, BackgroundModeEndsConsoleLines) {
    const int first = SecondOfDayUtc();
    const std::string printed = PrintedByChild([] { LogAcrossBackgroundMode("x"); });
    EXPECT_EQ(MaskClocks(printed, first, SecondOfDayUtc()), Coloured(Yellow, "core  ", "in the foreground x"));
}

// Receives what the C library's syslog sends to /dev/log. Where no /dev/log exists (a machine
// without a system-log daemon, as in CI) it binds one and removes it afterwards; where one exists
// it stands in for it in a private mount namespace of this process. Receivers of other test
// processes on the machine (another build tree's run) take turns: one that removed the /dev/log it
// bound would also lift the stand-in mounted over that file in another namespace.
// A bound /dev/log is seen by every process on the machine, so it is drained all the time: a full
// datagram queue would block the syslog call of any other test's core (and this test's own).
class SyslogReceiver {
public:
    SyslogReceiver() {
        lock_ = open("/tmp/dvrcore-syslog-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) {
            fchmod(lock_, 0666);
            while (flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            reason_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        struct stat existing {};
        if (lstat(Path, &existing) != 0 && errno == ENOENT && Bind(Path)) {
            created_ = true;
            stat(Path, &existing);
            inode_ = existing.st_ino;
            StartDraining();
            return;
        }
        char pattern[] = "/tmp/dvrcore-syslog-XXXXXX";
        if (!mkdtemp(pattern)) {
            reason_ = "mkdtemp failed";
            return;
        }
        directory_ = pattern;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason_ = std::string("/dev/log exists and no private mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string stand = directory_ + "/log";
        if (!Bind(stand.c_str())) return;
        if (mount(stand.c_str(), Path, nullptr, MS_BIND, nullptr) != 0) {
            reason_ = std::string("cannot mount over /dev/log: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        StartDraining();
    }
    ~SyslogReceiver() {
        if (drainer_.joinable()) {
            const char stop = 0;
            while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
            }
            drainer_.join();
        }
        for (int end : wake_)
            if (end >= 0) close(end);
        if (fd_ >= 0) close(fd_);
        struct stat now {};
        if (created_ && lstat(Path, &now) == 0 && now.st_ino == inode_) unlink(Path);
        if (mounted_) umount2(Path, MNT_DETACH);
        if (!directory_.empty()) {
            unlink((directory_ + "/log").c_str());
            rmdir(directory_.c_str());
        }
        if (lock_ >= 0) close(lock_);
    }
    bool Ready() const { return created_ || mounted_; }
    const std::string& Reason() const { return reason_; }

    // Every entry received so far that contains token. A sender's syslog call has returned only
    // once its entry is queued here, so what the ended core sent is all in.
    std::vector<std::string> Entries(const std::string& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        TakeQueued();
        std::vector<std::string> found;
        for (const std::string& entry : received_)
            if (entry.find(token) != std::string::npos) found.push_back(entry);
        return found;
    }

private:
    static constexpr const char* Path = "/dev/log";

    void StartDraining() {
        if (pipe2(wake_, O_CLOEXEC) != 0) return;
        drainer_ = std::thread([this] {
            for (;;) {
                struct pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
                if (ready[1].revents != 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                TakeQueued();
            }
        });
    }

    // Called with mutex_ held.
    void TakeQueued() {
        char buffer[8192];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            received_.emplace_back(buffer, static_cast<size_t>(got));
        }
    }

    bool Bind(const char* path) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            reason_ = std::string("bind ") + path + ": " + std::strerror(errno);
            return false;
        }
        chmod(path, 0666);
        return true;
    }

    int lock_ = -1;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::thread drainer_;
    bool created_ = false;
    bool mounted_ = false;
    ino_t inode_ = 0;
    std::string directory_;
    std::string reason_;
    std::vector<std::string> received_;
};

// The entry the C library makes of a LOG_CRIT message with the default facility and identity.
void ExpectCriticalEntry(const std::vector<std::string>& entries, const std::string& program, const std::string& text,
                         const char* label) {
    ASSERT_EQ(entries.size(), 1u) << label;
    const std::string& entry = entries[0];
    EXPECT_EQ(entry.rfind("<10>", 0), 0u) << label << ": " << entry;
    const std::string tail = program + ": " + text;
    EXPECT_TRUE(entry.size() >= tail.size() && entry.compare(entry.size() - tail.size(), tail.size(), tail) == 0)
        << label << ": " << entry;
}

TEST(SystemLog, OnlyLevelHundredIsLoggedAndAlwaysSo) {
    SyslogReceiver receiver;
    if (!receiver.Ready()) GTEST_SKIP() << "cannot receive system-log entries here: " << receiver.Reason();
    const std::string token = "token" + std::to_string(getpid());

    for (bool terminal : {true, false}) {
        const std::string mode = terminal ? "terminal" : "redirected";
        Daemon daemon;
        daemon.AddPlugin("logger", "alarm.so");
        daemon.WriteFile("alarm.conf", "log 99 ninety-nine " + token + " " + mode + "\nlog 100 one hundred " + token +
                                           " " + mode + "\nlog 101 one hundred and one " + token + " " + mode +
                                           "\nlogas 0x7770000 100 unknown " + token + " " + mode + "\n");
        Daemon::Options options;
        options.terminal = terminal;
        daemon.Start(options);
        ASSERT_TRUE(WaitForFileText(daemon, "alarm.log", "done"));
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(), 0);
        EXPECT_TRUE(receiver.Entries("ninety-nine " + token + " " + mode).empty()) << mode;
        ExpectCriticalEntry(receiver.Entries("one hundred " + token + " " + mode), "dvrcore",
                            "one hundred " + token + " " + mode, mode.c_str());
        ExpectCriticalEntry(receiver.Entries("unknown " + token + " " + mode), "dvrcore",
                            "unknown " + token + " " + mode, mode.c_str());
        EXPECT_TRUE(receiver.Entries("one hundred and one " + token + " " + mode).empty()) << mode;
    }

    PrintedByChild([&] { LogAcrossBackgroundMode(token); });
    ExpectCriticalEntry(receiver.Entries("critical in the background " + token), program_invocation_short_name,
                        "critical in the background " + token, "background");
    EXPECT_TRUE(receiver.Entries("in the foreground " + token).empty());
}

}  // namespace
