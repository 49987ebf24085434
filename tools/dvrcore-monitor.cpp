// dvrcore-monitor: one line per event, log message, supervisor packet and refusal of a running
// core, as it happens.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text_escape.h"
#include "live_view/control_client.h"
#include "tools/cli/tool_options.h"

namespace {

const char* const Usage =
    "usage: dvrcore-monitor [--dir DIR | --socket PATH] [--json] [--count N] [--source ID|NAME]\n"
    "                       [--kind N] [--class N] [--level N] [--type TYPES]\n"
    "\n"
    "Prints what flows through the core whose working directory is DIR (default: the current\n"
    "directory), one line each, as the core sees it:\n"
    "  event    an event as it is dispatched: time, source ID and name, kind, class, level, length,\n"
    "           the first bytes (text when printable, else hex) and the plugins it reached\n"
    "  log      a log message that passed its threshold\n"
    "  ipc-in   a packet from the supervisor (target index, type, length)\n"
    "  ipc-out  a packet a plugin raised for the supervisor\n"
    "  refused  an event the core refused, with the reason (stop, throttling, bad record, full\n"
    "           queue, ...) and the result the raiser was given\n"
    "  request  a keyed request (source 0); cancel  a cancel of a key\n"
    "\n"
    "  --source  only records of this source (an ID such as 0x470000, a plugin name, or core)\n"
    "  --kind N  only records whose kind has all the bits of N; --class N likewise for the class\n"
    "  --level N only records of level N (decimal) and above\n"
    "  --type    a comma-separated list of the types above\n"
    "  --count N stop after N records\n"
    "  --json    one JSON object a line\n"
    "  --version print the release and end\n"
    "\n"
    "Names and texts from plugins are shown with controls and bytes that are no UTF-8 as \\xNN\n"
    "and a backslash as \\\\; in JSON, bytes that are no UTF-8 become U+FFFD.\n"
    "\n"
    "A monitor that cannot keep up never slows the core: records that do not fit its buffer are\n"
    "dropped, and a line says how many (\"-- dropped N records\", or {\"dropped\":N}).\n"
    "exit status: 0 done, 1 the core refused or could not be reached, 2 usage error\n";

}  // namespace

int main(int argc, char** argv) {
    std::string dir, socketPath, request = "monitor";
    bool json = false;
    long long count = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-monitor");
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (arg == "--socket" && hasValue) {
            socketPath = argv[++i];
        } else if (arg == "--count" && hasValue) {
            char* end = nullptr;
            count = std::strtoll(argv[++i], &end, 10);
            if (*end || count < 0) {
                std::fprintf(stderr, "dvrcore-monitor: --count needs a number\n");
                return 2;
            }
        } else if ((arg == "--source" || arg == "--kind" || arg == "--class" || arg == "--level" || arg == "--type") &&
                   hasValue) {
            const std::string value = argv[++i];
            if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos) {
                std::fprintf(stderr, "dvrcore-monitor: bad value for %s\n", arg.c_str());
                return 2;
            }
            request += " " + arg.substr(2) + "=" + value;
        } else {
            std::fprintf(stderr, "dvrcore-monitor: unknown argument %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        }
    }
    if (json) request += " --json";

    ControlConnection connection;
    std::string why, answer;
    if (!connection.Connect(dir, socketPath, &why)) {
        std::fprintf(stderr, "dvrcore-monitor: cannot reach the core: %s\n", TerminalText(why).c_str());
        return 1;
    }
    if (!connection.Request(request, &answer)) {
        std::fprintf(stderr, "dvrcore-monitor: the core closed the connection\n");
        return 1;
    }
    if (answer.compare(0, 7, "error: ") == 0 || answer.compare(0, 9, "{\"error\":") == 0) {
        std::fputs(answer.c_str(), stderr);
        return 1;
    }
    // Lines go out as they come, so a pipe into grep sees each at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string line;
    long long seen = 0;
    while ((count < 0 || seen < count) && connection.ReadLine(&line)) {
        std::printf("%s\n", line.c_str());
        if (line.compare(0, 3, "-- ") != 0 && line.compare(0, 11, "{\"dropped\":") != 0) ++seen;
    }
    return 0;
}
