// The tools' end of the control socket.
#pragma once

#include <chrono>
#include <string>

#include "common/owned.h"

// The control socket of the packaged service, whose working directory is its state directory.
extern const char* const ServiceSocketPath;

class ControlConnection {
public:
    ControlConnection() = default;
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
    int Fd() const { return fd_.get(); }

    // From now on connecting, sending and reading give up at deadline: such a call is false, and
    // TimedOut() true. Without one each waits as long as the core takes.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // An answer longer than bytes fails its request; 0, the default, for no bound.
    void SetAnswerLimit(size_t bytes) { answerLimit_ = bytes; }
    bool TimedOut() const { return timedOut_; }

private:
    // Bounds the next blocking call on fd by what is left of the deadline; false when none is.
    bool Bound(int fd, int option);

    UniqueFd fd_;
    std::string buffer_;
    size_t taken_ = 0;  // buffer_ before this is read
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    size_t answerLimit_ = 0;
    bool timedOut_ = false;
};
