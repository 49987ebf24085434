// The live view: the control socket, its sessions, the answers and the monitors' feeds, on a
// thread of its own, so that nothing a client does (connecting, asking, watching, holding a slot)
// takes time from the I/O thread that serves the supervisor. Its answers read the core only
// through a CoreView (what any thread may read: copies under the core's locks, atomics, the
// figures the I/O thread publishes), and it hands a log-level change to the I/O thread as a
// configuration update.
//
// Threads: Open and Stop on the main thread; everything else on the live view's thread, which
// holds no capability (it parses what clients send) and is named "dvrcore-live".
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_view/answers.h"
#include "live_view/control_server.h"
#include "live_view/core_view.h"

class dvrcore;

class LiveView {
public:
    // Log-level changes reach the I/O thread (and so a save of core.xml) at most this often;
    // changes asked for in between are applied together.
    static constexpr std::chrono::milliseconds LevelHandOverSpacing{250};
    // The thread's nice value.
    static constexpr int LiveViewNice = 10;

    explicit LiveView(dvrcore& core);
    // Stops first.
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Binds the socket and starts the thread; false (and one message) if it cannot be made.
    bool Open();
    // Ends every session, joins the thread and removes the socket file. Main thread, before the
    // plugins are unloaded; idempotent.
    void Stop();

    // Live view's thread: level is to be the log level of id; reply(answer) once it is.
    void ChangeLogLevel(uint64_t id, int level, std::function<void()> reply);

    boost::asio::io_context& Io() { return io_; }
    // Live view's thread: sessions connected now.
    size_t Sessions() const { return server_ ? server_->Sessions() : 0; }

private:
    void HandOverLevels();
    void ScheduleHandOver();
    void Run(std::promise<void>& dropped);

    dvrcore& core_;
    // Before the server: a session's feed may use the answers until the session ends.
    std::unique_ptr<CoreView> view_;
    Answers answers_;
    boost::asio::io_context io_;
    std::unique_ptr<ControlServer> server_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
    std::thread thread_;

    // Live view's thread only: changes waiting for the next hand-over, in the order asked (one
    // entry per ID, the latest level), and whom to answer once they are applied.
    struct LevelChange {
        uint64_t id;
        int level;
    };
    std::vector<LevelChange> levelChanges_;
    std::vector<std::function<void()>> levelReplies_;
    bool levelsInFlight_ = false;
    bool levelTimerArmed_ = false;
    std::chrono::steady_clock::time_point lastHandOver_{};
    boost::asio::steady_timer levelTimer_{io_};
};
