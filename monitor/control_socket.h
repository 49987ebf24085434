// The operator's way into a running core: a local stream socket in the working directory,
// served on the I/O thread. Each request is one line; each answer one line, except that a
// "monitor" request turns the connection into a stream that a tap feeds.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The socket's file name, beside core.xml.
constexpr const char* ControlSocketName = "dvrcore.sock";

class ControlSession;

class ControlServer {
public:
    // Answers one request line (without its newline); the answer is sent as one line. A session
    // that the answer turned into a stream stays open after it.
    using Answer = std::function<std::string(const std::string& request, ControlSession& session)>;
    // Reports a refusal or a failure; the server never stops the core.
    using Report = std::function<void(const std::string& text)>;

    // Clients at once; a client past it is told so and closed.
    static constexpr size_t MaxSessions = 64;
    // A request line longer than this ends its session.
    static constexpr size_t MaxRequest = 4096;
    // After a failed accept (no descriptors left, say), the next try waits this long.
    static constexpr std::chrono::milliseconds AcceptRetry{100};

    ControlServer(boost::asio::io_context& io, Answer answer, Report report);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds path (relative to the working directory) and starts accepting. False with the
    // reason in *why: a file of that name that is not a stale socket is never replaced.
    bool Open(const std::string& path, std::string* why);
    // Closes the acceptor and every session and removes the socket file; I/O thread or after it.
    void Close();

    size_t Sessions() const { return sessions_.size(); }

private:
    friend class ControlSession;
    void Accept();
    bool PeerAdmitted(int fd, uid_t* uid, pid_t* pid) const;

    boost::asio::io_context& io_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    Answer answer_;
    Report report_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::map<ControlSession*, std::weak_ptr<ControlSession>> sessions_;
};

// One connected client. Lives on the I/O thread; it reads its next request only once the answer
// to the last one is written, so a client that sends and never reads holds one answer at most.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(ControlServer& server, boost::asio::local::stream_protocol::socket socket);
    void Begin();
    // Queues text (complete lines) for the client; I/O thread only. A streaming session calls
    // this from its feed; false when the session has ended.
    bool Send(std::string text);
    // Marks the session as a stream: after its answer it reads no more requests, and `feed` is
    // called on the I/O thread whenever the last write completed, to give the next lines.
    void Stream(std::function<std::string()> feed, std::function<void()> ended);
    // A function any thread may call to have the feed asked again once no write is in flight;
    // it keeps the session alive no longer than its client. Made on the I/O thread.
    std::function<void()> Waker();
    void Finish();
    bool Finished() const { return finished_; }
    // The connection's descriptor, for what only a plain send can carry (a descriptor handed over).
    int NativeHandle() { return socket_.native_handle(); }

private:
    friend class ControlServer;
    void ReadRequest();
    void OnRead(const boost::system::error_code& error, size_t bytes);
    void WriteNext();
    void WatchForHangUp();

    ControlServer* server_;
    boost::asio::local::stream_protocol::socket socket_;
    boost::asio::streambuf input_;
    std::string writing_;
    std::string pending_;
    bool writeInFlight_ = false;
    bool finished_ = false;
    bool streaming_ = false;
    bool closing_ = false;  // ends once what is queued is written
    std::shared_ptr<std::atomic<bool>> wakePosted_ = std::make_shared<std::atomic<bool>>(false);
    std::array<char, 256> discard_{};
    std::function<std::string()> feed_;
    std::function<void()> ended_;
};
