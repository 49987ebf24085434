// Packets per second over the supervisor link, in-process through the core's own channel code,
// beside the same socket pair driven by two bare processes:
//   reference     a bare writer process -> a bare reader process
//   to plugin     a bare writer process (the supervisor) -> the core's receive and framing -> a
//                 plugin's IOCTL (an entry point inside this program)
//   from plugin   a plugin thread raising KindToSupervisor events (malloc'd packets) -> the core's
//                 send queue -> a bare reader process (the supervisor); a packet refused at the
//                 queue's bound is offered again after a short nap
// and, with --only backlog-reference|backlog-to, the same two receiving sides taking a burst that
// is all queued before they begin (the writer's socket buffer widened to hold it): the cost of
// receiving alone, with no wake-ups between the two sides.
// Each run is timed from the moment the sending side is let go until the receiving side has taken
// in the last packet (the bare reader takes the time itself). The three are run in interleaved
// rounds, the order turning each round, so that a load that comes and goes touches each alike;
// each figure is the median of the rounds, and each ratio the median of the rounds' own ratios
// to the reference measured beside them. The table is made on the whole machine and again on the
// first two processors this program may use (choose them with taskset).
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        a = fds[0];
        b = fds[1];
    }
};

// A one-way pipe between this process and a child it forks.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

// Once gate has a byte, sends count packets of size bytes, each with a valid header for plugin
// index 5. flags MSG_DONTWAIT: a burst the socket buffer cannot hold fails rather than waits.
void WritePackets(int fd, size_t size, size_t count, int gate, int flags = 0) {
    std::vector<uint8_t> packet(size, 0x33);
    IpcPacketHeader header{static_cast<uint32_t>(size), 5u << 20, 3, 0};
    std::memcpy(packet.data(), &header, sizeof header);
    char go;
    if (read(gate, &go, 1) != 1) _exit(1);
    for (size_t i = 0; i < count; ++i) {
        if (send(fd, packet.data(), size, MSG_NOSIGNAL | flags) != static_cast<ssize_t>(size)) {
            std::perror("send");
            _exit(1);
        }
    }
}

// Receives count messages and writes the time it took in the last to done; exits nonzero if they
// do not add up to count * size bytes.
void ReadPackets(int fd, size_t size, size_t count, int done) {
    std::vector<uint8_t> buffer(IpcPacketMaxSize);
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) _exit(2);
        bytes += static_cast<size_t>(got);
    }
    const int64_t end = NowNs();
    if (write(done, &end, sizeof end) != sizeof end) _exit(4);
    _exit(bytes == size * count ? 0 : 3);
}

template <typename Body>
pid_t Spawn(Body&& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

bool Reap(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int64_t ReadEnd(const Pipe& done) {
    int64_t end = -1;
    if (read(done.read, &end, sizeof end) != sizeof end) return -1;
    return end;
}

// Seconds from start to end, or -1 if either side failed.
double Span(bool ok, int64_t start, int64_t end) { return ok && end > start ? (end - start) / 1e9 : -1; }

double Reference(size_t size, size_t count) {
    Pair pair;
    Pipe gate, done;
    const pid_t reader = Spawn([&] {
        close(pair.a);
        ReadPackets(pair.b, size, count, done.write);
    });
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count, gate.read);
    });
    close(pair.a);
    close(pair.b);
    // Only the reader holds the write end now: a reader that dies ends the wait.
    close(done.write);
    done.write = -1;
    const int64_t start = NowNs();
    const bool let = write(gate.write, "g", 1) == 1;
    const int64_t end = ReadEnd(done);
    const bool ok = Reap(writer) && Reap(reader) && let;
    return Span(ok, start, end);
}

// A bare reader that waits for gate before it starts its clock, so that what was sent is all
// queued by then; like the core, it times the packets behind the first.
void ReadBacklog(int fd, size_t size, size_t count, int gate, int done) {
    char go;
    if (read(gate, &go, 1) != 1) _exit(1);
    std::vector<uint8_t> buffer(IpcPacketMaxSize);
    size_t bytes = 0;
    int64_t start = NowNs();
    for (size_t i = 0; i < count; ++i) {
        if (i == 1) start = NowNs();
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) _exit(2);
        bytes += static_cast<size_t>(got);
    }
    const int64_t span = NowNs() - start;
    if (write(done, &span, sizeof span) != sizeof span) _exit(4);
    _exit(bytes == size * count ? 0 : 3);
}

