/*
 * Asks each configured core for its metrics over its control socket and merges the answers into
 * one exposition. Scrape has the calling thread and its helpers claim cores from a shared counter,
 * and Ask fills one answer slot per core; once all helpers are joined, changes of state are
 * reported and the text is built in the order of cores_. Only wasUp_ changes between scrapes,
 * under stateMutex_, so scrapes may overlap.
 */
#include "live_view/fleet_scrape.h"

#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <thread>

#include "live_view/control_client.h"
#include "live_view/prometheus_text.h"

// "east=/srv/a" gives name east and dir /srv/a, while "/srv/a=b" has a slash before the equals
// sign and is a directory named "a=b". On false, *core may be partly filled.
bool ParseFleetCore(const std::string& argument, FleetCore* core, std::string* why) {
    const size_t equals = argument.find('=');
    if (equals != std::string::npos && argument.substr(0, equals).find('/') == std::string::npos) {
        core->name = argument.substr(0, equals);
        core->dir = argument.substr(equals + 1);
        if (core->name.empty()) {
            *why = "empty core name in " + argument;
            return false;
        }
    } else {
        // The directory stays as given and only the name comes from the absolute path: "." run in
        // /srv/east is named east.
        core->dir = argument;
        boost::system::error_code error;
        boost::filesystem::path path = boost::filesystem::absolute(argument, boost::filesystem::current_path(error));
        path = path.lexically_normal();
        while (!path.empty() && (path.filename() == "." || path.filename().empty())) path = path.parent_path();
        core->name = path.filename().string();
        if (core->name.empty() || core->name == "/") {
            *why = "no name for " + argument + ": give one as NAME=DIR";
            return false;
        }
    }
    // Catches "east=", whose name is good but whose directory is empty.
    if (core->dir.empty()) {
        *why = "empty directory in " + argument;
        return false;
    }
    return true;
}

// wasUp_ is sized from the member cores_, which is declared and so filled before it; the parameter
// has been moved from by then.
FleetScraper::FleetScraper(std::vector<FleetCore> cores, std::chrono::milliseconds deadline)
    : cores_(std::move(cores)), deadline_(deadline), wasUp_(cores_.size(), -1) {}

FleetScraper::Answer FleetScraper::Ask(const FleetCore& core) const {
    Answer answer;
    const auto began = std::chrono::steady_clock::now();
    ControlConnection connection;
    // One deadline, counted from before the connect, covers connecting and answering together.
    connection.SetDeadline(began + deadline_);
    connection.SetAnswerLimit(MaxAnswerBytes);
    if (!connection.Connect(core.dir, "", &answer.why)) {
    } else if (!connection.Request("metrics", &answer.text)) {
        answer.why = connection.TimedOut() ? "no answer in time" : "the core closed the connection";
        answer.text.clear();
    } else if (answer.text.compare(0, 7, "error: ") == 0) {
        // For "error: busy\n" the newline is at 11, so 4 characters are kept. Without a newline
        // the count is huge and substr stops at the end of the text.
        answer.why = "the core refused: " + answer.text.substr(7, answer.text.find('\n') - 7);
        answer.text.clear();
    } else {
        answer.up = true;
    }
    answer.took = std::chrono::steady_clock::now() - began;
    return answer;
}

std::string FleetScraper::Scrape() {
    std::vector<Answer> answers(cores_.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // fetch_add gives each index to one thread, so the answer slots need no lock.
        for (size_t i; (i = next.fetch_add(1)) < cores_.size();) answers[i] = Ask(cores_[i]);
    };
    std::vector<std::thread> helpers;
    const size_t parallel = std::min(cores_.size(), MaxParallel);
    // Counting starts at 1 because the calling thread works too; a single core needs no helper.
    for (size_t i = 1; i < parallel; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the cores just wait for each other
        }
    }
    work();
    // The helpers hold references to answers and next, so they must end before either is read or
    // goes away.
    for (std::thread& helper : helpers) helper.join();

    if (report_) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (size_t i = 0; i < cores_.size(); ++i) {
            const signed char up = answers[i].up ? 1 : 0;
            // The first scrape compares with -1: a core that is up is noted silently, one that is
            // down is reported. The lock is held during report_, so the callback must not start a
            // scrape.
            if (up == wasUp_[i]) continue;
            if (!up)
                report_("core " + cores_[i].name + " (" + cores_[i].dir + ") does not answer: " + answers[i].why);
            else if (wasUp_[i] == 0)
                report_("core " + cores_[i].name + " (" + cores_[i].dir + ") answers again");
            wasUp_[i] = up;
        }
    }

    PrometheusText out;
    out.Family("dvrcore_up", "gauge",
               "1 when the core answered the exporter in full within the deadline, else 0 (not running, not "
               "answering in time, or refusing).");
    for (size_t i = 0; i < cores_.size(); ++i)
        out.Sample("dvrcore_up", PrometheusText::Labels({{"core", cores_[i].name}}), answers[i].up ? 1 : 0);
    out.Family("dvrcore_scrape_duration_seconds", "gauge", "How long the exporter waited for the core's answer.");
    for (size_t i = 0; i < cores_.size(); ++i)
        out.SampleSeconds("dvrcore_scrape_duration_seconds", PrometheusText::Labels({{"core", cores_[i].name}}),
                          static_cast<uint64_t>(answers[i].took.count()));
    std::vector<LabelledExposition> expositions;
    for (size_t i = 0; i < cores_.size(); ++i)
        if (answers[i].up) expositions.push_back({cores_[i].name, std::move(answers[i].text)});
    return out.Take() + MergeExpositions(expositions, "core");
}
