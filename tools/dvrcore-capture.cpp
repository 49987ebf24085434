// dvrcore-capture: records what flows through a running core into a pcapng file that
// dvrcore-replay plays into a plugin again, and tshark, capinfos and editcap read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/owned.h"
#include "common/text_escape.h"
#include "dvrcore/capture.h"
#include "live_view/capture_ring.h"
#include "live_view/control_client.h"
#include "tools/cli/tool_options.h"

namespace {

const char* const Usage =
    "usage: dvrcore-capture -w FILE [--dir DIR | --socket PATH] [-c COUNT] [-G SECONDS] [--cap BYTES]\n"
    "                       [--buffer BYTES] [--source ID|NAME] [--kind N] [--class N] [--level N]\n"
    "                       [--type TYPES]\n"
    "       dvrcore-capture --help | --version\n"
    "\n"
    "Records, with the time each was dispatched, what flows through the core whose working directory\n"
    "is DIR (default: the current directory) into FILE, a new file readable by its owner only:\n"
    "every event dispatched (its whole record, its payload up to --cap bytes, the plugins it reached),\n"
    "configuration updates, supervisor packets in and out, keyed requests and cancels with their\n"
    "answers, log messages and refusals. The file starts with the core's version and its plugins.\n"
    "\n"
    "  -w FILE     the capture to write; an existing file is never replaced\n"
    "  -c COUNT    stop after COUNT records\n"
    "  -G SECONDS  stop after SECONDS\n"
    "  --cap BYTES payload and packet bytes kept per record (default 65536)\n"
    "  --buffer BYTES  the buffer shared with the core (default 32 MiB, up to 256 MiB); a core\n"
    "              serves two captures at once\n"
    "  --source, --kind, --class, --level, --type  only these records, as dvrcore-monitor filters\n"
    "\n"
    "The capture never slows the core: records that do not fit the buffer are dropped, and a drop\n"
    "record in their place says how many of which type. It stops on SIGINT or SIGTERM, at -c or -G,\n"
    "or when the core ends, with everything the core recorded written.\n"
    "exit status: 0 done, 1 the core refused or could not be reached or the file not written,\n"
    "2 usage error\n";

volatile sig_atomic_t stopSignal = 0;
void OnStopSignal(int) {
    stopSignal = 1;
}

bool ParseCount(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 0);
    return errno == 0 && *end == '\0' && *value >= 0 && end != text;
}

bool WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}


}  // namespace

