// The processes a plugin starts while it is inspected. The tool is the subreaper of its
// descendants, so whatever they do (a new session, a daemon's double fork) they stay its
// descendants and are ended with the child that ran the plugin; SIGCHLD is taken through a
// descriptor, so that every wait for them can have a deadline.
//
// A subreaper rather than a PID namespace: it needs no privilege and no user namespace (often
// disabled), and the plugin sees its process IDs, user and /proc as it would in the core.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/owned.h"

// What the child that runs a plugin may use.
struct ChildLimits {
    // Address space beyond the tool's own at the fork (which a sanitizer build makes large).
    uint64_t addressSpaceMiB = 4096;
    // Processes and threads beyond those the user already runs. The system does not apply this
    // limit to root.
    uint64_t processes = 64;
};

namespace process_tree {

using Clock = std::chrono::steady_clock;

// The SIGCHLD descriptor, set up once: SIGCHLD blocked, this process its descendants' subreaper.
// -1 when the system refused; waits then look again every few milliseconds.
inline int ChildSignalFd() {
    static const int fd = [] {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        // Ignored, it would have the system take every child unseen.
        signal(SIGCHLD, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
        return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }();
    return fd;
}

// Empties the SIGCHLD descriptor; what happened is learnt by waiting for the children.
inline void DrainChildSignals() {
    signalfd_siginfo info;
    while (ChildSignalFd() >= 0 && read(ChildSignalFd(), &info, sizeof info) > 0) {
    }
}

// The signals that end the tool: held while a plugin's processes run, so that the tool ends them
// before it goes. One the tool ignores (nohup) is left out: held, it would stay pending.
inline sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        if (sigaction(stop, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&set, stop);
    }
    return set;
}

// Readable while a stop signal is pending; never read, so that the signal stays pending.
inline int StopSignalFd() {
    static const int fd = [] {
        const sigset_t set = StopSignals();
        return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }();
    return fd;
}

inline bool StopPending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    const sigset_t stops = StopSignals();
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&pending, stop) && sigismember(&stops, stop)) return true;
    return false;
}

// Holds the stop signals for a scope; one that arrived meanwhile takes effect at its end.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        const sigset_t set = StopSignals();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// In a child just forked: signals as a program expects them, no descriptor of the watch, and an
// end with the tool should the tool be killed.
inline void ForgetInChild(pid_t tool) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != tool) _exit(1);
    sigset_t set;
    sigemptyset(&set);
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, stop);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // The child's copies, closed as these go; the numbers stay stale in the child alone.
    const UniqueFd childSignals(ChildSignalFd()), stopSignals(StopSignalFd());
}

// Waits until a child may have changed state, for at most slice and never past the deadline.
inline void WaitForChildren(Clock::time_point deadline, std::chrono::milliseconds slice) {
    const int fd = ChildSignalFd();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Without the descriptor only looking again tells.
    if (fd < 0) slice = std::min(slice, std::chrono::milliseconds(10));
    left = std::min(left, slice);
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, fd >= 0 ? 1 : 0, static_cast<int>(left.count()) + 1) > 0) DrainChildSignals();
}

struct ProcessEntry {
    pid_t parent = 0;
    char state = '?';
};

// The parent and state of one process; false when it is gone.
inline bool ReadProcess(long pid, ProcessEntry& process) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    ssize_t got;
    char text[1024];
    {
        const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        got = read(fd.get(), text, sizeof text - 1);
    }
    if (got <= 0) return false;
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, parentheses included.
    const char* nameEnd = std::strrchr(text, ')');
    int parent = 0;
    if (!nameEnd || std::sscanf(nameEnd + 1, " %c %d", &process.state, &parent) != 2) return false;
    process.parent = parent;
    return true;
}

// The parent and state of each process in /proc.
inline std::map<pid_t, ProcessEntry> ProcessTable() {
    std::map<pid_t, ProcessEntry> table;
    DIR* directory = opendir("/proc");
    if (!directory) return table;
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        ProcessEntry process;
        if (pid > 0 && *end == '\0' && ReadProcess(pid, process)) table[static_cast<pid_t>(pid)] = process;
    }
    closedir(directory);
    return table;
}

// Every process whose chain of parents leads to ancestor, with its state.
inline std::map<pid_t, char> DescendantsOf(pid_t ancestor) {
    const std::map<pid_t, ProcessEntry> table = ProcessTable();
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, process] : table) children.emplace(process.parent, pid);
    std::map<pid_t, char> found;
    std::vector<pid_t> pending{ancestor};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            if (!found.emplace(it->second, table.at(it->second).state).second) continue;
            pending.push_back(it->second);
        }
    }
    return found;
}

