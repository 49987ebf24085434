// The call watch: names a plugin call that has not returned, while it still runs. A thread of its
// own looks at the call records of every thread the core made (core/thread_role.h) four times a
// second; a call seen unchanged for 5 s is logged once at level 50 ("plugin X has been in Write
// for 5 s (event from S, kind K)"), at 60 s once more at level 100, and is listed by the status
// and statistics answers while it lasts.
//
// Not on the I/O thread with the delivery watchdog: the I/O thread itself makes the supervisor's
// IOCTL calls, and the stop sequence closes and unloads the plugins after the monitor has
// stopped and, for the unloads, after the I/O thread has ended. A call meant to last the plugin's
// life (the worker's IOCTL 1, the start-up Read) is never named.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "core/thread_role.h"

// A call running for LongCallNotice or more.
struct LongCall {
    unsigned pluginIndex;
    PluginCall call;
    uint32_t ioctlCode;
    uint64_t key;          // for Read
    bool carriesEvent;     // a delivery by the dispatch loop: the event's source and kind
    uint64_t eventSource;
    uint64_t eventKind;
    int64_t seconds;
};

constexpr int64_t LongCallNoticeSeconds = 5, LongCallAlarmSeconds = 60;

// "plugin X has been in Write for N s (event from S, kind K)".
std::string LongPluginCallName(const LongCall& call, int64_t seconds);

class CallWatch {
public:
    // Starts the watch thread; ended and joined by the destructor.
    CallWatch();
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // The calls running for 5 s and more at the last look; any thread.
    static std::vector<LongCall> Running();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};
