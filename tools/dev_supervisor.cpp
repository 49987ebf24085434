// A supervisor for developing plugins: starts the core on one end of a sequenced-packet socket
// pair, introduces itself, forwards packets typed on standard input to plugins, prints every
// packet the core sends, and asks the core to stop on Ctrl-C.
//
//   dev_supervisor [--core PATH] [--name NAME] [--identity-version TEXT] [--background] [--no-identity]
//
// Commands on standard input, one a line:
//   send <index> <type> [hex]   a packet for plugin index <index> (0..4095) of type <type>
//                               (decimal or 0x...), payload given as hex digits
//   event <source> <kind> <class> [hex]
//   events <count> <source> <kind> <class> [hex]
//                               asks the raiser example (examples/raiser.c, plugin index 11) to
//                               raise one or <count> events of that source, kind and class
//   raw <hex>                   the bytes as one message, unchecked (to try the core's framing)
//   stop                        the stop packet
//   help
// End of input leaves the core running; Ctrl-C sends the stop packet, a second one kills the core.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/owned.h"
#include "examples/raise_request.h"
#include "plugin_host/plugin_abi.h"
#include "tools/cli/tool_options.h"

namespace {

struct Settings {
    std::string core;
    std::string name = "dev_supervisor";
    std::string version = "1.0-dev";
    bool background = false;
    bool identity = true;
};

const char* const Tool = "dvrcore-dev-supervisor";

const char* const UsageText =
    "usage: dvrcore-dev-supervisor [--core PATH] [--name NAME] [--identity-version TEXT] [--background]\n"
    "                              [--no-identity]\n"
    "       dvrcore-dev-supervisor --help | --version\n"
    "\n"
    "Starts the core (default: the dvrcore beside this program) as its supervisor does, on one end of a\n"
    "sequenced-packet socket pair, sends it the identity packet (NAME, default dev_supervisor; TEXT,\n"
    "default 1.0-dev; --background sets its background flag; --no-identity sends none), prints every\n"
    "packet the core sends and takes commands on standard input, one a line:\n"
    "  send <index> <type> [hex]    a packet of <type> for plugin index <index> (0..4095), the payload\n"
    "                               in hex digits; numbers decimal or 0x...\n"
    "  event <source> <kind> <class> [hex]\n"
    "                               one event of that source ID, kind and class with the payload,\n"
    "                               raised by the raiser example plugin (raiser.so, index 11), which\n"
    "                               must be among the core's plugins; it answers \"raised 1\"\n"
    "  events <count> <source> <kind> <class> [hex]\n"
    "                               the same <count> times (1..100000)\n"
    "  raw <hex>                    the bytes as one message, unchecked (to try the core's framing)\n"
    "  stop                         the stop packet\n"
    "  help                         the commands\n"
    "End of input leaves the core running; Ctrl-C sends the stop packet, a second one kills the core.\n"
    "exit status: the core's (127 when it could not be run), 128+N when signal N ended it; 1 when no\n"
    "socket pair or process could be made for it; 2 usage error\n";

const char* const Commands =
    "send <index> <type> [hex] | event <source> <kind> <class> [hex] | "
    "events <count> <source> <kind> <class> [hex] | raw <hex> | stop | help\n";

std::string BesideSelf(const char* file) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return file;
    std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + file;
}

bool ParseHex(const std::string& text, std::string* bytes) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end = nullptr;
        const unsigned long value = std::strtoul(pair, &end, 16);
        if (*end) return false;
        *bytes += static_cast<char>(value);
    }
    return true;
}

bool ParseNumber(const std::string& text, uint64_t limit, uint32_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || parsed > limit) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseWide(const std::string& text, uint64_t* value) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text.c_str(), &end, 0);
    return !errno && !*end;
}

std::string Packet(uint32_t type, uint32_t target, const std::string& payload) {
    IpcPacketHeader header{static_cast<uint32_t>(IpcPacketHeaderSize + payload.size()), target, type, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

bool SendMessage(int fd, const std::string& bytes) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) return true;
    std::fprintf(stderr, "[supervisor] send failed: %s\n", std::strerror(errno));
    return false;
}