// Room on the writer's end for a whole burst, so that it is queued before the reader begins.
void WidenSendBuffer(int fd) {
    const int bytes = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Seconds the reader took, or -1.
double BacklogReference(size_t size, size_t count) {
    Pair pair;
    Pipe gate, sent, done;
    WidenSendBuffer(pair.a);
    const pid_t reader = Spawn([&] {
        close(pair.a);
        ReadBacklog(pair.b, size, count, gate.read, done.write);
    });
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count, sent.read, MSG_DONTWAIT);
    });
    close(pair.a);
    close(pair.b);
    // A reader that fails ends the read below rather than leave it waiting.
    close(done.write);
    done.write = -1;
    const bool let = write(sent.write, "g", 1) == 1;
    const bool wrote = Reap(writer);
    const bool go = write(gate.write, "g", 1) == 1;
    int64_t span = -1;
    if (read(done.read, &span, sizeof span) != sizeof span) span = -1;
    const bool ok = Reap(reader) && let && wrote && go;
    return ok && span > 0 ? span / 1e9 : -1;
}

std::atomic<size_t> ioctlCalls{0};
// Set: the first IOCTL holds the I/O thread until released, so that a burst queues behind it.
bool ioctlHoldFirst = false;
bool ioctlReleased = false;
std::condition_variable ioctlRelease;
std::atomic<size_t> ioctlBytes{0};
// The run waits for the last packet asleep, so that on few processors it takes none from the link.
size_t ioctlTarget = 0;
int64_t ioctlEnd = 0;
std::mutex ioctlMutex;
std::condition_variable ioctlDone;

int32_t CountingIoctl(void* in, void*) {
    const auto* ioctl = static_cast<const _IoctlParmsIn*>(in);
    ioctlBytes.fetch_add(ioctl->length, std::memory_order_relaxed);
    if (ioctlHoldFirst && ioctlCalls.load(std::memory_order_relaxed) == 0) {
        std::unique_lock<std::mutex> lock(ioctlMutex);
        ioctlRelease.wait(lock, [] { return ioctlReleased; });
    }
    if (ioctlCalls.load(std::memory_order_relaxed) + 1 == ioctlTarget) {
        std::lock_guard<std::mutex> lock(ioctlMutex);
        ioctlEnd = NowNs();
        ioctlCalls.fetch_add(1, std::memory_order_release);
        ioctlDone.notify_all();
        return 0;
    }
    ioctlCalls.fetch_add(1, std::memory_order_release);
    return 0;
}

// A core with its channel on one end of pair and its I/O thread running, and one plugin of index
// 5 whose IOCTL counts what arrives. Nothing else of the run sequence is started. The bare
// process at the other end is forked before this exists, while the program has one thread.
struct LinkedCore {
    Pair& pair;
    dvrcore core{"/nonexistent/dvrcore"};
    std::thread io;

    explicit LinkedCore(Pair& socketPair) : pair(socketPair) {
        PLUGININFO plugin;
        plugin.IOCTL = CountingIoctl;
        plugin.loadOut.pluginId = 0x50000;
        plugin.filename = "bench.so";
        {
            std::lock_guard<SharedMutex> lock(CoreTestAccess::pluginsMutex(core));
            CoreTestAccess::plugins(core).push_back(std::move(plugin));
        }
        if (!CoreTestAccess::supervisorChannel(core).OpenIpcChannel(pair.b)) std::exit(1);
        CoreTestAccess::supervisorChannel(core).StartIpcReceive();
        io = std::thread([this] {
            auto work = boost::asio::make_work_guard(CoreTestAccess::ioService(core));
            CoreTestAccess::ioService(core).run();
        });
    }
    ~LinkedCore() {
        CoreTestAccess::ioService(core).stop();
        io.join();
        close(pair.a);
    }
};

