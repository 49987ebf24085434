// A supervisor for developing plugins: starts the core on one end of a sequenced-packet socket
// pair, introduces itself, forwards packets typed on standard input to plugins, prints every
// packet the core sends, and asks the core to stop on Ctrl-C.
//
//   dev_supervisor [--core PATH] [--name NAME] [--version TEXT] [--background] [--no-identity]
//
// Commands on standard input, one a line:
//   send <index> <type> [hex]   a packet for plugin index <index> (0..4095) of type <type>
//                               (decimal or 0x...), payload given as hex digits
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

#include "plugin_host/plugin_abi.h"

namespace {

struct Settings {
    std::string core;
    std::string name = "dev_supervisor";
    std::string version = "1.0-dev";
    bool background = false;
    bool identity = true;
};

void Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--core PATH] [--name NAME] [--version TEXT] [--background] [--no-identity]\n"
                 "commands: send <index> <type> [hex] | raw <hex> | stop | help\n",
                 self);
}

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
        std::printf("send <index> <type> [hex] | raw <hex> | stop | help\n");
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
        std::printf("[supervisor] unknown command '%s' (try help)\n", verb.c_str());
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
        if (arg == "--core" && i + 1 < argc) {
            settings.core = argv[++i];
        } else if (arg == "--name" && i + 1 < argc) {
            settings.name = argv[++i];
        } else if (arg == "--version" && i + 1 < argc) {
            settings.version = argv[++i];
        } else if (arg == "--background") {
            settings.background = true;
        } else if (arg == "--no-identity") {
            settings.identity = false;
        } else {
            Usage(argv[0]);
            return arg == "-h" || arg == "--help" ? 0 : 1;
        }
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const int fd = pair[0];

    // Ctrl-C and termination arrive through a descriptor, so the loop below handles them in order.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGCHLD);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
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
        fcntl(pair[1], F_SETFD, 0);
        const std::string descriptor = std::to_string(pair[1]);
        execl(settings.core.c_str(), settings.core.c_str(), descriptor.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "[supervisor] cannot run %s: %s\n", settings.core.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(pair[1]);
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
