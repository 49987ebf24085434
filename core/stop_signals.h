// The signals that stop the core, and the rule that only the I/O thread takes them: the main thread
// keeps them blocked, so every thread started from it or from a plugin's call on it, the plugins'
// own threads included, begins with them blocked. A stop signal that landed on a plugin's thread
// would break its blocking call with EINTR, and under the thread sanitizer its handler waits until
// that thread next enters the C library, which a thread spinning in plugin code may never do.
//
// Their life in the process: held (blocked) on the main thread from the first moment of main, so
// none can end the process by its default action before the core can take it; taken by the I/O
// thread once it runs, and then one that came early is acted on; swallowed from the moment the set
// goes until the process ends, so that no stop signal ever ends the core by the signal.
#pragma once

#include <signal.h>

#include <array>
#include <boost/asio/signal_set.hpp>
#include <memory>

constexpr std::array<int, 3> StopSignalNumbers = {SIGINT, SIGTERM, SIGQUIT};

// Blocks the stop signals on the calling thread while it lives, so that threads started meanwhile
// inherit the block; then restores the previous mask. Nested scopes on one thread act as the
// outermost alone.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// First thing in main: blocks the stop signals on the calling thread for good.
void HoldStopSignals();

// Once the signal set has added every stop signal: they interrupt no system call that can be
// resumed, and a child forked without exec starts with their default dispositions, unblocked, and
// without the set's notification descriptors. Blocks them on the calling thread (the main thread),
// in case main did not hold them.
void TakeStopSignals();

// First thing on the I/O thread: unblocks the stop signals there, whatever the parent process had
// blocked, so that one held since the start is delivered to the set now.
void AcceptStopSignals();

// Destroys set; stop signals that come later, until the process ends, are swallowed on the
// calling thread.
void DropStopSignals(std::unique_ptr<boost::asio::signal_set>& set);