void PrintHex(const uint8_t* bytes, size_t count) {
    for (size_t row = 0; row < count; row += 16) {
        std::printf("  %04zx ", row);
        for (size_t i = row; i < row + 16 && i < count; ++i) std::printf(" %02x", bytes[i]);
        std::printf("\n");
    }
}

// The core writes what plugins raise unchanged; plugins of the product open it with the usual header.
void PrintFromCore(const uint8_t* bytes, size_t count, bool truncated) {
    std::printf("[supervisor] from core: %zu bytes%s\n", count, truncated ? " (message truncated)" : "");
    if (count >= IpcPacketHeaderSize) {
        IpcPacketHeader header;
        std::memcpy(&header, bytes, sizeof header);
        std::printf("  header: length=%u%s target=0x%08x (index %u, low 0x%05x) type=%u reserved=0x%08x\n",
                    header.length, header.length == count ? "" : " (differs from the message)", header.target,
                    header.target >> 20, header.target & 0xFFFFF, header.type, header.reserved);
    }
    PrintHex(bytes, count);
    std::fflush(stdout);
}

// One line of standard input.
void Command(int fd, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) return;
    if (verb == "help") {
        std::fputs(Commands, stdout);
    } else if (verb == "event" || verb == "events") {
        std::string countText = "1", sourceText, kindText, classText, rest;
        if (verb == "events") words >> countText;
        words >> sourceText >> kindText >> classText;
        std::getline(words, rest);
        uint32_t count = 0;
        uint64_t source = 0, kind = 0, classBits = 0;
        std::string payload;
        if (!ParseNumber(countText, RaiseRequestMaxCount, &count) || count == 0 || !ParseWide(sourceText, &source) ||
            !ParseWide(kindText, &kind) || !ParseWide(classText, &classBits) || !ParseHex(rest, &payload)) {
            std::printf("[supervisor] usage: %s <source> <kind> <class> [hex payload]\n",
                        verb == "event" ? "event" : "events <count 1..100000>");
        } else if (payload.size() > IpcPacketMaxSize - IpcPacketHeaderSize - sizeof(RaiseRequest)) {
            std::printf("[supervisor] payload too long: at most %zu bytes\n",
                        IpcPacketMaxSize - IpcPacketHeaderSize - sizeof(RaiseRequest));
        } else {
            const RaiseRequest request{RaiseRequestVersion, count, source, kind, classBits};
            const std::string body = std::string(reinterpret_cast<const char*>(&request), sizeof request) + payload;
            if (SendMessage(fd, Packet(RaiseRequestType, RaiserIndex << 20, body)))
                std::printf("[supervisor] asked the raiser (index %u) for %u event(s) of source 0x%llx, kind 0x%llx, "
                            "class 0x%llx, %zu payload bytes\n",
                            RaiserIndex, count, static_cast<unsigned long long>(source),
                            static_cast<unsigned long long>(kind), static_cast<unsigned long long>(classBits),
                            payload.size());
        }
    } else if (verb == "stop") {
        if (SendMessage(fd, Packet(IpcPacketStop, 0, ""))) std::printf("[supervisor] stop sent\n");
    } else if (verb == "send") {
        std::string indexText, typeText, rest;
        words >> indexText >> typeText;
        std::getline(words, rest);
        uint32_t index = 0, type = 0;
        std::string payload;
        if (!ParseNumber(indexText, 0xFFF, &index) || !ParseNumber(typeText, 0xFFFFFFFFu, &type) ||
            !ParseHex(rest, &payload)) {
            std::printf("[supervisor] usage: send <index 0..4095> <type> [hex payload]\n");
        } else if (payload.size() > IpcPacketMaxSize - IpcPacketHeaderSize) {
            std::printf("[supervisor] payload too long: at most %u bytes\n", IpcPacketMaxSize - IpcPacketHeaderSize);
        } else if (SendMessage(fd, Packet(type, index << 20, payload))) {
            std::printf("[supervisor] sent %zu bytes to index %u, type %u\n", payload.size() + IpcPacketHeaderSize,
                        index, type);
        }
    } else if (verb == "raw") {
        std::string rest, bytes;
        std::getline(words, rest);
        if (!ParseHex(rest, &bytes) || bytes.empty())
            std::printf("[supervisor] usage: raw <hex bytes>\n");
        else if (SendMessage(fd, bytes))
            std::printf("[supervisor] sent %zu raw bytes\n", bytes.size());
    } else {
        std::printf("[supervisor] unknown command '%s'; commands: %s", verb.c_str(), Commands);
    }
    std::fflush(stdout);
}

