// Runs a program to its end and collects what it printed, for tests of the command-line tools.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/owned.h"

struct ProgramResult {
    int status = -1;  // exit status, 128+n for signal n, -1 when it had to be killed
    std::string out;
    std::string err;
};

inline ProgramResult RunProgram(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                const std::string& directory = "") {
    ProgramResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) return result;
    UniqueFd errRead(err[0]), errWrite(err[1]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outWrite.get(), 1);
        dup2(errWrite.get(), 2);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = pid > 0, errOpen = pid > 0, killed = false;
    while (outOpen || errOpen) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(got));
            }
        }
    }
    outRead.reset();
    errRead.reset();
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && !killed)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
