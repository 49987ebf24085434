// dvrcore-replay: plays a capture of a live core (dvrcore-capture) into one plugin under the SDK
// harness, in a process of its own, and reports what the plugin raised, each rule it broke and a
// crash or hang with the record being delivered.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/text_escape.h"
#include "dvrcore/replay.h"
#include "tools/cli/tool_options.h"

namespace {

const char* const Usage =
    "usage: dvrcore-replay [--speed X | --fast] [--call-limit MS] [--log-level N] FILE PLUGIN.so\n"
    "       dvrcore-replay --help | --version\n"
    "\n"
    "Loads PLUGIN.so in the plugin test harness and plays the capture FILE into it as the core\n"
    "would: events routed by the plugin's own interest masks, configuration updates as IOCTL code 2,\n"
    "supervisor packets for its index as IOCTL code 4, keyed requests and cancels. Prints what the\n"
    "plugin raised, every rule of the boundary it broke and, should it crash or hang, the record\n"
    "being delivered, by index and time. A damaged capture is played up to its first bad record,\n"
    "whose offset is printed.\n"
    "\n"
    "  --speed X       X times the recorded pace (default 1)\n"
    "  --fast          as fast as the plugin takes the records\n"
    "  --call-limit MS how long one call may take before it counts as hung (default 30000)\n"
    "  --log-level N   the threshold level queries answer, -1..100 (default -1)\n"
    "\n"
    "exit status: 0 replayed clean, 1 the plugin broke a rule, crashed or hung, 2 usage error,\n"
    "3 the capture could not be read whole, 4 the plugin could not be loaded\n";

bool Number(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    dvrcore_harness::ReplayOptions replay;
    replay.speed = 1;
    dvrcore_harness::Options options;
    std::string capture, plugin;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double number = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-replay");
        } else if (arg == "--fast") {
            replay.speed = 0;
        } else if (arg == "--speed" && hasValue) {
            if (!Number(argv[++i], &number) || !(number > 0) || number > 1e6) {
                std::fprintf(stderr, "dvrcore-replay: --speed needs a factor above 0\n");
                return 2;
            }
            replay.speed = number;
        } else if (arg == "--call-limit" && hasValue) {
            if (!Number(argv[++i], &number) || number < 1 || number > 86400000) {
                std::fprintf(stderr, "dvrcore-replay: --call-limit needs milliseconds\n");
                return 2;
            }
            options.callLimit = std::chrono::milliseconds(static_cast<long long>(number));
        } else if (arg == "--log-level" && hasValue) {
            if (!Number(argv[++i], &number) || number < -1 || number > 100 || number != static_cast<int>(number)) {
                std::fprintf(stderr, "dvrcore-replay: --log-level needs a level from -1 to 100\n");
                return 2;
            }
            options.logLevel = static_cast<int32_t>(number);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "dvrcore-replay: unknown argument %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        } else if (capture.empty()) {
            capture = arg;
        } else if (plugin.empty()) {
            plugin = arg;
        } else {
            std::fprintf(stderr, "dvrcore-replay: one capture and one plugin\n%s", Usage);
            return 2;
        }
    }
    if (plugin.empty()) {
        std::fprintf(stderr, "%s", Usage);
        return 2;
    }
    // The harness opens the file as the core does; a bare name would be searched for, not taken
    // from here.
    if (plugin.find('/') == std::string::npos) plugin = "./" + plugin;

    // A capture played at its pace takes as long as it took; a hang is found by the call limit.
    const dvrcore_harness::ReplayReport report =
        dvrcore_harness::ReplayIsolated(plugin, capture, replay, options, std::chrono::hours(24 * 7));
    // Names and texts in the report come from the capture and the plugin: each line escaped.
    std::istringstream lines(report.Text());
    for (std::string line; std::getline(lines, line);) std::printf("%s\n", TerminalText(line).c_str());
    if (!report.loadProblem.empty()) return 4;
    if (report.ended || !report.findings.empty()) return 1;
    if (!report.readError.empty()) return 3;
    return report.finished ? 0 : 1;
}
