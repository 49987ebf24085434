/*
 * Serves one-line text requests over a local stream socket, driven by completion handlers on one
 * io_context. Accept admits a client by its user and starts a session, which then cycles through
 * ReadRequest, OnRead, Send and WriteNext, reading again once its text is written. A stream leaves
 * that cycle: the server's feed tick asks it for lines after its flag was set. Pending handlers
 * own a session and the server's map holds weak pointers, so Finish closes the socket to let the
 * handlers end. This state has no lock and belongs to the io_context's thread; just the woken flag
 * is atomic.
 */
#include "live_view/control_server.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/owned.h"

namespace {

using Local = boost::asio::local::stream_protocol;

// A socket file nobody listens on is left over from a core that ended without removing it.
bool StaleSocket(const std::string& path) {
    // Only a refused connect counts as stale. When no probe can be made, or connect fails in
    // another way, the answer is false and Open leaves the file in place.
    const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool refused =
        connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    return refused;
}

}  // namespace

ControlServer::ControlServer(boost::asio::io_context& io, Answer answer, Report report, Limits limits)
    : io_(io),
      acceptor_(io),
      acceptRetry_(io),
      feedTick_(io),
      answer_(std::move(answer)),
      report_(std::move(report)),
      limits_(limits) {}

ControlServer::~ControlServer() {
    Close();
}

// Works in a fixed order: clear a stale file, bind, restrict the mode, remember the file, listen,
// accept. A path that fills sun_path is refused, since the terminating zero needs a byte as well.
bool ControlServer::Open(const std::string& path, std::string* why) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        *why = "path too long";
        return false;
    }
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link of that name fails the socket test and is
    // refused rather than followed.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *why = "a file of that name is in the way";
            return false;
        }
        if (!StaleSocket(path)) {
            *why = "another process listens on it";
            return false;
        }
        unlink(path.c_str());
    }
    boost::system::error_code error;
    acceptor_.open(Local(), error);
    if (!error) acceptor_.bind(Local::endpoint(path), error);
    if (error) {
        *why = error.message();
        acceptor_.close(error);
        return false;
    }
    // The file-creation mask already leaves the owner alone; say so whatever the mask was.
    struct stat made {};
    // Done between bind, which creates the file, and listen, before which no client can connect,
    // so the mode is in place for the first client.
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &made) != 0) {
        *why = std::strerror(errno);
        acceptor_.close(error);
        unlink(path.c_str());
        return false;
    }
    // Set before listen because Close finds the file by these three values, and the failure path
    // below leaves the removal to Close.
    path_ = path;
    device_ = made.st_dev;
    inode_ = made.st_ino;
    acceptor_.listen(16, error);
    if (error) {
        *why = error.message();
        Close();
        return false;
    }
    Accept();
    return true;
}

// Can run more than once: a second call finds no sessions and an empty path_, so it removes
// nothing.
void ControlServer::Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    feedTick_.cancel();
    for (auto& entry : sessions_) {
        if (auto session = entry.second.lock()) {
            // With server_ null, Finish does not erase from sessions_, which this loop is still
            // walking.
            session->server_ = nullptr;
            session->Finish();
        }
    }
    sessions_.clear();
    // Only the file this server made: another core may have taken the name since.
    struct stat now {};
    if (!path_.empty() && lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
        unlink(path_.c_str());
    path_.clear();
}

// The kernel supplies the peer's credentials, not the client. Root and the core's own effective
// user are admitted; if the query fails, the client is refused and *uid and *pid keep the caller's
// values.
bool ControlServer::PeerAdmitted(int fd, uid_t* uid, pid_t* pid) const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    *uid = credentials.uid;
    *pid = credentials.pid;
    return credentials.uid == 0 || credentials.uid == geteuid();
}

// One accept is pending at a time. The handler starts the next as its last step, except after an
// error, when the retry timer does, and after Close, when nothing does.
void ControlServer::Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, Local::socket socket) {
        if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors, the pending client stays pending and accepting again at once
            // fails at once: the I/O thread would spin. The next client may fit a little later.
            acceptRetry_.expires_after(AcceptRetry);
            acceptRetry_.async_wait([this](const boost::system::error_code& waited) {
                if (!waited && acceptor_.is_open()) Accept();
            });
            return;
        }
        uid_t uid = 0;
        pid_t pid = 0;
        boost::system::error_code ignored;
        if (!PeerAdmitted(socket.native_handle(), &uid, &pid)) {
            report_("control socket refused a client of user " + std::to_string(uid) + " (process " +
                    std::to_string(pid) + ")");
            socket.close(ignored);
        } else if (sessions_.size() >= limits_.maxSessions && !EvictIdle()) {
            // Best effort: a full socket buffer just loses the explanation, not the core's time.
            static const char busy[] = "error: too many clients\n\n";
            socket.non_blocking(true, ignored);
            boost::asio::socket_base::message_flags flags = MSG_NOSIGNAL;
            // The size less one leaves out the terminating zero; the two newlines are the end mark
            // a client reads up to.
            socket.send(boost::asio::buffer(busy, sizeof busy - 1), flags, ignored);
            socket.close(ignored);
        } else {
            auto session = std::make_shared<ControlSession>(*this, std::move(socket));
            // The map does not keep the session alive. Begin starts a read whose handler holds it,
            // and from then on its pending operations do.
            sessions_[session.get()] = session;
            session->Begin();
        }
        Accept();
    });
}

