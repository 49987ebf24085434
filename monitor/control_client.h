// The tools' end of the control socket.
#pragma once

#include <string>

// The control socket of the packaged service, whose working directory is its state directory.
extern const char* const ServiceSocketPath;

class ControlConnection {
public:
    ControlConnection() = default;
    ~ControlConnection();
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    // Connects to the socket of the core whose working directory is dir, or to socketPath when
    // that is not empty; with neither, to the core of the current directory or, when there is no
    // ./dvrcore.sock, to the service's (ServiceSocketPath). False with the reason in *why.
    bool Connect(const std::string& dir, const std::string& socketPath, std::string* why);
    // Sends one request line and reads its answer (the lines before the empty one, each with its
    // newline). False when the core went away first.
    bool Request(const std::string& request, std::string* answer);
    // One line of a stream, without its newline; false at the end.
    bool ReadLine(std::string* line);
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};