int main(int argc, char** argv) {
    std::string dir, socketPath, path, request = "capture";
    long long count = -1, seconds = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        long long number = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-capture");
        } else if (arg == "-w" && hasValue) {
            path = argv[++i];
        } else if (arg == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (arg == "--socket" && hasValue) {
            socketPath = argv[++i];
        } else if ((arg == "-c" || arg == "-G") && hasValue) {
            if (!ParseCount(argv[++i], &number)) {
                std::fprintf(stderr, "dvrcore-capture: %s needs a number\n", TerminalText(arg).c_str());
                return 2;
            }
            (arg == "-c" ? count : seconds) = number;
        } else if ((arg == "--cap" || arg == "--buffer") && hasValue) {
            if (!ParseCount(argv[++i], &number)) {
                std::fprintf(stderr, "dvrcore-capture: %s needs a number of bytes\n", TerminalText(arg).c_str());
                return 2;
            }
            request += " " + arg.substr(2) + "=" + std::to_string(number);
        } else if ((arg == "--source" || arg == "--kind" || arg == "--class" || arg == "--level" || arg == "--type") &&
                   hasValue) {
            const std::string value = argv[++i];
            if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos) {
                std::fprintf(stderr, "dvrcore-capture: bad value for %s\n", TerminalText(arg).c_str());
                return 2;
            }
            request += " " + arg.substr(2) + "=" + value;
        } else {
            std::fprintf(stderr, "dvrcore-capture: unknown argument %s\n%s", TerminalText(arg).c_str(), Usage);
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "dvrcore-capture: -w FILE is needed\n%s", Usage);
        return 2;
    }

    // From the start, so that an interrupt however early still ends with a whole file.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Never through a link, never over a file already there, never readable by others.
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        std::fprintf(stderr, "dvrcore-capture: %s: %s\n", TerminalText(path).c_str(), std::strerror(errno));
        return 1;
    }
    fchmod(out.get(), 0600);
    const auto giveUp = [&](const std::string& why) {
        std::fprintf(stderr, "dvrcore-capture: %s\n", TerminalText(why).c_str());
        out.reset();
        unlink(path.c_str());
        return 1;
    };

    ControlConnection connection;
    std::string why;
    if (!connection.Connect(dir, socketPath, &why)) return giveUp("cannot reach the core: " + why);
    const std::string line = request + "\n";
    if (send(connection.Fd(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return giveUp("the core closed the connection");
    char first = 0;
    UniqueFd ringFd(ReceiveCaptureDescriptor(connection.Fd(), &first));
    std::string answer;
    if (!connection.ReadLine(&answer)) return giveUp("the core closed the connection");
    if (!ringFd) return giveUp(first ? std::string(1, first) + answer : "the core sent no capture buffer");
    std::string empty;
    connection.ReadLine(&empty);
    std::unique_ptr<CaptureRing> ring = CaptureRing::Map(ringFd.release(), &why);
    if (!ring) return giveUp(why);

    std::string pending = dvrcore_capture::Writer::FileHeader(std::string("dvrcore-capture"));
    const auto began = std::chrono::steady_clock::now();
    long long taken = 0;
    uint64_t records = 0, lost = 0;
    bool coreGone = false, failed = false, full = false;
    std::string record;
    const auto flush = [&] {
        if (!pending.empty() && !WriteAll(out.get(), pending)) {
            why = std::string("writing ") + path + ": " + std::strerror(errno);
            failed = true;
        }
        pending.clear();
    };
    while (!failed) {
        // Everything the core has written so far, then a look at the clock and the connection.
        int got;
        while (!full && (got = ring->Take(&record, &why)) == 1) {
            dvrcore_capture::RecordHeader header{};
            std::memcpy(&header, record.data(), sizeof header);
            const auto type = static_cast<dvrcore_capture::RecordType>(header.type);
            if (type == dvrcore_capture::RecordType::Drop && record.size() == sizeof header + sizeof(dvrcore_capture::DropBody)) {
                dvrcore_capture::DropBody drops{};
                std::memcpy(&drops, record.data() + sizeof header, sizeof drops);
                for (uint64_t n : drops.dropped) lost += n;
            } else if (type != dvrcore_capture::RecordType::Core) {
                ++taken;
            }
            dvrcore_capture::Writer::AppendBlock(&pending, record.data(), record.size());
            ++records;
            if (count >= 0 && taken >= count) full = true;
            if (pending.size() >= (1u << 20)) flush();
        }
        if (!full && got < 0) {
            failed = true;
            break;
        }
        flush();
        if (full || coreGone || stopSignal) break;
        if (seconds >= 0 && std::chrono::steady_clock::now() - began >= std::chrono::seconds(seconds)) break;
        // The core sends nothing more on the connection: readable means it is gone. One more
        // round then takes what it wrote before it went.
        pollfd watch{connection.Fd(), POLLIN, 0};
        if (poll(&watch, 1, 2) > 0) coreGone = true;
    }
    // Records the core could not place before the capture ended.
    dvrcore_capture::DropBody drops{};
    bool unplaced = false;
    for (size_t k = 0; k < dvrcore_capture::DropKinds; ++k) {
        drops.dropped[k] = ring->Header().unplaced[k].load();
        if (drops.dropped[k]) unplaced = true;
    }
    if (unplaced && !failed) {
        const std::string last = dvrcore_capture::MakeDropRecord(CaptureTimeNs(), drops);
        for (uint64_t n : drops.dropped) lost += n;
        dvrcore_capture::Writer::AppendBlock(&pending, last.data(), last.size());
        ++records;
        flush();
    }
    if (fdatasync(out.get()) != 0 && !failed) {
        why = std::string("writing ") + path + ": " + std::strerror(errno);
        failed = true;
    }
    if (close(out.release()) != 0 && !failed) {
        why = std::string("writing ") + path + ": " + std::strerror(errno);
        failed = true;
    }
    std::fprintf(stderr, "dvrcore-capture: %llu records written to %s, %llu lost%s\n",
                 static_cast<unsigned long long>(records), TerminalText(path).c_str(), static_cast<unsigned long long>(lost),
                 coreGone ? "; the core has ended" : "");
    if (failed) {
        std::fprintf(stderr, "dvrcore-capture: %s\n", TerminalText(why).c_str());
        return 1;
    }
    return 0;
}
