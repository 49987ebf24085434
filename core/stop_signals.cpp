#include "core/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/owned.h"

namespace {

using Handler = void (*)(int);

sigset_t StopSet() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signalNumber : StopSignalNumbers) sigaddset(&stops, signalNumber);
    return stops;
}

// Where a stop signal goes on in the core: the signal set's own handler while the set exists.
std::atomic<Handler> forwards[NSIG];
std::atomic<pid_t> corePid{0};
// The set's notification pipe, which a forked child must not keep.
std::atomic<int> notifyRead{-1};
std::atomic<int> notifyWrite{-1};

void OnStopSignal(int signalNumber) {
    if (getpid() != corePid.load(std::memory_order_relaxed)) {
        // A child forked past the fork hooks (a raw clone or vfork): the default action, as if the
        // core had never caught the signal. It is blocked while this runs and is taken on return.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signalNumber, &fallback, nullptr);
        raise(signalNumber);
        return;
    }
    const Handler forward = forwards[signalNumber].load(std::memory_order_acquire);
    if (forward) forward(signalNumber);
}

// SA_RESTART: a blocking read of a plugin resumes instead of failing with EINTR.
void InstallOwnHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// Runs in the child of every fork that goes through the C library; only async-signal-safe calls.
void ChildAfterFork() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signalNumber : StopSignalNumbers) sigaction(signalNumber, &defaults, nullptr);
    const sigset_t stops = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    // The child's copies, closed as these go.
    const UniqueFd readEnd(notifyRead.exchange(-1));
    const UniqueFd writeEnd(notifyWrite.exchange(-1));
}

}  // namespace

namespace {
// Scopes alive on this thread: one inside another changes nothing, and costs no system call.
thread_local int blockedScopes = 0;
}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
    if (blockedScopes++ != 0) return;
    const sigset_t stops = StopSet();
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    if (--blockedScopes != 0) return;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void HoldStopSignals() {
    const sigset_t stops = StopSet();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void TakeStopSignals() {
    corePid.store(getpid());
    // Boost keeps the pipe its handler writes to in its process-wide signal state; it stays open
    // until the I/O service goes, which is after the set.
    const auto* state = boost::asio::detail::get_signal_state();
    notifyRead.store(state->read_descriptor_);
    notifyWrite.store(state->write_descriptor_);
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, ChildAfterFork); });

    for (int signalNumber : StopSignalNumbers) {
        struct sigaction installed {};
        sigaction(signalNumber, nullptr, &installed);
        if (installed.sa_handler != OnStopSignal && installed.sa_handler != SIG_DFL && installed.sa_handler != SIG_IGN)
            forwards[signalNumber].store(installed.sa_handler, std::memory_order_release);
        InstallOwnHandler(signalNumber);
    }
    HoldStopSignals();
}

void AcceptStopSignals() {
    const sigset_t stops = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void DropStopSignals(std::unique_ptr<boost::asio::signal_set>& set) {
    {
        // The set restores the default actions as it goes: none may reach this thread meanwhile.
        StopSignalsBlocked blocked;
        for (int signalNumber : StopSignalNumbers) forwards[signalNumber].store(nullptr, std::memory_order_release);
        notifyRead.store(-1);
        notifyWrite.store(-1);
        set.reset();
        for (int signalNumber : StopSignalNumbers) InstallOwnHandler(signalNumber);
    }
    // The I/O thread is gone: the main thread takes and swallows what comes from now on, rather
    // than leaving it pending.
    AcceptStopSignals();
}