int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.core = BesideSelf("dvrcore");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (IsHelpRequest(arg)) {
            return PrintToolHelp(UsageText);
        } else if (arg == "--version") {
            return PrintToolVersion(Tool);
        } else if ((arg == "--core" || arg == "--name" || arg == "--identity-version") && i + 1 >= argc) {
            return ToolUsageFailure(Tool, arg + " needs a value");
        } else if (arg == "--core") {
            settings.core = argv[++i];
        } else if (arg == "--name") {
            settings.name = argv[++i];
        } else if (arg == "--identity-version") {
            settings.version = argv[++i];
        } else if (arg == "--background") {
            settings.background = true;
        } else if (arg == "--no-identity") {
            settings.identity = false;
        } else {
            return ToolUsageFailure(Tool, "unknown argument '" + arg + "'");
        }
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const UniqueFd ours(pair[0]);
    UniqueFd coresEnd(pair[1]);
    const int fd = ours.get();

    // Ctrl-C and termination arrive through a descriptor, so the loop below handles them in order.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGCHLD);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const UniqueFd signalsFd(signalfd(-1, &handled, SFD_CLOEXEC));
    const int signals = signalsFd.get();
    if (!signalsFd) {
        std::perror("signalfd");
        return 1;
    }

    const pid_t core = fork();
    if (core < 0) {
        std::perror("fork");
        return 1;
    }
    if (core == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // Its own process group: Ctrl-C on the terminal reaches the supervisor only, which then
        // asks the core to stop the way a real supervisor does.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        fcntl(coresEnd.get(), F_SETFD, 0);
        const std::string descriptor = std::to_string(coresEnd.get());
        execl(settings.core.c_str(), settings.core.c_str(), descriptor.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "[supervisor] cannot run %s: %s\n", settings.core.c_str(), std::strerror(errno));
        _exit(127);
    }
    coresEnd.reset();
    std::printf("[supervisor] core %s started as pid %d\n", settings.core.c_str(), static_cast<int>(core));

    if (settings.identity) {
        std::string payload = settings.name;
        payload += '\0';
        payload += settings.version;
        payload += '\0';
        payload += settings.background ? "Background:true" : "Background:false";
        if (SendMessage(fd, Packet(IpcPacketIdentity, 0, payload)))
            std::printf("[supervisor] identity sent: %s %s%s\n", settings.name.c_str(), settings.version.c_str(),
                        settings.background ? " (background)" : "");
    }
    std::fflush(stdout);

    std::vector<uint8_t> buffer(IpcPacketMaxSize + 1);
    std::string input;
    bool inputOpen = true;
    bool socketOpen = true;
    int interrupts = 0;
    for (;;) {
        // A negative descriptor is left out: a closed end would otherwise keep reporting a hang-up.
        pollfd watched[3] = {{signals, POLLIN, 0}, {socketOpen ? fd : -1, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("poll");
            break;
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    int status = 0;
                    if (waitpid(core, &status, WNOHANG) == core) {
                        std::printf("[supervisor] core ended with status %d\n", ExitStatus(status));
                        return ExitStatus(status);
                    }
                } else if (++interrupts == 1) {
                    std::printf("\n[supervisor] sending the stop packet\n");
                    SendMessage(fd, Packet(IpcPacketStop, 0, ""));
                } else {
                    std::printf("\n[supervisor] killing the core\n");
                    kill(core, SIGKILL);
                }
                std::fflush(stdout);
            }
        }
        if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (got <= 0) {
                std::printf("[supervisor] the core closed its end\n");
                std::fflush(stdout);
                socketOpen = false;
            } else {
                const size_t kept = std::min(static_cast<size_t>(got), buffer.size());
                PrintFromCore(buffer.data(), kept, static_cast<size_t>(got) > buffer.size());
            }
        }
        if (watched[2].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            const ssize_t got = read(0, chunk, sizeof chunk);
            if (got <= 0) {
                inputOpen = false;
            } else {
                input.append(chunk, static_cast<size_t>(got));
                for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
                    Command(fd, input.substr(0, end));
            }
        }
    }
    return 1;
}
