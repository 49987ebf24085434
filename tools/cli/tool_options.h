// What every dvrcore tool answers alike: --version, --help on standard output with status 0, and
// a usage error on standard error with status 2 and the way to the help.
#pragma once

#include <cstdio>
#include <string>

#include "core/dvrcore.h"

// Exit statuses shared by the tools.
constexpr int ToolUsageError = 2;

inline bool IsHelpRequest(const std::string& arg) {
    return arg == "-h" || arg == "--help";
}

// "<tool> (dvrcore) <release>", as the core reports its own version.
inline int PrintToolVersion(const char* tool) {
    std::printf("%s (dvrcore) %s\n", tool, CoreVersion());
    return 0;
}

inline int PrintToolHelp(const char* usage) {
    std::fputs(usage, stdout);
    return 0;
}

// "<tool>: <message>" and where to read more, on standard error.
inline int ToolUsageFailure(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, message.c_str(), tool);
    return ToolUsageError;
}
