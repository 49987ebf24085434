#include "plugin_host/plugin_thread.h"

void PluginThread::State::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
}

PluginThread& PluginThread::operator=(PluginThread&& other) noexcept {
    if (this != &other) {
        join();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void PluginThread::Join(std::chrono::milliseconds interval,
                        const std::function<void(std::chrono::milliseconds)>& stillRunning) {
    if (!thread_.joinable()) return;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (state_->finished.wait_for(lock, interval, [this]() REQUIRES(state_->mutex) { return state_->done; }))
                break;
        }
        stillRunning(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
    thread_.join();
    state_.reset();
}
