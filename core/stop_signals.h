// The signals that stop the core, and the rule that only the main thread takes them: every thread
// the core starts begins with them blocked. A stop signal that landed on another thread would
// break a plugin's blocking call with EINTR, and under the thread sanitizer one that lands on a
// thread still starting up is dropped.
//
// Their life in the process: held (blocked) on the main thread from the first moment of main, so
// none can end the process by its default action before the core can take it; taken once the
// signal set has them, and then one that came early is acted on; swallowed from the moment the set
// goes until the process ends, so that no stop signal ever ends the core by the signal.
#pragma once

#include <signal.h>

#include <array>
#include <boost/asio/signal_set.hpp>
#include <memory>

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

// First thing in main: blocks the stop signals on the calling thread until TakeStopSignals.
void HoldStopSignals();

// Once the signal set has added every stop signal: they interrupt no system call that can be
// resumed, and a child forked without exec starts with their default dispositions, unblocked, and
// without the set's notification descriptors. Then unblocks them on the calling thread, whatever
// the parent process had blocked, so that one held since the start is delivered to the set now.
void TakeStopSignals();

// Destroys set; stop signals that come later, until the process ends, are swallowed.
void DropStopSignals(std::unique_ptr<boost::asio::signal_set>& set);
