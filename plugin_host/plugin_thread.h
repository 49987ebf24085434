// A thread whose whole life is one call into a plugin: its worker call or its start-up Read.
// The core has no way to end such a call, so joining waits for as long as the plugin takes,
// and reports at intervals while it waits, so that a plugin that never lets go is named.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/thread_annotations.h"
#include "core/stop_signals.h"

class PluginThread {
public:
    PluginThread() = default;
    // Starts a thread that runs call() once.
    template <typename Call>
    explicit PluginThread(Call call) : state_(std::make_shared<State>()) {
        StopSignalsBlocked blocked;
        thread_ = std::thread([state = state_, call = std::move(call)]() mutable {
            call();
            state->Finish();
        });
    }
    PluginThread(PluginThread&&) noexcept = default;
    PluginThread& operator=(PluginThread&& other) noexcept;
    PluginThread(const PluginThread&) = delete;
    PluginThread& operator=(const PluginThread&) = delete;
    ~PluginThread() { join(); }

    bool joinable() const { return thread_.joinable(); }
    // Waits for the call to return, then joins. While it has not returned, stillRunning is
    // called (on this thread, with no lock held) after every interval, with the time waited.
    void Join(std::chrono::milliseconds interval, const std::function<void(std::chrono::milliseconds)>& stillRunning);
    void join() { Join(std::chrono::hours(24), [](std::chrono::milliseconds) {}); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool done GUARDED_BY(mutex) = false;
        void Finish();
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};
