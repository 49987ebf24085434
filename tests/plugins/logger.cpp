// A plugin that raises log messages at chosen levels, so tests see exactly what the console and
// the system log make of them. Copied under any name; at Open it works through "<stem>.conf" from
// the working directory, one command a line:
//   id <id>                   its plugin ID (read at Load; default 0x20000)
//   log <level> <text>        a message under its own ID (level as a signed 32-bit number)
//   logas <id> <level> <text> a message under another ID
//   stdout <path>             points standard output at path from here on
// When the list is done it writes "done" to "<stem>.log".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/plugin_support.h"

namespace {

EventCallbackFn callback = nullptr;
uint64_t pluginId = 0x20000;
std::vector<std::string> commands;
std::string stem = "logger";

void Raise(uint64_t id, int32_t level, const char* text) {
    _EventParmsIn event{};
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(std::strlen(text) + 1);
    event.data = const_cast<char*>(text);
    event.sourceId = id;
    event.kind = KindLog;
    event.classBits = ClassLogMessage;
    event.level = static_cast<uint32_t>(level);
    _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
    callback(&event, &out);
}

// Splits off the first blank-separated word of rest.
std::string Word(std::string& rest) {
    const size_t blank = rest.find(' ');
    std::string word = rest.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    return word;
}

}  // namespace

extern "C" {

int32_t Load(void* in, void* out) {
    stem = PluginStem("logger");
    if (FILE* file = std::fopen((stem + ".conf").c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, file)) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::string rest = text;
            if (Word(rest) == "id") {
                pluginId = std::strtoull(rest.c_str(), nullptr, 0);
            } else {
                commands.push_back(text);
            }
        }
        std::fclose(file);
    }
    callback = static_cast<_LoadParmsIn*>(in)->callback;
    static_cast<_LoadParmsOut*>(out)->pluginId = pluginId;
    return 0;
}

int32_t Open(void*, void*) {
    for (std::string rest : commands) {
        const std::string command = Word(rest);
        if (command == "log") {
            const int32_t level = static_cast<int32_t>(std::strtol(Word(rest).c_str(), nullptr, 0));
            Raise(pluginId, level, rest.c_str());
        } else if (command == "logas") {
            const uint64_t id = std::strtoull(Word(rest).c_str(), nullptr, 0);
            const int32_t level = static_cast<int32_t>(std::strtol(Word(rest).c_str(), nullptr, 0));
            Raise(id, level, rest.c_str());
        } else if (command == "stdout") {
            const int fd = open(rest.c_str(), O_WRONLY | O_NOCTTY);
            if (fd >= 0) {
                std::fflush(stdout);
                dup2(fd, 1);
                close(fd);
            }
        }
    }
    AppendLine(stem + ".log", "done");
    return 0;
}

int32_t Close(void*, void*) { return 0; }
int32_t Unload(void*, void*) { return 0; }

}  // extern "C"