double ToPlugin(size_t size, size_t count) {
    ioctlCalls.store(0);
    ioctlBytes.store(0);
    ioctlTarget = count;
    Pair pair;
    Pipe gate;
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count, gate.read);
    });
    int64_t start, end;
    bool let;
    {
        LinkedCore linked(pair);
        start = NowNs();
        let = write(gate.write, "g", 1) == 1;
        // A writer that fails leaves the count short: given up after a minute.
        std::unique_lock<std::mutex> lock(ioctlMutex);
        const bool all = ioctlDone.wait_for(lock, std::chrono::seconds(60), [&] {
            return !let || ioctlCalls.load(std::memory_order_acquire) >= count;
        });
        end = all ? ioctlEnd : -1;
    }
    const bool ok = Reap(writer) && let && ioctlBytes.load() == size * count;
    return Span(ok, start, end);
}

// The core takes count - 1 packets queued while its I/O thread was held in the first one's IOCTL.
double BacklogToPlugin(size_t size, size_t count) {
    ioctlCalls.store(0);
    ioctlBytes.store(0);
    ioctlTarget = count;
    ioctlHoldFirst = true;
    ioctlReleased = false;
    Pair pair;
    Pipe gate;
    WidenSendBuffer(pair.a);
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count, gate.read, MSG_DONTWAIT);
    });
    int64_t start = 0, end = -1;
    bool let, wrote;
    {
        LinkedCore linked(pair);
        let = write(gate.write, "g", 1) == 1;
        wrote = Reap(writer);
        std::unique_lock<std::mutex> lock(ioctlMutex);
        start = NowNs();
        ioctlReleased = true;
        ioctlRelease.notify_all();
        const bool all = ioctlDone.wait_for(lock, std::chrono::seconds(60), [&] {
            return !let || !wrote || ioctlCalls.load(std::memory_order_acquire) >= count;
        });
        if (all) end = ioctlEnd;
    }
    ioctlHoldFirst = false;
    const bool ok = let && wrote && ioctlBytes.load() == size * count;
    return Span(ok, start, end);
}

