// The metrics answer and dvrcore-exporter: the Prometheus text format whatever the plugins are
// called, what Prometheus's own promtool makes of it, and the exporter's answers to scrapers and
// to cores that misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/daemon.h"
#include "harness/exporter.h"
#include "harness/run_program.h"
#include "live_view/prometheus_text.h"
#include "live_view/statistics.h"

namespace {

using namespace std::chrono_literals;

std::string Ctl() {
    return std::string(DVR_BINARY_DIR) + "/dvrcore-ctl";
}

std::string Version() {
    std::ifstream file(std::string(DVR_SOURCE_DIR) + "/VERSION");
    std::string line;
    std::getline(file, line);
    return line;
}

// promtool's verdict on text, or a skip when Prometheus's package is not installed.
struct PromtoolVerdict {
    int status = -1;
    std::string said;
};
PromtoolVerdict CheckWithPromtool(const std::string& text, const std::string& scratchDir) {
    const std::string file = scratchDir + "/exposition.txt";
    std::ofstream(file, std::ios::binary) << text;
    const ProgramResult result =
        RunProgram({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", FindOnPath("promtool"), file}, 60s);
    return {result.status, result.out + result.err};
}
#define REQUIRE_PROMTOOL()                                                                                    \
    if (FindOnPath("promtool").empty())                                                                       \
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it for " \
                    "the tests)"

// Sample lines of a family's name (the name then '{' or ' ').
std::vector<std::string> SamplesOf(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            (line[name.size()] == '{' || line[name.size()] == ' '))
            lines.push_back(line);
    return lines;
}

// Polls done until it holds, for 30 s at most.
template <typename Done>
bool WaitUntilTrue(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The value of the one sample whose line begins with prefix (name and labels), or -1.
double ValueOf(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() && line[prefix.size()] == ' ')
            return std::atof(line.c_str() + prefix.size() + 1);
    return -1;
}

TEST(PrometheusText, LabelValuesAreEscapedAndBytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"a\nb", "\"a\\nb\""},
        {"tab\there", "\"tab\there\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\""},
        {"a\xFF"
         "b",
         "\"a" + R + "b\""},
        {"\xC0\x80", "\"" + R + R + "\""},                  // overlong NUL
        {"\xED\xA0\x80", "\"" + R + R + R + "\""},          // a surrogate
        {"\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},  // past U+10FFFF
        {"\xE2\x82", "\"" + R + "\""},                      // cut short at the end
        {"\xE2\x82x", "\"" + R + "x\""},                    // cut short by an ASCII byte
        {"\xE2\x82\"", "\"" + R + "\\\"\""},                // ... by a quote, still escaped
        {"\x80\x80", "\"" + R + R + "\""},                  // continuation bytes alone
    };
    for (const auto& c : cases) {
        std::string out;
        AppendLabelValue(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string help;
    AppendHelpText(help, "back\\slash \"quoted\"\nnext");
    EXPECT_EQ(help, "back\\\\slash \"quoted\"\\nnext");
    std::string seconds;
    AppendSeconds(seconds, 12000345678);
    EXPECT_EQ(seconds, "12.000345678");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeAndEndInInfWithSumAndCount) {
    PrometheusText out;
    out.Family("x_seconds", "histogram", "help");
    const uint64_t counts[] = {1, 0, 2, 3};
    out.Histogram("x_seconds", "a=\"1\"", {"0.1", "0.2", "0.4"}, counts, 1500000000, {"call", "write"});
    EXPECT_EQ(out.Text(),
              "# HELP x_seconds help\n# TYPE x_seconds histogram\n"
              "x_seconds_bucket{a=\"1\",call=\"write\",le=\"0.1\"} 1\n"
              "x_seconds_bucket{a=\"1\",call=\"write\",le=\"0.2\"} 1\n"
              "x_seconds_bucket{a=\"1\",call=\"write\",le=\"0.4\"} 3\n"
              "x_seconds_bucket{a=\"1\",call=\"write\",le=\"+Inf\"} 6\n"
              "x_seconds_sum{a=\"1\",call=\"write\"} 1.500000000\n"
              "x_seconds_count{a=\"1\",call=\"write\"} 6\n");
}

TEST(PrometheusText, MergeGroupsEachFamilyOnceLabelsEveryCoreAndLeavesOutWhatDoesNotParse) {
    const std::string one =
        "# HELP a_total A.\n# TYPE a_total counter\na_total{p=\"x\"} 1\n"
        "# HELP h_seconds H.\n# TYPE h_seconds histogram\nh_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_sum 1.5\n"
        "h_seconds_count 2\n";
    const std::string two =
        "# HELP a_total A.\n# TYPE a_total counter\na_total{p=\"y\"} 5\n"
        "a_total{p=\"unterminated} 1\n"          // a label value without its end
        "a_total{core=\"spoofed\"} 1\n"          // the label the merge adds
        "a_total{p=\"z\"} many\n"                // not a number
        "other_total 3\n"                        // not of the family it follows
        "a_total{1p=\"z\"} 1\n"                  // a label name that is not one
        "# TYPE h_seconds gauge\nh_seconds 9\n"  // a type the first core did not give it
        "# TYPE b gauge\nb 7 1700000000000\n"    // with a timestamp
        "just words\n";
    const std::string merged = MergeExpositions({{"one", one}, {"t\"wo", two}}, "core");
    EXPECT_EQ(merged,
              "# HELP a_total A.\n# TYPE a_total counter\n"
              "a_total{core=\"one\",p=\"x\"} 1\n"
              "a_total{core=\"t\\\"wo\",p=\"y\"} 5\n"
              "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
              "h_seconds_bucket{core=\"one\",le=\"+Inf\"} 2\nh_seconds_sum{core=\"one\"} 1.5\n"
              "h_seconds_count{core=\"one\"} 2\n"
              "# HELP b Given without help text.\n# TYPE b gauge\nb{core=\"t\\\"wo\"} 7 1700000000000\n");
}

// The Prometheus configuration and the alert rules the README gives, as promtool reads them, and
// each alert firing on series made for it and not on the others.
TEST(Metrics, TheReadmesScrapeConfigurationAndAlertsPassPromtoolAndFireWhereTheyShould) {
    REQUIRE_PROMTOOL();
    std::ifstream readme(std::string(DVR_SOURCE_DIR) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    const size_t section = text.find("\n## Watching a fleet\n");
    ASSERT_NE(section, std::string::npos);
    std::vector<std::string> blocks;
    const size_t sectionEnd = text.find("\n## ", section + 1);
    for (size_t at = section; (at = text.find("```yaml\n", at)) < sectionEnd;) {
        const size_t end = text.find("```\n", at + 8);
        blocks.push_back(text.substr(at + 8, end - at - 8));
        at = end;
    }
    ASSERT_EQ(blocks.size(), 2u);
    const Daemon scratch;
    const std::string dir = scratch.Root();
    std::ofstream(dir + "/prometheus.yml") << blocks[0];
    std::ofstream(dir + "/dvrcore-alerts.yml") << blocks[1];
    const ProgramResult config = RunProgram({FindOnPath("promtool"), "check", "config", dir + "/prometheus.yml"}, 60s);
    EXPECT_EQ(config.status, 0) << config.out << config.err;

    // Core a stops answering; core b's supervisor queue fills, and one of its plugins takes about
    // 200 ms a call while another takes microseconds.
    const std::string bucket =
        "dvrcore_plugin_call_duration_seconds_bucket{instance=\"r1\",job=\"dvrcore\",core=\"b\",";
    std::ofstream(dir + "/test.yml")
        << "rule_files: [dvrcore-alerts.yml]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n"
           "      - {series: 'dvrcore_up{instance=\"r1\",job=\"dvrcore\",core=\"a\"}', values: '1 1 0 0 0 0 0'}\n"
           "      - {series: 'dvrcore_up{instance=\"r1\",job=\"dvrcore\",core=\"b\"}', values: '1x20'}\n"
           "      - {series: 'dvrcore_events_dispatched_total{instance=\"r1\",job=\"dvrcore\",core=\"b\"}', "
           "values: '0+10x20'}\n"
           "      - {series: 'dvrcore_supervisor_queue_packets{instance=\"r1\",job=\"dvrcore\",core=\"b\"}', "
           "values: '0 100 20000 30000 32768 32768 32768'}\n"
           "      - {series: 'dvrcore_previous_run_crashed{instance=\"r1\",job=\"dvrcore\",core=\"b\"}', "
           "values: '0x20'}\n"
           "      - {series: 'dvrcore_previous_run_crashed{instance=\"r2\",job=\"dvrcore\",core=\"c\",signal=\"SIGSEGV\","
           "plugin=\"cam.so\",call=\"Write\"}', values: '1x20'}\n"
        << "      - {series: '" << bucket << "plugin=\"slow\",call=\"write\",le=\"0.131072\"}', values: '0x20'}\n"
        << "      - {series: '" << bucket << "plugin=\"slow\",call=\"write\",le=\"0.262144\"}', values: '0+100x20'}\n"
        << "      - {series: '" << bucket << "plugin=\"slow\",call=\"write\",le=\"+Inf\"}', values: '0+100x20'}\n"
        << "      - {series: '" << bucket << "plugin=\"fast\",call=\"write\",le=\"0.000064\"}', values: '0+1000x20'}\n"
        << "      - {series: '" << bucket << "plugin=\"fast\",call=\"write\",le=\"+Inf\"}', values: '0+1000x20'}\n"
        << "    alert_rule_test:\n"
           "      - eval_time: 5m\n        alertname: DvrcoreDownOrRestarted\n        exp_alerts:\n"
           "          - exp_labels: {severity: critical, instance: r1, job: dvrcore, core: a}\n"
           "            exp_annotations: {summary: 'r1 (a): the core does not answer or has restarted'}\n"
           "      - eval_time: 2m\n        alertname: DvrcoreCrashed\n        exp_alerts:\n"
           "          - exp_labels: {severity: critical, instance: r2, job: dvrcore, core: c, signal: SIGSEGV, plugin: "
           "cam.so, call: Write}\n"
           "            exp_annotations: {summary: 'r2 (c): the previous run died of SIGSEGV in cam.so during Write'}\n"
           "      - eval_time: 6m\n        alertname: DvrcoreSupervisorQueueFilling\n        exp_alerts:\n"
           "          - exp_labels: {severity: warning, instance: r1, job: dvrcore, core: b}\n"
           "            exp_annotations: {summary: 'r1 (b): the supervisor does not keep up with what plugins send "
           "it'}\n"
           "      - eval_time: 16m\n        alertname: DvrcorePluginSlow\n        exp_alerts:\n"
           "          - exp_labels: {severity: warning, instance: r1, job: dvrcore, core: b, plugin: slow, call: "
           "write}\n"
           "            exp_annotations: {summary: 'slow on r1 (b): 99% of write calls within 260.8ms'}\n";
    const ProgramResult rules = RunProgram({FindOnPath("promtool"), "test", "rules", dir + "/test.yml"}, 60s);
    EXPECT_EQ(rules.status, 0) << rules.out << rules.err;
}

// A core with the example plugins, once the heartbeat has reached the console twice.
class ExampleCore {
public:
    ExampleCore() {
        boost::filesystem::create_directories(daemon.PluginDir());
        for (const char* example : {"heartbeat.so", "console.so", "ipc_echo.so"})
            boost::filesystem::copy_file(std::string(DVR_EXAMPLE_PLUGIN_DIR) + "/" + example,
                                         daemon.PluginDir() + "/" + example);
        daemon.Start();
        started = daemon.WaitStarted() && daemon.WaitForOutput("heartbeat 2", 30s);
    }
    Daemon daemon;
    bool started = false;
};

TEST(Metrics, ExamplePluginsCoreAnswersTextPromtoolAcceptsWithTheFiguresOfStats) {
    ExampleCore core;
    ASSERT_TRUE(core.started) << core.daemon.Output();
    const ProgramResult before = RunProgram({Ctl(), "--dir", core.daemon.WorkDir(), "--json", "stats"});
    const ProgramResult metrics = RunProgram({Ctl(), "--dir", core.daemon.WorkDir(), "metrics"});
    const ProgramResult after = RunProgram({Ctl(), "--dir", core.daemon.WorkDir(), "--json", "stats"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    ASSERT_EQ(before.status, 0) << before.err;
    const auto events = [](const std::string& json) {
        const size_t at = json.find("\"events\":");
        return at == std::string::npos ? -1.0 : std::atof(json.c_str() + at + 9);
    };
    const double dispatched = ValueOf(metrics.out, "dvrcore_events_dispatched_total");
    EXPECT_GE(dispatched, events(before.out)) << metrics.out;
    EXPECT_LE(dispatched, events(after.out)) << metrics.out;
    EXPECT_EQ(ValueOf(metrics.out, "dvrcore_build_info{version=\"" + Version() + "\"}"), 1) << metrics.out;
    EXPECT_NE(metrics.out.find("\ndvrcore_previous_run_crashed 0\n"), std::string::npos) << metrics.out;
    const std::string heartbeat = "{plugin=\"heartbeat\",id=\"0x00100000\",file=\"heartbeat.so\"}";
    EXPECT_GE(ValueOf(metrics.out, "dvrcore_plugin_events_raised_total" + heartbeat), 2) << metrics.out;
    const std::string consoleWrites = "{plugin=\"console\",id=\"0x00110000\",file=\"console.so\",call=\"write\"";
    const double writes = ValueOf(metrics.out, "dvrcore_plugin_deliveries_total" + consoleWrites + "}");
    EXPECT_GE(writes, 2) << metrics.out;
    // The first Write is always timed, and counts for 16.
    EXPECT_GE(ValueOf(metrics.out, "dvrcore_plugin_call_duration_seconds_count" + consoleWrites + "}"), 16)
        << metrics.out;
    EXPECT_EQ(SamplesOf(metrics.out, "dvrcore_plugin_call_duration_seconds_bucket").size(), 3u * 2 * DeliveryBuckets);
    EXPECT_EQ(SamplesOf(metrics.out, "dvrcore_log_messages_total").size(), 4u);
    EXPECT_EQ(ValueOf(metrics.out, "dvrcore_throttling"), 0);
    EXPECT_EQ(ValueOf(metrics.out, "dvrcore_control_clients"), 1);
    EXPECT_EQ(metrics.out.find("\n\n"), std::string::npos);
    EXPECT_EQ(RunProgram({Ctl(), "--dir", core.daemon.WorkDir(), "--json", "metrics"}).status, 2);

    REQUIRE_PROMTOOL();
    const PromtoolVerdict verdict = CheckWithPromtool(metrics.out, core.daemon.Root());
    EXPECT_EQ(verdict.status, 0) << verdict.said;
    EXPECT_EQ(verdict.said, "");
}

// File names no plugin should have, each made unique by a number.
std::string HostileName(int n) {
    static const char* const shapes[] = {
        "q\"uote",   "back\\slash", "new\nline",   "bad\xFF\xFEutf8", "\"\\\n\"", "sur\xED\xA0\x80rogate",
        "brace{}=,", "sp ace",      "caf\xC3\xA9",
    };
    return std::string(shapes[n % (sizeof shapes / sizeof *shapes)]) + "-" + std::to_string(n);
}

TEST(Metrics, TwoHundredPluginsWithHostileNamesGiveTextPromtoolAcceptsThroughCtlAndTheExporter) {
    Daemon daemon;
    constexpr int Plugins = 200;
    for (int n = 0; n < Plugins; ++n) {
        char conf[64];
        std::snprintf(conf, sizeof conf, "id=0x%X\n", static_cast<unsigned>(n + 1) << 16);
        daemon.AddProbe(HostileName(n), conf);
    }
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted(120s)) << daemon.Output();
    const ProgramResult metrics = RunProgram({Ctl(), "--dir", daemon.WorkDir(), "metrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(SamplesOf(metrics.out, "dvrcore_plugin_events_raised_total").size(), static_cast<size_t>(Plugins));
    EXPECT_NE(metrics.out.find("plugin=\"q\\\"uote-0\",id=\"0x00010000\",file=\"q\\\"uote-0.so\""), std::string::npos);
    EXPECT_NE(metrics.out.find("file=\"back\\\\slash-1.so\""), std::string::npos);
    EXPECT_NE(metrics.out.find("file=\"new\\nline-2.so\""), std::string::npos);
    EXPECT_NE(metrics.out.find("file=\"bad\xEF\xBF\xBD\xEF\xBF\xBDutf8-3.so\""), std::string::npos);
    EXPECT_NE(metrics.out.find("file=\"\\\"\\\\\\n\\\"-4.so\""), std::string::npos);

    Exporter exporter({"--dir", "hostile=" + daemon.WorkDir()});
    ASSERT_GT(exporter.Port(), 0);
    const std::string response = HttpGet(exporter.Port(), "/metrics");
    ASSERT_EQ(response.compare(0, 15, "HTTP/1.1 200 OK"), 0) << response.substr(0, 400);
    EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    const std::string body = HttpBody(response);
    EXPECT_EQ(ValueOf(body, "dvrcore_up{core=\"hostile\"}"), 1) << body.substr(0, 2000);
    EXPECT_EQ(SamplesOf(body, "dvrcore_plugin_events_raised_total").size(), static_cast<size_t>(Plugins));

    REQUIRE_PROMTOOL();
    const PromtoolVerdict ofCtl = CheckWithPromtool(metrics.out, daemon.Root());
    EXPECT_EQ(ofCtl.status, 0) << ofCtl.said.substr(0, 2000);
    const PromtoolVerdict ofExporter = CheckWithPromtool(body, daemon.Root());
    EXPECT_EQ(ofExporter.status, 0) << ofExporter.said.substr(0, 2000);
}

// Stands in for a core at dir/dvrcore.sock that misbehaves in one way.
class FakeCore {
public:
    enum class Manner {
        Silent,    // takes the request and never answers
        Refusing,  // listens but never accepts: the client waits in the backlog
        Answers,   // answers `answer` to every request
    };
    FakeCore(const std::string& dir, Manner manner, std::string answer = "")
        : manner_(manner), answer_(std::move(answer)) {
        boost::filesystem::create_directories(dir);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/dvrcore.sock", dir.c_str());
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 0) == 0 && pipe2(wake_, O_CLOEXEC) == 0;
        if (bound_) thread_ = std::thread([this] { Serve(); });
    }
    ~FakeCore() {
        if (thread_.joinable()) {
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        for (const int fd : clients_) close(fd);
        close(listener_);
        if (bound_) {
            close(wake_[0]);
            close(wake_[1]);
        }
    }
    bool Bound() const { return bound_; }

private:
    void Serve() {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            if (manner_ != Manner::Refusing) fds.push_back({listener_, POLLIN, 0});
            for (const int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds.size() > 1 && fds[1].fd == listener_ && (fds[1].revents & POLLIN)) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) clients_.push_back(client);
            }
            for (const pollfd& p : fds) {
                if (p.fd == wake_[0] || p.fd == listener_ || !p.revents) continue;
                char request[4096];
                const ssize_t got = read(p.fd, request, sizeof request);
                if (got <= 0) {
                    clients_.erase(std::find(clients_.begin(), clients_.end(), p.fd));
                    close(p.fd);
                } else if (manner_ == Manner::Answers) {
                    const std::string reply = answer_ + "\n\n";
                    (void)!send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    Manner manner_;
    std::string answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool bound_ = false;
    std::vector<int> clients_;
    std::thread thread_;
};

TEST(Exporter, CoresThatDoNotAnswerAreDownWhileTheOthersAreServedAndOddAnswersCannotSpoilTheText) {
    ExampleCore real;
    ASSERT_TRUE(real.started) << real.daemon.Output();
    const std::string root = real.daemon.Root();
    FakeCore silent(root + "/silent", FakeCore::Manner::Silent);
    FakeCore refusing(root + "/refusing", FakeCore::Manner::Refusing);
    FakeCore old(root + "/old", FakeCore::Manner::Answers, "error: unknown request: metrics");
    FakeCore odd(root + "/odd", FakeCore::Manner::Answers,
                 "# HELP dvrcore_events_dispatched_total E.\n# TYPE dvrcore_events_dispatched_total gauge\n"
                 "dvrcore_events_dispatched_total 5\nnot a sample at all\n"
                 "# TYPE dvrcore_odd_total counter\ndvrcore_odd_total{core=\"spoofed\"} 1\n"
                 "dvrcore_odd_total{x=\"\xFF\"} 2");
    ASSERT_TRUE(silent.Bound() && refusing.Bound() && old.Bound() && odd.Bound());
    // The backlog of a socket that never accepts holds a client or two before connecting waits.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/refusing/dvrcore.sock", root.c_str());
        (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }

    Exporter exporter({"--timeout", "1", "--dir", "real=" + real.daemon.WorkDir(), "--dir", root + "/silent", "--dir",
                       root + "/refusing", "--dir", root + "/old", "--dir", root + "/odd", "--dir",
                       "absent=" + root + "/nothing-here"});
    ASSERT_GT(exporter.Port(), 0);
    const auto began = std::chrono::steady_clock::now();
    const std::string body = HttpBody(HttpGet(exporter.Port(), "/metrics"));
    const auto took = std::chrono::steady_clock::now() - began;
    for (const int fd : fillers) close(fd);

    const std::map<std::string, double> up = {{"real", 1}, {"silent", 0}, {"refusing", 0},
                                              {"old", 0},  {"odd", 1},    {"absent", 0}};
    for (const auto& [name, value] : up)
        EXPECT_EQ(ValueOf(body, "dvrcore_up{core=\"" + name + "\"}"), value) << name << "\n" << body.substr(0, 3000);
    EXPECT_GE(ValueOf(body, "dvrcore_events_dispatched_total{core=\"real\"}"), 2);
    // The odd core calls the family a gauge where the real one, first, says counter.
    EXPECT_EQ(ValueOf(body, "dvrcore_events_dispatched_total{core=\"odd\"}"), -1);
    EXPECT_EQ(body.find("spoofed"), std::string::npos);
    EXPECT_EQ(ValueOf(body, "dvrcore_odd_total{core=\"odd\",x=\"\xEF\xBF\xBD\"}"), 2) << body;
    EXPECT_EQ(body.find("not a sample"), std::string::npos);
    // The cores were asked at once: the deadlines of the three that hang did not add up.
    EXPECT_LT(took, 30s);

    REQUIRE_PROMTOOL();
    const PromtoolVerdict verdict = CheckWithPromtool(body, root);
    EXPECT_EQ(verdict.status, 0) << verdict.said.substr(0, 2000);
}

TEST(Exporter, RefusesAnythingButGetOfMetricsOrTheRootAndMalformedOrOversizedRequests) {
    const std::string dir = Daemon().Root();
    Exporter exporter({"--dir", "none=" + dir + "/nothing"});
    ASSERT_GT(exporter.Port(), 0);
    const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
    const struct {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK"},
        {"GET /metrics?x=1 HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"POST /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 405 Method Not Allowed"},
        {"HEAD /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE / HTTP/1.1\r\n" + close, "HTTP/1.1 405 Method Not Allowed"},
        {"GET /etc/passwd HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found"},
        {"GET /metrics/../metrics HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found"},
        {"GET http://x/metrics HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n" + close, "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nbad header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::string response = HttpExchange(exporter.Port(), c.request);
        EXPECT_EQ(response.compare(0, c.status.size(), c.status), 0) << c.request.substr(0, 60) << "\n"
                                                                     << response.substr(0, 300);
        const bool metrics = response.find("dvrcore_up{core=\"none\"} 0") != std::string::npos;
        EXPECT_EQ(metrics, c.status.find("200") != std::string::npos && c.request.find("GET /metrics") == 0)
            << c.request.substr(0, 60);
        if (c.status.find("405") != std::string::npos) {
            EXPECT_NE(response.find("Allow: GET\r\n"), std::string::npos);
        }
    }
    // Two requests on one kept-alive connection are both answered.
    const std::string twice =
        HttpExchange(exporter.Port(),
                     "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(CountOf(twice, "HTTP/1.1 200 OK"), 2u) << twice.substr(0, 400);
    // A stop signal ends it cleanly (in the sanitizer trees: without a report).
    EXPECT_EQ(exporter.Program().Stop(), 0);
}

TEST(Exporter, ClientsThatStallOrFloodDoNotHoldUpAScrape) {
    const std::string dir = Daemon().Root();
    Exporter exporter({"--dir", "none=" + dir + "/nothing"});
    ASSERT_GT(exporter.Port(), 0);
    // Half a request each, never finished, and more connections than the exporter keeps.
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        const int fd = ConnectLoopback(exporter.Port());
        if (fd < 0) continue;
        (void)!send(fd, "GET /met", 8, MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // Past the connection bound new clients are closed at once (connections are taken in order);
    // once stalled ones go, a scrape is served again.
    ASSERT_EQ(stalled.size(), 40u);
    EXPECT_EQ(HttpGet(exporter.Port(), "/metrics"), "");
    for (size_t i = 0; i < 20; ++i) close(stalled[i]);
    std::string response;
    EXPECT_TRUE(WaitUntilTrue([&] {
        response = HttpGet(exporter.Port(), "/metrics");
        return response.compare(0, 15, "HTTP/1.1 200 OK") == 0;
    }));
    EXPECT_EQ(exporter.Program().Stop(), 0);
    for (size_t i = 20; i < stalled.size(); ++i) close(stalled[i]);
}

TEST(Exporter, ItsSystemdUnitPassesSystemdAnalyzeVerify) {
    const std::string analyze = FindOnPath("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    std::ifstream unit(std::string(DVR_SOURCE_DIR) + "/debian/dvrcore.dvrcore-exporter@.service");
    std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    // This tree's exporter in place of the installed one; the man page is not installed here.
    const std::string installed = "/usr/bin/dvrcore-exporter";
    ASSERT_NE(text.find(installed), std::string::npos);
    text.replace(text.find(installed), installed.size(), ExporterPath());
    const size_t documentation = text.find("Documentation=");
    ASSERT_NE(documentation, std::string::npos);
    text.erase(documentation, text.find('\n', documentation) + 1 - documentation);
    const Daemon scratch;
    const std::string path = scratch.Root() + "/dvrcore-exporter@root.service";
    std::ofstream(path) << text;
    const ProgramResult verdict = RunProgram({analyze, "verify", path}, 60s);
    EXPECT_EQ(verdict.status, 0) << verdict.err;
    EXPECT_EQ(verdict.out + verdict.err, "");
}

TEST(Exporter, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--dir", "a=/x", "--dir", "a=/y"},  // two cores of one name
        {"--dir", "/srv/core", "--dir", "/other/core"},
        {"--listen", "127.0.0.1"},
        {"--listen", "localhost:80"},
        {"--listen", "127.0.0.1:70000"},
        {"--timeout", "0"},
        {"--dir", "=/x"},
        {"--bogus"},
    };
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), ExporterPath());
        const ProgramResult result = RunProgram(args);
        EXPECT_EQ(result.status, 2) << args[1] << " " << (args.size() > 2 ? args[2] : "");
        EXPECT_NE(result.err.find("dvrcore-exporter: "), std::string::npos);
    }
}

}  // namespace
