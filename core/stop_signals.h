// The signals that stop the core, and the rule that only the main thread takes them: every thread
// the core starts begins with them blocked. A stop signal that landed on another thread would
// break a plugin's blocking call with EINTR, and under the thread sanitizer one that lands on a
// thread still starting up is dropped.
#pragma once

#include <signal.h>

#include <array>

constexpr std::array<int, 3> StopSignalNumbers = {SIGINT, SIGTERM, SIGQUIT};

// Blocks the stop signals on the calling thread while it lives, so that threads started meanwhile
// inherit the block; then restores the previous mask.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};
