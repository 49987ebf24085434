// dvrcore-top: which plugin takes the core's time, refreshed once a second.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text_escape.h"
#include "live_view/control_client.h"
#include "tools/cli/tool_options.h"

namespace {

const char* const Usage =
    "usage: dvrcore-top [--dir DIR | --socket PATH] [--once] [--json] [--interval SECONDS]\n"
    "\n"
    "Shows, for the core whose working directory is DIR (default: the current directory), the\n"
    "events it dispatched and their rate, its queue and its peak, the supervisor send queue, the\n"
    "heap and throttling, and for every plugin, sorted by time spent in its calls: deliveries by\n"
    "Write and by IOCTL, failed calls, total and longest time, the 99th percentile (upper bound of\n"
    "its power-of-two bucket), events raised and refused, and payloads it still holds.\n"
    "\n"
    "  --once      print one view and end (for scripts)\n"
    "  --json      print the figures as one JSON object a view (implies --once unless --interval)\n"
    "  --interval  seconds between views (default 1); the rate is that of the last whole second\n"
    "  --version   print the release and end\n"
    "Names from plugins are shown with controls and bytes that are no UTF-8 as \\xNN and a\n"
    "backslash as \\\\; in JSON, bytes that are no UTF-8 become U+FFFD.\n"
    "exit status: 0 done, 1 the core could not be reached or went away, 2 usage error\n";

volatile sig_atomic_t stopping = 0;

}  // namespace

int main(int argc, char** argv) {
    std::string dir, socketPath;
    bool once = false, json = false, intervalGiven = false;
    double interval = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-top");
        } else if (arg == "--once") {
            once = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--interval" && i + 1 < argc) {
            char* end = nullptr;
            interval = std::strtod(argv[++i], &end);
            intervalGiven = true;
            if (*end || !(interval > 0)) {
                std::fprintf(stderr, "dvrcore-top: --interval needs a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "dvrcore-top: unknown argument %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        }
    }
    if (json && !intervalGiven) once = true;
    signal(SIGINT, [](int) { stopping = 1; });
    signal(SIGTERM, [](int) { stopping = 1; });

    std::string why, answer;
    const std::string request = json ? "stats --json" : "stats";
    const bool screen = !once && !json && isatty(STDOUT_FILENO);
    while (!stopping) {
        // A connection a view: the core closes sessions that stay quiet between requests.
        ControlConnection connection;
        if (!connection.Connect(dir, socketPath, &why)) {
            std::fprintf(stderr, "dvrcore-top: cannot reach the core: %s\n", TerminalText(why).c_str());
            return 1;
        }
        if (!connection.Request(request, &answer)) {
            std::fprintf(stderr, "dvrcore-top: the core went away\n");
            return 1;
        }
        if (screen) std::fputs("\033[H\033[2J", stdout);
        std::fputs(answer.c_str(), stdout);
        std::fflush(stdout);
        if (once) break;
        usleep(static_cast<useconds_t>(interval * 1e6));
    }
    return 0;
}
