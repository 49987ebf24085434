// dvrcore-ctl: asks a running core for its state and changes log levels while it runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/decimal.h"
#include "common/text_escape.h"
#include "live_view/control_client.h"
#include "tools/cli/tool_options.h"

namespace {

const char* const Usage =
    "usage: dvrcore-ctl [--dir DIR | --socket PATH] [--json] COMMAND\n"
    "\n"
    "Talks to the core whose working directory is DIR (default: the current directory) through\n"
    "its control socket DIR/dvrcore.sock, which only the core's own user and root may use.\n"
    "\n"
    "commands:\n"
    "  status                   the plugin list (IDs in hex, open codes, log levels, load and\n"
    "                           open times), failed plugins and the supervisor\n"
    "  log-level PLUGIN LEVEL   sets the log threshold of PLUGIN (its name, file name or ID,\n"
    "                           or \"core\") to LEVEL (decimal: -1 for none, 0..100), exactly as a\n"
    "                           configuration update does: applied at once and kept in core.xml\n"
    "                           for the next start\n"
    "  stats                    what dvrcore-top shows, once\n"
    "  metrics                  the statistics in the Prometheus text exposition format (what\n"
    "                           dvrcore-exporter serves); text only\n"
    "\n"
    "--json prints the core's answer as one JSON object; --version prints the release.\n"
    "Names and texts from plugins are shown with controls and bytes that are no UTF-8 as \\xNN\n"
    "and a backslash as \\\\; in JSON, bytes that are no UTF-8 become U+FFFD.\n"
    "exit status: 0 done, 1 the core refused or could not be reached, 2 usage error\n";

// A level in decimal from -1 to 100: anything else is a usage error, before the core is asked.
bool IsLevel(const std::string& text) {
    long long level = 0;
    return ParseDecimal(text, &level) && level >= -1 && level <= 100;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, socketPath;
    bool json = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--dir" || arg == "--socket") && i + 1 < argc) {
            (arg == "--dir" ? dir : socketPath) = argv[++i];
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-ctl");
        } else if (!arg.empty() && arg[0] == '-' && command.empty()) {
            std::fprintf(stderr, "dvrcore-ctl: unknown option %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        } else {
            command.push_back(arg);
        }
    }
    const bool known = (command.size() == 1 && (command[0] == "status" || command[0] == "stats" ||
                                                 command[0] == "metrics")) ||
                       (command.size() == 3 && command[0] == "log-level" && IsLevel(command[2]));
    if (!known) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (json && command[0] == "metrics") {
        std::fprintf(stderr, "dvrcore-ctl: metrics have no JSON form\n");
        return 2;
    }
    std::string request;
    for (const std::string& word : command) {
        if (word.find_first_of(" \t\r\n") != std::string::npos) {
            std::fprintf(stderr, "dvrcore-ctl: blanks are not allowed in %s\n", TerminalText(word).c_str());
            return 2;
        }
        request += (request.empty() ? "" : " ") + word;
    }
    if (json) request += " --json";

    ControlConnection connection;
    std::string why, answer;
    if (!connection.Connect(dir, socketPath, &why)) {
        std::fprintf(stderr, "dvrcore-ctl: cannot reach the core: %s\n", TerminalText(why).c_str());
        return 1;
    }
    if (!connection.Request(request, &answer)) {
        std::fprintf(stderr, "dvrcore-ctl: the core closed the connection\n");
        return 1;
    }
    const bool refused = answer.compare(0, 7, "error: ") == 0 || answer.compare(0, 9, "{\"error\":") == 0;
    std::fputs(answer.c_str(), refused && !json ? stderr : stdout);
    return refused ? 1 : 0;
}