void ControlServer::ArmFeedTick() {
    // Setting the expiry again would cancel the wait under way, so a second stream shares the tick
    // already armed.
    if (feedTickArmed_) return;
    feedTickArmed_ = true;
    feedTick_.expires_after(FeedInterval);
    feedTick_.async_wait([this](const boost::system::error_code& error) {
        feedTickArmed_ = false;
        if (!error) FeedStreams();
    });
}

// Runs once per tick and arms the next one only while a live stream remains; after the last stream
// ends, Stream has to start the tick again.
void ControlServer::FeedStreams() {
    bool streams = false;
    for (auto& entry : sessions_) {
        auto session = entry.second.lock();
        if (!session || !session->streaming_ || session->finished_) continue;
        streams = true;
        // The order of the tests matters: with a write in flight the flag is not cleared, so the
        // wake-up is kept for a later tick. That write's completion also calls WriteNext, which
        // asks the feed by itself.
        if (!session->writeInFlight_ && session->woken_->exchange(false, std::memory_order_acq_rel))
            session->WriteNext();
    }
    if (streams) ArmFeedTick();
}

// Picks the evictable session with the earliest waitingSince_. With none, it returns false and
// Accept turns the new client away.
bool ControlServer::EvictIdle() {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<ControlSession> longest;
    for (auto& entry : sessions_) {
        auto session = entry.second.lock();
        if (session && session->Evictable(now) && (!longest || session->waitingSince_ < longest->waitingSince_))
            longest = session;
    }
    if (!longest) return false;
    // EndWith erases the session from sessions_, so it must come after the loop over that map.
    longest->EndWith("error: closed to make room for another client");
    return true;
}

// The buffer has one byte more than MaxRequest for the newline: a line of 4096 characters and its
// newline fill all 4097 bytes and still pass, while 4097 characters without a newline end the read
// with not_found.
ControlSession::ControlSession(ControlServer& server, Local::socket socket)
    : server_(&server),
      socket_(std::move(socket)),
      waitLimit_(server.io_),
      input_(ControlServer::MaxRequest + 1) {}

// Kept out of the constructor because ReadRequest needs shared_from_this, which works only once a
// shared_ptr owns the session.
void ControlSession::Begin() {
    ReadRequest();
}

// Setting the expiry cancels the previous wait, but a handler already queued still runs without an
// error. It then carries an older generation and does nothing. The text in why is kept as a
// pointer and must outlive the wait, as a string literal does.
void ControlSession::WaitOnClient(std::chrono::milliseconds limit, const char* why) {
    waiting_ = true;
    waitingSince_ = std::chrono::steady_clock::now();
    const unsigned generation = ++waitGeneration_;
    waitLimit_.expires_after(limit);
    auto self = shared_from_this();
    waitLimit_.async_wait([self, generation, why](const boost::system::error_code& error) {
        if (error || self->finished_ || !self->waiting_ || generation != self->waitGeneration_) return;
        self->EndWith(why);
    });
}

// waiting_ is also set while an answer is being written, so a client slow to take its answer can
// lose its slot too. With evictAfter at 1000 ms, a session waiting 999 ms stays and one waiting
// 1000 ms may go.
bool ControlSession::Evictable(std::chrono::steady_clock::time_point now) const {
    return !finished_ && !streaming_ && !answering_ && waiting_ && server_ &&
           now - waitingSince_ >= server_->limits_.evictAfter;
}

void ControlSession::EndWith(const char* why) {
    // A write in flight would interleave with the line; and a client that does not read must not
    // hold the thread, so the line goes only if it fits now.
    if (!writeInFlight_) {
        boost::system::error_code ignored;
        const std::string line = std::string(why) + "\n\n";
        socket_.non_blocking(true, ignored);
        socket_.send(boost::asio::buffer(line), MSG_NOSIGNAL, ignored);
    }
    Finish();
}

// Does nothing for a stream or a deferred answer. The time limit covers the whole line, so sending
// it byte by byte does not extend it.
void ControlSession::ReadRequest() {
    if (finished_ || streaming_ || answering_) return;
    if (server_) WaitOnClient(server_->limits_.idle, "error: no complete request in time, closing");
    auto self = shared_from_this();
    boost::asio::async_read_until(socket_, input_, '\n', [self](const boost::system::error_code& error, size_t bytes) {
        self->OnRead(error, bytes);
    });
}

