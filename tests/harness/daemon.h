// Runs the real dvrcore binary in a private directory tree:
//   <root>/bin/dvrcore, <root>/bin/plugins/, <root>/bin/protected-plugins/, <root>/work/ (its cwd).
// Standard output goes to a raw pseudo-terminal (so console lines are printed byte for byte) or
// to a pipe; standard error always to a pipe. Optionally a sequenced-packet socket pair stands
// in for the supervisor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/owned.h"

class Daemon {
public:
    enum class Dir { Plugins, Protected };
    struct Options {
        bool terminal = true;     // standard output on a pseudo-terminal
        bool supervisor = false;  // pass one end of a socket pair as the descriptor argument
        std::vector<std::string> args;  // extra arguments (after the descriptor when supervisor is set)
        bool argsReplace = false;       // use args alone as the command line
        bool supervisorOnStdin = false; // the supervisor socket becomes descriptor 0 instead
        bool execDeleted = false;       // run the binary from a descriptor after removing its file
        // Program and arguments that start the core as their last arguments (the core's parent
        // is then this program, and Pid() names it); not together with execDeleted.
        std::vector<std::string> launcher;
        std::vector<std::string> env;  // NAME=value entries added to the core's environment
        // The core to run instead of the copy in bin/ (an installed one, say); it then looks for
        // its plugins beside itself, not in PluginDir().
        std::string executable;
    };

    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& Root() const { return root_; }
    std::string BinDir() const { return root_ + "/bin"; }
    std::string WorkDir() const { return root_ + "/work"; }
    std::string PluginDir(Dir dir = Dir::Plugins) const;

    // Copies a plugin built under tests/plugins (name without ".so") into a plugin directory,
    // optionally under another file name (with its extension).
    void AddPlugin(const std::string& built, const std::string& as = "", Dir dir = Dir::Plugins);
    // A copy of tests/plugins/probe.so named <name>.so, configured by conf (the lines of
    // <name>.conf, see tests/plugins/probe.cpp); it records what it receives in <name>.log.
    void AddProbe(const std::string& name, const std::string& conf, Dir dir = Dir::Plugins);
    std::string ProbeLog(const std::string& name) const { return ReadFile(name + ".log"); }
    // Files relative to the working directory.
    void WriteFile(const std::string& relative, const std::string& content) const;
    std::string ReadFile(const std::string& relative) const;
    bool FileExists(const std::string& relative) const;

    void Start(const Options& options);
    void Start() { Start(Options()); }
    pid_t Pid() const { return pid_; }
    // The test's end of the supervisor socket, -1 without one.
    int SupervisorFd() const { return supervisorFd_.get(); }
    void CloseSupervisor();

    // The default limits only bound a failing test: a loaded machine can hold a start-up for many
    // seconds (a status document's fsync has waited behind other processes' disk flushes for 20 s
    // and more), and a passing test stops waiting as soon as what it waits for is there.
    // Waits until standard output contains needle (searching from byte `from`).
    bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       size_t from = 0);
    bool WaitForErrors(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the core's start message on the console.
    bool WaitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string Output();
    std::string Errors();

    void Signal(int signalNumber);
    // Exit status, or -1 if it did not exit in time (it is then killed), or 128+n for signal n.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool Running();

private:
    void ReadInto(int fd, std::string* buffer);

    std::string root_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    UniqueFd supervisorFd_;
    UniqueFd outFd_;
    UniqueFd errFd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Path of a plugin built under tests/plugins.
std::string TestPluginPath(const std::string& built);
// Path of a helper program built under tests/helpers.
std::string TestHelperPath(const std::string& name);
// Counts non-overlapping occurrences of needle in text.
size_t CountOf(const std::string& text, const std::string& needle);