// Kills pid if it is still one of the descendants named; a pid that has meanwhile ended and been
// taken by another process is left alone (checked through a pidfd, where the system has them).
inline void KillDescendant(pid_t pid, const std::map<pid_t, char>& descendants) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) {
        ProcessEntry process;
        if (ReadProcess(pid, process) && (process.parent == getpid() || descendants.count(process.parent)))
            syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        return;
    }
    if (errno != ENOSYS) return;  // gone already
#endif
    (void)descendants;
    kill(pid, SIGKILL);
}

// How a waited-for process ended.
struct Ending {
    bool ended = false;
    bool signalled = false;
    int code = 0;  // exit status or signal number
};

inline Ending EndingOf(const siginfo_t& info) {
    Ending ending;
    ending.ended = true;
    ending.signalled = info.si_code != CLD_EXITED;
    ending.code = info.si_status;
    return ending;
}

// Takes every child that has ended; the one named watched is recorded in its ending.
inline void ReapEnded(pid_t watched, Ending& ending) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
        if (info.si_pid == watched) ending = EndingOf(info);
    }
}

inline bool HasChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What ending a plugin's processes found.
struct Sweep {
    std::set<pid_t> leftRunning;  // descendants besides the watched child that were still running
    size_t notEnded = 0;          // still there when the deadline came (stuck in the kernel)
};

// Ends the watched child (unless it has ended) and every descendant of this process, and takes
// them all; gives up at the deadline.
inline Sweep EndAll(pid_t watched, Ending& ending, Clock::time_point deadline) {
    Sweep sweep;
    if (!ending.ended) kill(watched, SIGKILL);  // not yet taken: the pid is still the child's
    const pid_t self = getpid();
    for (;;) {
        ReapEnded(watched, ending);
        const std::map<pid_t, char> descendants = DescendantsOf(self);
        if (descendants.empty() && !HasChildren()) return sweep;
        for (const auto& [pid, state] : descendants) {
            if (pid != watched && state != 'Z' && state != 'X') sweep.leftRunning.insert(pid);
            if (state != 'Z' && state != 'X') KillDescendant(pid, descendants);
        }
        if (Clock::now() >= deadline) {
            sweep.notEnded = descendants.size();
            return sweep;
        }
        WaitForChildren(deadline, std::chrono::milliseconds(20));
    }
}

// Tasks (processes and threads) the real user runs, as far as /proc shows them.
inline uint64_t TasksOfUser(uid_t uid) {
    uint64_t tasks = 0;
    DIR* directory = opendir("/proc");
    if (!directory) return tasks;
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
        FILE* file = std::fopen(path, "re");
        if (!file) continue;
        char line[256];
        long real = -1, threads = 0;
        while (std::fgets(line, sizeof line, file)) {
            if (std::strncmp(line, "Uid:", 4) == 0) real = std::strtol(line + 4, nullptr, 10);
            if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
        }
        std::fclose(file);
        if (real == static_cast<long>(uid)) tasks += static_cast<uint64_t>(std::max(threads, 1L));
    }
    closedir(directory);
    return tasks;
}

// This process's address space in bytes.
inline uint64_t OwnAddressSpace() {
    FILE* file = std::fopen("/proc/self/statm", "re");
    if (!file) return 0;
    unsigned long long pages = 0;
    const int read = std::fscanf(file, "%llu", &pages);
    std::fclose(file);
    return read == 1 ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The resource limits of the child, worked out before the fork.
struct ChildRlimits {
    rlim_t addressSpace;
    rlim_t tasks;
};

// A limit already lower than the one wanted stays.
inline rlim_t AtMostCurrent(int resource, uint64_t wanted) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0 || current.rlim_max == RLIM_INFINITY) return static_cast<rlim_t>(wanted);
    return std::min(static_cast<rlim_t>(wanted), current.rlim_max);
}

inline ChildRlimits RlimitsFor(const ChildLimits& limits) {
    ChildRlimits rlimits{};
    rlimits.addressSpace = AtMostCurrent(RLIMIT_AS, OwnAddressSpace() + (limits.addressSpaceMiB << 20));
    rlimits.tasks = AtMostCurrent(RLIMIT_NPROC, TasksOfUser(getuid()) + limits.processes);
    return rlimits;
}

// In the child: hard limits as well, so that the plugin cannot raise them again (unless root).
inline void ApplyRlimits(const ChildRlimits& rlimits) {
    const rlimit space{rlimits.addressSpace, rlimits.addressSpace};
    setrlimit(RLIMIT_AS, &space);
    const rlimit tasks{rlimits.tasks, rlimits.tasks};
    setrlimit(RLIMIT_NPROC, &tasks);
}

}  // namespace process_tree
