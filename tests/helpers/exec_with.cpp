// Becomes a program with a chosen start, in this very process (the program keeps its process ID
// and parent):
//
//   exec_with [options] -- program [args...]
//     --block N     signal N is blocked when the program starts
//     --pending N   signal N is blocked and already pending when the program starts
//     --preload LIB the dynamic loader preloads LIB into the program
// Status 125: it could not become the program.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    sigset_t blocked;
    sigemptyset(&blocked);
    std::vector<int> pending;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        if (at + 1 >= argc) break;
        const char* value = argv[++at];
        if (option == "--block" || option == "--pending") {
            sigaddset(&blocked, std::atoi(value));
            if (option == "--pending") pending.push_back(std::atoi(value));
        } else if (option == "--preload") {
            setenv("LD_PRELOAD", value, 1);
        } else {
            std::fprintf(stderr, "exec_with: unknown option %s\n", option.c_str());
            return 125;
        }
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: exec_with [--block N] [--pending N] [--preload LIB] -- program [args...]\n");
        return 125;
    }
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return 125;
    for (int signalNumber : pending) kill(getpid(), signalNumber);
    execv(argv[at + 1], argv + at + 1);
    std::perror("exec_with: execv");
    return 125;
}
