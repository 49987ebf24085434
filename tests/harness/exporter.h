// For tests of dvrcore-exporter: runs the real program on an ephemeral loopback port, and a bare
// HTTP exchange with it over a TCP socket (so that malformed requests can be sent too).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/owned.h"

inline std::string ExporterPath() {
    return std::string(DVR_BINARY_DIR) + "/dvrcore-exporter";
}

// A program whose standard output is read line by line; ended with SIGTERM (then SIGKILL) when it
// goes out of scope. Its standard error goes to errorFile when one is given.
class BackgroundProgram {
public:
    explicit BackgroundProgram(std::vector<std::string> args, const std::string& errorFile = "") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        UniqueFd outRead(out[0]), outWrite(out[1]);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(outWrite.get(), 1);
            if (!errorFile.empty()) {
                const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err >= 0) dup2(err, 2);
            }
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) dup2(null, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        outFd_ = std::move(outRead);
    }
    ~BackgroundProgram() { Stop(); }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // The next line of standard output, "" once it ends or the timeout passes.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!outFd_ || left.count() <= 0) return "";
            pollfd p{outFd_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = read(outFd_.get(), chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // Exit status (128+n for signal n) once it ended within timeout, else -1.
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
        } else {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        outFd_.reset();
        return status_;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    UniqueFd outFd_;
    int status_ = -1;
    std::string buffer_;
};

// The exporter on 127.0.0.1 and a port the system picks, with the given further arguments.
class Exporter {
public:
    explicit Exporter(std::vector<std::string> args) : program_(Command(std::move(args))) {
        const std::string line = program_.ReadLine();
        const size_t colon = line.find("127.0.0.1:");
        if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 10);
    }
    int Port() const { return port_; }
    BackgroundProgram& Program() { return program_; }

private:
    static std::vector<std::string> Command(std::vector<std::string> args) {
        args.insert(args.begin(), {ExporterPath(), "--listen", "127.0.0.1:0"});
        return args;
    }
    BackgroundProgram program_;
    int port_ = 0;
};

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
inline int ConnectLoopback(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd.release();
}

// Sends request as it is and reads until the server closes or the timeout passes.
inline std::string HttpExchange(int port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const UniqueFd connection(ConnectLoopback(port));
    if (!connection) return "";
    const int fd = connection.get();
    for (size_t done = 0; done < request.size();) {
        const ssize_t wrote = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    std::string response;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        response.append(chunk, static_cast<size_t>(got));
    }
    return response;
}

inline std::string HttpGet(int port, const std::string& target) {
    return HttpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The body of a response, after its header.
inline std::string HttpBody(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The path of a program found on PATH, or "".
inline std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t colon = dirs.find(':', at);
        const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return "";
}