void ControlSession::OnRead(const boost::system::error_code& error, size_t bytes) {
    if (finished_) return;
    waiting_ = false;
    if (error) {
        // A line that outgrew the buffer is answered before the session ends; anything else
        // (the client went away) just ends it.
        if (error == boost::asio::error::not_found) {
            // The write completes in a later handler, so closing_ is set by the time WriteNext
            // finds nothing left to send and ends the session.
            Send("error: request too long\n\n");
            closing_ = true;
            return;
        }
        Finish();
        return;
    }
    // bytes counts up to and including the newline. What the client sent beyond it stays in input_
    // for the next read, so requests sent together are answered one after another. "status\r\n"
    // gives 8 bytes and becomes "status".
    std::string line(boost::asio::buffers_begin(input_.data()), boost::asio::buffers_begin(input_.data()) + bytes);
    input_.consume(bytes);
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!server_) return;
    std::string answer = server_->answer_(line, *this);
    // The answer was deferred. Nothing is sent or read until the Replier function delivers it.
    if (answering_) return;
    answer += "\n\n";
    Send(std::move(answer));
}

// The function returned holds the session weakly and may outlive it, but it refers to the
// io_context, which must outlive the function. Posting moves the work to the server's thread, and
// thus after OnRead has returned, even if the answer comes at once.
std::function<void(std::string)> ControlSession::Replier() {
    std::weak_ptr<ControlSession> weak = shared_from_this();
    boost::asio::io_context& io = server_->io_;
    return [weak, &io](std::string answer) {
        boost::asio::post(io, [weak, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (!self || self->finished_) return;
            self->answering_ = false;
            self->keepWhileAnswering_.reset();
            self->Send(answer + "\n\n");
        });
    };
}

bool ControlSession::Send(std::string text) {
    if (finished_) return false;
    pending_ += text;
    // With a write in flight the text waits in pending_, and that write's completion sends it.
    if (!writeInFlight_) WriteNext();
    return !finished_;
}

void ControlSession::WriteNext() {
    if (finished_) return;
    // The feed is asked only when nothing is queued, so the answer that opened a stream goes out
    // before the stream's first lines.
    if (pending_.empty() && feed_) pending_ = feed_();
    if (pending_.empty()) {
        if (closing_) {
            Finish();
            return;
        }
        if (!streaming_) ReadRequest();
        return;
    }
    // writing_ must not change until the write completes, because asio does not copy it. Text sent
    // meanwhile gathers in pending_.
    writing_.swap(pending_);
    pending_.clear();
    writeInFlight_ = true;
    // A monitor's client is not waited on: a slow one loses records, not its session.
    if (!streaming_ && server_) WaitOnClient(server_->limits_.stall, "error: answer not read in time, closing");
    auto self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(writing_),
                             [self](const boost::system::error_code& error, size_t) {
                                 self->writeInFlight_ = false;
                                 self->writing_.clear();
                                 self->waiting_ = false;
                                 if (error) {
                                     self->Finish();
                                     return;
                                 }
                                 self->WriteNext();
                             });
}

// Called while the request is being answered. Setting streaming_ stops ReadRequest, so the read
// below is the only one on the socket.
void ControlSession::Stream(std::function<std::string()> feed, std::function<void()> ended) {
    streaming_ = true;
    feed_ = std::move(feed);
    ended_ = std::move(ended);
    WatchForHangUp();
    if (server_) server_->ArmFeedTick();
}

// A streaming client sends nothing more; a read still tells when it goes away.
void ControlSession::WatchForHangUp() {
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(discard_), [self](const boost::system::error_code& error, size_t) {
        if (error || self->finished_) {
            self->Finish();
            return;
        }
        self->WatchForHangUp();
    });
}

// Shares the flag itself, not the session, so the function may still be called after the session
// is gone. Several calls before a tick lead to one feeding.
std::function<void()> ControlSession::Waker() {
    auto woken = woken_;
    return [woken] { woken->store(true, std::memory_order_release); };
}

void ControlSession::Finish() {
    if (finished_) return;
    // Let go once this returns, not in the middle of it.
    auto keep = std::move(keepWhileAnswering_);
    // Set before ended_ runs, so that a call back into Finish returns at once.
    finished_ = true;
    waiting_ = false;
    waitLimit_.cancel();
    boost::system::error_code ignored;
    // Operations still pending now complete with an error, and their handlers let go of the
    // session.
    socket_.close(ignored);
    if (ended_) {
        auto ended = std::move(ended_);
        ended();
    }
    feed_ = nullptr;
    if (server_) server_->sessions_.erase(this);
}
