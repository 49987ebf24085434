#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/owned.h"

ServiceNotifier ServiceNotifier::FromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return ServiceNotifier(socket ? socket : "");
}

bool ServiceNotifier::Notify(const std::string& state, std::string* why) {
    if (!Wanted() || failed_) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = socket_[0] == '@';
    if ((socket_[0] != '/' && !abstract) || socket_.size() >= sizeof address.sun_path) {
        *why = "NOTIFY_SOCKET '" + socket_ + "' is neither an absolute path nor an abstract name ('@...') that fits";
        failed_ = true;
        return false;
    }
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (abstract) address.sun_path[0] = '\0';
    // A path is given with its terminating zero, an abstract name without.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (abstract ? 0 : 1));

    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *why = std::string("socket: ") + std::strerror(errno);
        failed_ = true;
        return false;
    }
    ssize_t sent;
    do {
        sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      length);
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    fd.reset();
    if (sent != static_cast<ssize_t>(state.size())) {
        *why = socket_ + ": " + (sent < 0 ? std::strerror(error) : "datagram cut short");
        failed_ = true;
        return false;
    }
    return true;
}
