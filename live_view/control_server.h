// The operator's way into a running core: a local stream socket in the working directory,
// served on the thread that runs the io_context it is given (the live view's own). Each request
// is one line; each answer one line, except that a "monitor" request turns the connection into a
// stream that a tap feeds. A session that waits on its client for nothing (no complete request,
// an answer it does not take) is closed after a few seconds, and when every slot is taken a new
// client gets the slot of the session that has waited longest, so no set of idle clients can lock
// an operator out.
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

// How long a session may wait on its client, and how many there may be.
struct ControlLimits {
    size_t maxSessions = 64;
    // No complete request this long after the last answer (or the connection): closed.
    std::chrono::milliseconds idle{5000};
    // An answer the client has not taken this long after it was written: closed.
    std::chrono::milliseconds stall{10000};
    // A session idle this long may give its slot to a new client; younger ones may not, so a
    // burst of connections cannot push out a client that is just about to ask.
    std::chrono::milliseconds evictAfter{1000};
};

class ControlServer {
public:
    // Answers one request line (without its newline); the answer is sent as one line. A session
    // that the answer turned into a stream stays open after it.
    using Answer = std::function<std::string(const std::string& request, ControlSession& session)>;
    // Reports a refusal or a failure; the server never stops the core.
    using Report = std::function<void(const std::string& text)>;

    // Clients at once; a client past it takes the longest-waiting idle slot or is told so.
    static constexpr size_t MaxSessions = 64;
    using Limits = ControlLimits;
    // A request line longer than this ends its session.
    static constexpr size_t MaxRequest = 4096;
    // After a failed accept (no descriptors left, say), the next try waits this long.
    static constexpr std::chrono::milliseconds AcceptRetry{100};
    // How often streams that were woken are fed while any stream is open.
    static constexpr std::chrono::milliseconds FeedInterval{10};

    ControlServer(boost::asio::io_context& io, Answer answer, Report report, Limits limits = Limits());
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
    // Ends the session that has waited on its client longest, if one may give its slot.
    bool EvictIdle();
    void ArmFeedTick();
    void FeedStreams();

    boost::asio::io_context& io_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    boost::asio::steady_timer feedTick_;
    bool feedTickArmed_ = false;
    Answer answer_;
    Report report_;
    Limits limits_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::map<ControlSession*, std::weak_ptr<ControlSession>> sessions_;
};

// One connected client. Lives on the server's thread; it reads its next request only once the
// answer to the last one is written, so a client that sends and never reads holds one answer at
// most.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(ControlServer& server, boost::asio::local::stream_protocol::socket socket);
    void Begin();
    // Queues text (complete lines) for the client; the server's thread only. A streaming session
    // calls this from its feed; false when the session has ended.
    bool Send(std::string text);
    // Called by an answer that comes later: the session reads nothing more until the function
    // Replier gives is called (from any thread) with the answer.
    void Defer() {
        answering_ = true;
        // Nothing of the session is pending meanwhile: it keeps itself until answered or ended.
        keepWhileAnswering_ = shared_from_this();
    }
    std::function<void(std::string answer)> Replier();
    // Marks the session as a stream: after its answer it reads no more requests, and `feed` is
    // called on the server's thread whenever the last write completed, to give the next lines.
    void Stream(std::function<std::string()> feed, std::function<void()> ended);
    // A function any thread may call to have the feed asked again soon: it only marks the
    // session, which the server's feed tick serves, so a publisher never wakes another thread
    // (the I/O thread and the dispatch thread publish). It holds nothing of the session.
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
    // Waiting on the client from now: a request to come, or an answer to be taken.
    void WaitOnClient(std::chrono::milliseconds limit, const char* why);
    // Whether the session may give its slot to a new client at now.
    bool Evictable(std::chrono::steady_clock::time_point now) const;
    // Tells the client why (if nothing is being written, without waiting) and ends the session.
    void EndWith(const char* why);

    ControlServer* server_;
    boost::asio::local::stream_protocol::socket socket_;
    boost::asio::steady_timer waitLimit_;
    bool waiting_ = false;
    unsigned waitGeneration_ = 0;  // a limit that fired as it was re-armed is not acted on
    bool answering_ = false;
    std::shared_ptr<ControlSession> keepWhileAnswering_;
    std::chrono::steady_clock::time_point waitingSince_;
    boost::asio::streambuf input_;
    std::string writing_;
    std::string pending_;
    bool writeInFlight_ = false;
    bool finished_ = false;
    bool streaming_ = false;
    bool closing_ = false;  // ends once what is queued is written
    std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
    std::array<char, 256> discard_{};
    std::function<std::string()> feed_;
    std::function<void()> ended_;
};
