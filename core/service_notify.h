// Telling a service manager how the core is doing (systemd's Type=notify), by the documented
// protocol rather than a library: one datagram of "KEY=VALUE" lines to the local socket that
// NOTIFY_SOCKET names, a path or, with a leading '@', an abstract name.
#pragma once

#include <string>

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET; call while the process has one thread. Unset or empty: nobody asks.
    static ServiceNotifier FromEnvironment();
    explicit ServiceNotifier(std::string socket) : socket_(std::move(socket)) {}

    bool Wanted() const { return !socket_.empty(); }
    // Sends state. False, with the reason in *why, when it could not be sent; after a failure
    // nothing more is sent, so that a broken socket gives one line, not one per state.
    bool Notify(const std::string& state, std::string* why);

private:
    std::string socket_;
    bool failed_ = false;
};
