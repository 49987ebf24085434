#include "health/call_watch.h"

#include <chrono>

#include "core/fault_report.h"
#include "logging/log.h"
#include "live_view/statistics.h"

namespace {

constexpr std::chrono::milliseconds LookPeriod(250);
constexpr int64_t NanosPerSecond = 1000000000;

// The calls running long at the last look; written by the watch thread.
std::mutex runningMutex;
std::vector<LongCall> runningCalls GUARDED_BY(runningMutex);

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string SourceName(uint64_t source) {
    if (source == CoreId) return "the core";
    return RecordedPluginName(DVR_PLUGIN_INDEX(source));
}

}  // namespace

std::string LongPluginCallName(const LongCall& call, int64_t seconds) {
    std::string text = "plugin " + RecordedPluginName(call.pluginIndex) + " has been in " + PluginCallName(call.call);
    if (call.call == PluginCall::Ioctl) text += " " + std::to_string(call.ioctlCode);
    text += " for " + std::to_string(seconds) + " s";
    if (call.carriesEvent)
        text += " (event from " + SourceName(call.eventSource) + ", kind " + Hex(call.eventKind) + ")";
    else if (call.call == PluginCall::Read)
        text += " (key " + Hex(call.key) + ")";
    return text;
}

CallWatch::CallWatch() : thread_([this] { Run(); }) {}

CallWatch::~CallWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(runningMutex);
    runningCalls.clear();
}

std::vector<LongCall> CallWatch::Running() {
    std::lock_guard<std::mutex> lock(runningMutex);
    return runningCalls;
}

void CallWatch::Run() {
    ThreadRoleScope role(ThreadRole::CallWatch);
    struct Seen {
        uint32_t generation = 0;
        uint64_t word = 0;
        int64_t since = 0;
        int reported = 0;  // 1: at 5 s, 2: at 60 s
    };
    std::vector<Seen> seen(MaxThreadRecords);
    std::vector<LongCall> running;
    std::vector<std::pair<int32_t, std::string>> messages;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, LookPeriod, [this]() REQUIRES(mutex_) { return stop_; })) {
        lock.unlock();
        const int64_t now = MonotonicNanos();
        running.clear();
        messages.clear();
        for (size_t i = 0; i < MaxThreadRecords; ++i) {
            const ThreadRecord& record = threadRecords[i];
            const uint32_t generation = record.generation.load(std::memory_order_acquire);
            const uint64_t word = generation % 2 ? record.call.load(std::memory_order_acquire) : 0;
            Seen& mine = seen[i];
            if (word == 0 || (word & call_word_bits::LifeLong)) {
                mine = Seen();
                continue;
            }
            if (mine.generation != generation || mine.word != word) {
                mine = Seen{generation, word, now, 0};
                continue;
            }
            const int64_t seconds = (now - mine.since) / NanosPerSecond;
            if (seconds < LongCallNoticeSeconds) continue;
            LongCall call{};
            call.pluginIndex = CallIndexOf(word);
            call.call = CallOf(word);
            call.ioctlCode = CallCodeOf(word);
            call.key = record.key.load(std::memory_order_relaxed);
            call.carriesEvent = static_cast<ThreadRole>(record.role.load(std::memory_order_relaxed)) ==
                                    ThreadRole::DispatchLoop &&
                                (call.call == PluginCall::Write || call.call == PluginCall::Ioctl);
            call.eventSource = record.eventSource.load(std::memory_order_relaxed);
            call.eventKind = record.eventKind.load(std::memory_order_relaxed);
            call.seconds = seconds;
            running.push_back(call);
            if (mine.reported < 1) {
                mine.reported = 1;
                messages.emplace_back(LogWarning, LongPluginCallName(call, LongCallNoticeSeconds));
            }
            if (mine.reported < 2 && seconds >= LongCallAlarmSeconds) {
                mine.reported = 2;
                messages.emplace_back(LogCritical, LongPluginCallName(call, LongCallAlarmSeconds));
            }
        }
        {
            std::lock_guard<std::mutex> published(runningMutex);
            runningCalls = running;
        }
        for (const auto& [level, text] : messages) CoreLog(level, "%s", text.c_str());
        lock.lock();
    }
}