double FromPlugin(size_t size, size_t count) {
    Pair pair;
    Pipe done;
    const pid_t reader = Spawn([&] {
        close(pair.b);
        ReadPackets(pair.a, size, count, done.write);
    });
    close(done.write);
    done.write = -1;
    int64_t start = 0, end = -1;
    bool ok;
    {
        LinkedCore linked(pair);
        std::thread plugin([&] {
            start = NowNs();
            for (size_t i = 0; i < count; ++i) {
                for (;;) {
                    void* packet = std::malloc(size);
                    std::memset(packet, 0x44, 16);
                    _EventParmsIn event{};
                    event.recordSize = sizeof event;
                    event.version = 1;
                    event.length = static_cast<int32_t>(size);
                    event.data = packet;
                    event.sourceId = 0x50000;
                    event.kind = KindToSupervisor;
                    _EventParmsOut out{sizeof out, 1, 0};
                    EventCallback(&event, &out);
                    if (out.result == EventAccepted) break;
                    // The send queue is at its bound (tens of milliseconds of the link's work):
                    // the packet was freed; offer another after a nap, as a plugin would, rather
                    // than spin for a processor the link needs.
                    if (out.result != EventNoMemory) std::exit(4);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        plugin.join();
        end = ReadEnd(done);
        ok = Reap(reader);
    }
    return Span(ok, start, end);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Load {
    size_t size;
    size_t count;
};

constexpr const char* VariantNames[3] = {"reference", "to plugin", "from plugin"};

// Interleaved rounds of the three variants for each load; prints a table of medians and ratios.
bool RunTable(const char* placement, const std::vector<Load>& loads, int rounds) {
    using Run = double (*)(size_t, size_t);
    const Run runs[3] = {Reference, ToPlugin, FromPlugin};
    bool failed = false;
    std::printf("\nsupervisor link on %s: packets/s, median of %d interleaved rounds; ratio to the reference "
                "(median of per-round ratios) [lowest..highest]\n",
                placement, rounds);
    std::printf("%-12s %7s %12s %12s %7s %16s\n", "cell", "size", "reference/s", "core/s", "ratio", "range");
    for (const Load& load : loads) {
        std::vector<double> rates[3];
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const int variant = (round + k) % 3;
                const double seconds = runs[variant](load.size, load.count);
                if (seconds < 0) {
                    std::printf("%-12s %6zu B  FAILED\n", VariantNames[variant], load.size);
                    failed = true;
                    continue;
                }
                rates[variant].push_back(load.count / seconds);
            }
        }
        if (rates[0].size() != static_cast<size_t>(rounds)) continue;
        const double reference = Median(rates[0]);
        for (int variant = 1; variant < 3; ++variant) {
            if (rates[variant].size() != static_cast<size_t>(rounds)) continue;
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round) ratios.push_back(rates[variant][round] / rates[0][round]);
            const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
            std::printf("%-12s %5zu B %12.0f %12.0f %7.2f %7.2f..%-7.2f\n", VariantNames[variant], load.size, reference,
                        Median(rates[variant]), Median(ratios), *low, *high);
        }
        const auto [low, high] = std::minmax_element(rates[0].begin(), rates[0].end());
        std::printf("%-12s %5zu B   reference from %.0f to %.0f packets/s\n", "", load.size, *low, *high);
        std::fflush(stdout);
    }
    return !failed;
}

int Usage(const char* name) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--cores whole|2|both]\n"
                 "       %s --only reference|to|from|backlog-reference|backlog-to --size BYTES [--count N] [--runs N]\n"
                 "          (one cell, for profiles)\n",
                 name, name);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string cores = "both", only;
    size_t size = 64, count = 0;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--rounds" && hasValue)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--cores" && hasValue)
            cores = argv[++i];
        else if (arg == "--only" && hasValue)
            only = argv[++i];
        else if (arg == "--size" && hasValue)
            size = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--count" && hasValue)
            count = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--runs" && hasValue)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            return Usage(argv[0]);
    }
    if (cores != "whole" && cores != "2" && cores != "both") return Usage(argv[0]);
    // Sizes the channel accepts as one packet.
    if (size < IpcPacketHeaderSize || size > IpcPacketMaxSize) return Usage(argv[0]);

    if (!only.empty()) {
        double (*run)(size_t, size_t) = nullptr;
        if (only == "reference") run = Reference;
        if (only == "to") run = ToPlugin;
        if (only == "from") run = FromPlugin;
        if (only == "backlog-reference") run = BacklogReference;
        if (only == "backlog-to") run = BacklogToPlugin;
        // A burst the widened socket buffer holds whole.
        if (run == BacklogReference || run == BacklogToPlugin) count = count ? count : (size <= 4096 ? 4000 : 100);
        if (!run) return Usage(argv[0]);
        if (count == 0) count = size <= 4096 ? 400000 : 20000;
        for (int i = 0; i < runs; ++i) {
            const double seconds = run(size, count);
            if (seconds < 0) {
                std::printf("FAILED\n");
                return 1;
            }
            std::printf("%-12s %6zu B  %8zu packets  %10.0f packets/s\n", only.c_str(), size, count, count / seconds);
        }
        return 0;
    }

    const std::vector<Load> loads = {{64, 400000}, {65536, 20000}};
    bool ok = true;
    // The children and the I/O thread inherit the affinity set before they start.
    cpu_set_t whole;
    CPU_ZERO(&whole);
    sched_getaffinity(0, sizeof whole, &whole);
    if (cores != "2") {
        const std::string placement = "the whole machine (" + std::to_string(CPU_COUNT(&whole)) + " processors)";
        ok = RunTable(placement.c_str(), loads, rounds) && ok;
    }
    if (cores != "whole") {
        cpu_set_t two;
        CPU_ZERO(&two);
        int pair[2] = {-1, -1};
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &whole)) {
                CPU_SET(cpu, &two);
                pair[taken++] = cpu;
            }
        }
        if (CPU_COUNT(&two) < 2 || sched_setaffinity(0, sizeof two, &two) != 0) {
            std::fprintf(stderr, "cannot run on two processors\n");
            ok = false;
        } else {
            const std::string placement = "2 processors (" + std::to_string(pair[0]) + "," + std::to_string(pair[1]) + ")";
            ok = RunTable(placement.c_str(), loads, rounds) && ok;
            sched_setaffinity(0, sizeof whole, &whole);
        }
    }
    return ok ? 0 : 1;
}
