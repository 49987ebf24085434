#include "core/stop_signals.h"

#include <pthread.h>

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signalNumber : StopSignalNumbers) sigaddset(&stops, signalNumber);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
