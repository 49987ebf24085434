#include "live_view/live_view.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <system_error>

#include "core/dvrcore.h"
#include "core/thread_role.h"
#include "logging/log.h"

LiveView::LiveView(dvrcore& core)
    : core_(core),
      view_(ViewOf(core)),
      answers_(*view_, core.Tap(), this),
      keepRunning_(boost::asio::make_work_guard(io_)) {}

LiveView::~LiveView() {
    Stop();
    server_.reset();
}

bool LiveView::Open() {
    server_ = std::make_unique<ControlServer>(
        io_,
        [this](const std::string& request, ControlSession& session) {
            return answers_.Answer(request, session);
        },
        [](const std::string& text) { CoreLog(LogWarning, "%s", text.c_str()); });
    std::string why;
    if (!server_->Open(ControlSocketName, &why)) {
        CoreLog(LogWarning, "control socket %s not made: %s", ControlSocketName, why.c_str());
        server_.reset();
        return false;
    }
    // Once Open returns, the thread has let go of its capabilities (a test can rely on that).
    std::promise<void> dropped;
    std::future<void> droppedSeen = dropped.get_future();
    try {
        thread_ = std::thread([this, &dropped] { Run(dropped); });
    } catch (const std::system_error& failure) {
        CoreLog(LogWarning, "control socket %s not served: %s", ControlSocketName, failure.what());
        server_.reset();
        return false;
    }
    droppedSeen.wait();
    return true;
}

void LiveView::Run(std::promise<void>& dropped) {
    ThreadRoleScope role(ThreadRole::LiveView);
    pthread_setname_np(pthread_self(), "dvrcore-live");
    // Whoever started this thread and whatever it held: it parses what clients send, and needs
    // no capability for that.
    core_.SetCapabilities(0);
    dropped.set_value();
    // What operators watch is best effort: where processors are short, the supervisor and the
    // event road go first. A thread may always lower its own priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), LiveViewNice);
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& failure) {
            CoreLog(LogWarning, "live view task failed: %s; going on", failure.what());
        } catch (...) {
            CoreLog(LogWarning, "live view task failed; going on");
        }
    }
}

void LiveView::Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
        if (server_) server_->Close();
        levelTimer_.cancel();
        keepRunning_.reset();
        io_.stop();
    });
    thread_.join();
}

void LiveView::ChangeLogLevel(uint64_t id, int level, std::function<void()> reply) {
    bool found = false;
    for (LevelChange& change : levelChanges_) {
        if (change.id != id) continue;
        change.level = level;
        found = true;
    }
    if (!found) levelChanges_.push_back({id, level});
    levelReplies_.push_back(std::move(reply));
    ScheduleHandOver();
}

void LiveView::ScheduleHandOver() {
    if (levelsInFlight_ || levelTimerArmed_ || levelChanges_.empty()) return;
    const auto due = lastHandOver_ + LevelHandOverSpacing;
    if (std::chrono::steady_clock::now() >= due) {
        HandOverLevels();
        return;
    }
    levelTimerArmed_ = true;
    levelTimer_.expires_at(due);
    levelTimer_.async_wait([this](const boost::system::error_code& error) {
        levelTimerArmed_ = false;
        if (!error) HandOverLevels();
    });
}

// The plugins hear of the change as of any update; the core applies it on the I/O thread, where
// configuration updates are applied and saved, before the askers are answered, so an answer
// comes after the change, and the copy the dispatch loop hands back later finds nothing to change.
void LiveView::HandOverLevels() {
    std::string update = "<Corv Delta=\"1\"><Modules><Module>";
    for (const LevelChange& change : levelChanges_)
        update += "<Plugin ID=\"" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(change.id))) +
                  "\" LogLevel=\"" + std::to_string(change.level) + "\"/>";
    update += "</Module></Modules></Corv>";
    levelChanges_.clear();
    auto replies = std::make_shared<std::vector<std::function<void()>>>(std::move(levelReplies_));
    levelReplies_.clear();
    levelsInFlight_ = true;

    core_.PostConfigurationUpdate(update, [this, replies] {
        boost::asio::post(io_, [this, replies] {
            levelsInFlight_ = false;
            lastHandOver_ = std::chrono::steady_clock::now();
            for (auto& reply : *replies) reply();
            ScheduleHandOver();
        });
    });
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.sourceId = CoreId;
    event.kind = KindConfigUpdate;
    event.data = const_cast<char*>(update.c_str());
    event.length = static_cast<int32_t>(update.size() + 1);
    _EventParmsOut out{sizeof out, 1, 0};
    core_.PluginEvent(&event, &out);
}
