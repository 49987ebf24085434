#include "live_view/control_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "live_view/control_server.h"

const char* const ServiceSocketPath = "/var/lib/dvrcore/dvrcore.sock";

// A local socket's connect, send and receive each honour the socket's time-outs, so no poll loop
// is needed: the waits end with EAGAIN.
bool ControlConnection::Bound(int fd, int option) {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        timedOut_ = true;
        return false;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

bool ControlConnection::Connect(const std::string& dir, const std::string& socketPath, std::string* why) {
    if (dir.empty() && socketPath.empty()) {
        // The core of this working directory, else the service's.
        const std::string here = std::string("./") + ControlSocketName;
        struct stat status {};
        if (lstat(here.c_str(), &status) == 0 || lstat(ServiceSocketPath, &status) != 0) {
            if (Connect(".", "", why)) return true;
            if (errno == ENOENT)
                *why += " (nor is there " + std::string(ServiceSocketPath) +
                        "): is a core running? Give its working directory with --dir DIR, or start the service "
                        "(systemctl start dvrcore)";
            return false;
        }
        return Connect("", ServiceSocketPath, why);
    }
    std::string path = socketPath.empty() ? dir + "/" + ControlSocketName : socketPath;
    // A long path still works through the directory's descriptor.
    UniqueFd dirFd;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        const size_t slash = path.rfind('/');
        dirFd.reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dirFd) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(dirFd.get()) + path.substr(slash);
    }
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !Bound(fd.get(), SO_SNDTIMEO) ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd && (timedOut_ || errno == EAGAIN)) {
            timedOut_ = true;
            errno = ETIMEDOUT;
        }
        const int error = errno;
        *why = (socketPath.empty() ? dir + "/" + ControlSocketName : socketPath) + ": " + std::strerror(error);
        // Closed before errno is set again: the caller reads it.
        fd.reset();
        dirFd.reset();
        errno = error;
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

bool ControlConnection::ReadLine(std::string* line) {
    for (;;) {
        // Lines are taken from the front without moving the rest each time: a long answer
        // would otherwise cost the square of its size.
        const size_t newline = buffer_.find('\n', taken_);
        if (newline != std::string::npos) {
            line->assign(buffer_, taken_, newline - taken_);
            taken_ = newline + 1;
            return true;
        }
        buffer_.erase(0, taken_);
        taken_ = 0;
        if (answerLimit_ && buffer_.size() > answerLimit_) return false;
        char chunk[65536];
        if (!Bound(fd_.get(), SO_RCVTIMEO)) return false;
        const ssize_t got = read(fd_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

bool ControlConnection::Request(const std::string& request, std::string* answer) {
    const std::string line = request + "\n";
    for (size_t done = 0; done < line.size();) {
        if (!Bound(fd_.get(), SO_SNDTIMEO)) return false;
        const ssize_t wrote = send(fd_.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    answer->clear();
    std::string text;
    while (ReadLine(&text)) {
        if (text.empty()) return true;
        answer->append(text).push_back('\n');
        if (answerLimit_ && answer->size() > answerLimit_) return false;
    }
    return false;
}
