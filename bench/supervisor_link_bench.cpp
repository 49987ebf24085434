// Packets per second and bytes per second over the supervisor link, in-process through the core's
// own channel code, beside the same socket pair driven by two bare processes:
//   reference     a bare writer process -> a bare reader process
//   to plugin     a bare writer process (the supervisor) -> the core's receive and framing -> a
//                 plugin's IOCTL (an entry point inside this program)
//   from plugin   a plugin thread raising KindToSupervisor events (malloc'd packets) -> the core's
//                 send queue -> a bare reader process (the supervisor); a packet refused at the
//                 queue's bound is offered again
// Each figure is the best of three runs, timed from the start of the transfer until the last
// packet has been taken in by the receiving side.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Sends count packets of size bytes, each with a valid header for plugin index 5.
void WritePackets(int fd, size_t size, size_t count) {
    std::vector<uint8_t> packet(size, 0x33);
    IpcPacketHeader header{static_cast<uint32_t>(size), 5u << 20, 3, 0};
    std::memcpy(packet.data(), &header, sizeof header);
    for (size_t i = 0; i < count; ++i) {
        if (send(fd, packet.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            std::perror("send");
            _exit(1);
        }
    }
}

// Receives count messages; exits nonzero if they do not add up to count * size bytes.
void ReadPackets(int fd, size_t size, size_t count) {
    std::vector<uint8_t> buffer(IpcPacketMaxSize);
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) _exit(2);
        bytes += static_cast<size_t>(got);
    }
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

double Reference(size_t size, size_t count) {
    Pair pair;
    const auto start = Clock::now();
    const pid_t reader = Spawn([&] {
        close(pair.a);
        ReadPackets(pair.b, size, count);
    });
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count);
    });
    close(pair.a);
    close(pair.b);
    const bool ok = Reap(writer) && Reap(reader);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1;
}

std::atomic<size_t> ioctlCalls{0};
std::atomic<size_t> ioctlBytes{0};
// The run waits for the last packet asleep, so that on few processors it takes none from the link.
size_t ioctlTarget = 0;
std::mutex ioctlMutex;
std::condition_variable ioctlDone;

int32_t CountingIoctl(void* in, void*) {
    const auto* ioctl = static_cast<const _IoctlParmsIn*>(in);
    ioctlBytes.fetch_add(ioctl->length, std::memory_order_relaxed);
    if (ioctlCalls.fetch_add(1, std::memory_order_release) + 1 == ioctlTarget) {
        std::lock_guard<std::mutex> lock(ioctlMutex);
        ioctlDone.notify_all();
    }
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
    const auto start = Clock::now();
    const pid_t writer = Spawn([&] {
        close(pair.b);
        WritePackets(pair.a, size, count);
    });
    LinkedCore linked(pair);
    {
        std::unique_lock<std::mutex> lock(ioctlMutex);
        ioctlDone.wait(lock, [&] { return ioctlCalls.load(std::memory_order_acquire) >= count; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ok = Reap(writer) && ioctlBytes.load() == size * count;
    return ok ? seconds : -1;
}

double FromPlugin(size_t size, size_t count) {
    Pair pair;
    const auto start = Clock::now();
    const pid_t reader = Spawn([&] {
        close(pair.b);
        ReadPackets(pair.a, size, count);
    });
    LinkedCore linked(pair);
    std::thread plugin([&] {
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
                // The send queue is at its bound: the packet was freed; offer another once it moves.
                if (out.result != EventNoMemory) std::exit(4);
                std::this_thread::yield();
            }
        }
    });
    plugin.join();
    const bool ok = Reap(reader);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1;
}

template <typename Run>
void Report(const char* name, size_t size, size_t count, Run&& run) {
    double best = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double seconds = run(size, count);
        if (seconds < 0) {
            std::printf("%-12s %6zu B  FAILED\n", name, size);
            return;
        }
        if (best < 0 || seconds < best) best = seconds;
    }
    std::printf("%-12s %6zu B  %8zu packets  %10.0f packets/s  %9.1f MB/s\n", name, size, count, count / best,
                count * size / best / 1e6);
    std::fflush(stdout);
}

}  // namespace

int main() {
    struct Load {
        size_t size;
        size_t count;
    };
    for (const Load& load : {Load{64, 200000}, Load{65536, 4000}}) {
        Report("reference", load.size, load.count, Reference);
        Report("to plugin", load.size, load.count, ToPlugin);
        Report("from plugin", load.size, load.count, FromPlugin);
    }
    return 0;
}
