// dvrcore-exporter's work apart from HTTP: asks several cores for their metrics at once through
// their control sockets and makes one exposition of the answers, each core's samples labelled
// core="NAME", with dvrcore_up telling which cores answered in time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_annotations.h"

struct FleetCore {
    std::string name;  // the core label's value
    std::string dir;   // the core's working directory, where its control socket is
};

// Splits a --dir argument: "NAME=DIR" when the part before the first '=' holds no slash, else
// DIR alone, named by the last part of its absolute path. False with the reason in *why.
bool ParseFleetCore(const std::string& argument, FleetCore* core, std::string* why);

class FleetScraper {
public:
    // Requests to one core at once at most; more cores share them.
    static constexpr size_t MaxParallel = 64;
    // A core's answer longer than this is taken for no answer.
    static constexpr size_t MaxAnswerBytes = 64u << 20;

    FleetScraper(std::vector<FleetCore> cores, std::chrono::milliseconds deadline);

    // One scrape of every core; any thread, several at once. A core that cannot be reached, does
    // not answer in full within the deadline, or refuses is dvrcore_up 0 and has no other samples.
    std::string Scrape();

    // Called with one line when a core stops answering and when it answers again.
    void SetReport(std::function<void(const std::string&)> report) { report_ = std::move(report); }

private:
    struct Answer {
        bool up = false;
        std::string text;
        std::string why;
        std::chrono::nanoseconds took{0};
    };
    Answer Ask(const FleetCore& core) const;

    const std::vector<FleetCore> cores_;
    const std::chrono::milliseconds deadline_;
    std::function<void(const std::string&)> report_;
    std::mutex stateMutex_;
    std::vector<signed char> wasUp_ GUARDED_BY(stateMutex_);  // -1 before the first scrape
};
