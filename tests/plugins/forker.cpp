// A plugin that forks a helper without exec and ends it with SIGTERM, the way a plugin might run a
// short-lived child of its own: in Open on the main thread, or with "in_worker=1" in "<stem>.conf"
// on the worker thread the core starts for it. The child reports what it started with; the plugin
// records that and how the child ended in "<stem>.log":
//   "helper INT=<d> TERM=<d> QUIT=<d> pipes=N" where <d> is "default", "ignored" or "caught",
//   followed by "+blocked" when the child has that signal blocked, and N counts the pipe ends the
//   child holds beyond its standard descriptors and its report pipe; before it "core pipes=N", the
//   same count in the core as the child was forked, and " inodes before=,a,b after=,c" with the
//   inodes of those pipes just before the fork and after the child reported (the child's line
//   ends in " inodes=,x,y" likewise);
//   then "helper ended by signal N", "helper exited N", or "helper survived" (killed after 10 s).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

std::atomic<bool> closed{false};
std::atomic<bool> workerForked{false};

// Pipe ends held beyond the standard descriptors, except the two named.
int PipesHeld(int except, int alsoExcept) {
    int pipes = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat status {};
        if (fd != except && fd != alsoExcept && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) ++pipes;
    }
    return pipes;
}

// The inodes of the pipe ends PipesHeld counts, as ",a,b" into text (at most size bytes, ended
// by a NUL): which pipes they are, so that one the core makes and closes meanwhile on another
// thread can be told apart. Async-signal-safe.
void PipeInodes(int except, int alsoExcept, char* text, size_t size) {
    size_t used = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat status {};
        if (fd == except || fd == alsoExcept || fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) continue;
        char digits[24];
        int count = 0;
        unsigned long long inode = status.st_ino;
        do {
            digits[count++] = static_cast<char>('0' + inode % 10);
            inode /= 10;
        } while (inode > 0);
        if (used + 1 + count + 1 > size) break;
        text[used++] = ',';
        while (count > 0) text[used++] = digits[--count];
    }
    text[used] = '\0';
}

// Only async-signal-safe calls: the core has other threads when the child starts.
void ReportAndWait(int reportFd) {
    char line[320];
    size_t used = 0;
    auto append = [&](const char* text) {
        while (*text && used + 1 < sizeof line) line[used++] = *text++;
    };
    const struct {
        int number;
        const char* name;
    } stops[] = {{SIGINT, "INT="}, {SIGTERM, " TERM="}, {SIGQUIT, " QUIT="}};
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const auto& stop : stops) {
        struct sigaction action {};
        sigaction(stop.number, nullptr, &action);
        append(stop.name);
        append(action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "caught");
        if (sigismember(&mask, stop.number)) append("+blocked");
    }
    int pipes = PipesHeld(reportFd, reportFd);
    append(" pipes=");
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pipes % 10);
        pipes /= 10;
    } while (pipes > 0);
    while (count > 0 && used + 1 < sizeof line) line[used++] = digits[--count];
    char inodes[128];
    PipeInodes(reportFd, reportFd, inodes, sizeof inodes);
    append(" inodes=");
    append(inodes);
    line[used++] = '\n';
    if (write(reportFd, line, used) < 0) _exit(3);
    close(reportFd);
    for (;;) pause();
}

}  // namespace

extern "C" {

int32_t Load(void*, void* out) {
    auto* result = static_cast<_LoadParmsOut*>(out);
    const std::string stem = PluginStem("forker");
    ReadConfig(stem);
    OpenLog(stem + ".log");
    result->pluginId = Get("id", 0x300000);
    result->wantsWorkerThread = static_cast<uint8_t>(Get("in_worker"));
    return 0;
}

static void ForkAndEndHelper() {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        Record("pipe failed");
        return;
    }
    const int corePipes = PipesHeld(report[0], report[1]);
    char before[128];
    PipeInodes(report[0], report[1], before, sizeof before);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        ReportAndWait(report[1]);
    }
    close(report[1]);
    if (child < 0) {
        Record("fork failed");
        close(report[0]);
        return;
    }
    std::string line;
    char chunk[160];
    for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) != 0;) {
        if (got > 0) line.append(chunk, static_cast<size_t>(got));
    }
    char after[128];
    PipeInodes(report[0], -1, after, sizeof after);
    close(report[0]);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    Record("core pipes=%d inodes before=%s after=%s", corePipes, before, after);
    Record("helper %s", line.c_str());

    kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    if (done == child && WIFSIGNALED(status)) {
        Record("helper ended by signal %d", WTERMSIG(status));
    } else if (done == child) {
        Record("helper exited %d", WEXITSTATUS(status));
    } else {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        Record("helper survived");
    }
}

int32_t Open(void*, void*) {
    if (!Get("in_worker")) {
        ForkAndEndHelper();
        return 0;
    }
    // The core drops its signal set, and the set's pipe, once start-up ends: the worker forks
    // before that, while there is a pipe for the helper not to inherit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!workerForked.load() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return 0;
}

int32_t IOCTL(void* in, void*) {
    if (static_cast<_IoctlParmsIn*>(in)->code != 1) return 0;
    ForkAndEndHelper();
    workerForked.store(true);
    while (!closed.load()) usleep(1000);
    return 0;
}

int32_t Close(void*, void*) {
    closed.store(true);
    return 0;
}

int32_t Unload(void*, void*) {
    CloseLog();
    return 0;
}

}  // extern "C"
