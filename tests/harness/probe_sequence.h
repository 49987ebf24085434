// Reading "sequence.log", where every probe copy appends "<stem> <what>" (see tests/plugins/probe.cpp).
#pragma once

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "harness/daemon.h"

// Stems that logged `what`, in the order they did.
inline std::vector<std::string> ProbeSequence(const Daemon& daemon, const std::string& what) {
    std::istringstream lines(daemon.ReadFile("sequence.log"));
    std::vector<std::string> stems;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) == what) stems.push_back(line.substr(0, space));
    }
    return stems;
}

// All lines of the sequence, "<stem> <what>".
inline std::vector<std::string> ProbeSequenceLines(const Daemon& daemon) {
    std::istringstream lines(daemon.ReadFile("sequence.log"));
    std::vector<std::string> all;
    std::string line;
    while (std::getline(lines, line)) all.push_back(line);
    return all;
}

// Polls <name>.log until it contains needle; false after timeout.
inline bool WaitForProbeLog(const Daemon& daemon, const std::string& name, const std::string& needle,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (daemon.ProbeLog(name).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
