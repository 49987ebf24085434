// Event delivery figures, on the whole machine and again on two processors: the real daemon end to end (a producer
// plugin's worker threads raising to consumer plugins), beside in-process references that do the same work: the plain
// form (one mutex and condition variable, one event taken per lock, an ordered multimap for holds), ZeroMQ inproc
// push/pull, moodycamel's BlockingConcurrentQueue (a producer token per raising thread, up to 64 taken at a time), a
// bare single-producer single-consumer ring between the same two threads (the limit of a hand-off, for the cells of
// one producer), and one thread with no lock at all. The dispatching thread and each raising thread sit on the same
// processors for the daemon as for every reference: apart (the default), together on one processor, or left free.
// Where two threads run moves a hand-off's cost several times over, more than the designs differ. Also the latency of
// an isolated event beside a bare futex wake-up, peak memory with a backlog, and start-up with 100 plugins.
// Whole-process figures come from CLOCK_MONOTONIC stamps the plugins write; in-process ones from this process's
// steady clock.
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifdef DVR_BENCH_ZMQ
#include <zmq.h>
#endif
#ifdef DVR_BENCH_MOODYCAMEL
#include <concurrentqueue/blockingconcurrentqueue.h>
#endif

#include "bench_peers.h"
#include "harness/daemon.h"
#include "harness/files.h"
#include "plugin_host/plugin_abi.h"

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Cell {
    size_t size;
    int consumers;
    int producers;
};

const std::vector<Cell> Cells = {{64, 1, 1},   {64, 1, 4},   {64, 8, 1},   {64, 8, 4},
                                 {4096, 1, 1}, {4096, 1, 4}, {4096, 8, 1}, {4096, 8, 4}};

// --scale: more events per measurement, for a profile of one cell.
uint64_t eventScale = 1;

uint64_t EventsFor(size_t size) {
    return (size <= 64 ? 1000000 : 300000) * eventScale;
}

// Where the threads of a measurement run: the one that dispatches, and raiser t on raisers[t % n].
// -1 and empty: left to the scheduler.
struct Placement {
    int dispatcher = -1;
    std::vector<int> raisers;
    int Raiser(int t) const { return raisers.empty() ? -1 : raisers[static_cast<size_t>(t) % raisers.size()]; }
};
Placement placement;

void PinThisThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// The dispatching thread of a reference, placed as the daemon's is.
template <typename Body>
std::thread Dispatcher(Body body) {
    return std::thread([body] {
        PinThisThread(placement.dispatcher);
        body();
    });
}

// --- The daemon, end to end.

// --baseline: another build of the daemon, measured in the same rounds.
std::string baselineBinary;

double DaemonRun(const Cell& cell, const std::string& binary) {
    const uint64_t count = EventsFor(cell.size);
    std::string pins;
    for (int t = 0; t < cell.producers; ++t)
        if (placement.Raiser(t) >= 0) pins += "pin" + std::to_string(t) + "=" + std::to_string(placement.Raiser(t) + 1) + "\n";
    Daemon daemon;
    AddPeer(daemon, "producer",
            "id=0x200000\nrole=1\ncount=" + std::to_string(count) + "\nsize=" + std::to_string(cell.size) +
                "\nthreads=" + std::to_string(cell.producers) + "\n" + pins);
    if (!binary.empty())
        fs::copy_file(binary, daemon.BinDir() + "/dvrcore", fs::copy_options::overwrite_existing);
    for (int c = 0; c < cell.consumers; ++c)
        AddPeer(daemon, "consumer" + std::to_string(c),
                "id=" + std::to_string((0x30 + c) << 16) + "\nrole=2\nexpect=" + std::to_string(count) + "\n" +
                    (c == 0 && placement.dispatcher >= 0 ? "pin=" + std::to_string(placement.dispatcher + 1) + "\n"
                                                          : ""));
    daemon.Start();
    if (!daemon.WaitStarted()) {
        std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.Errors().c_str());
        return -1;
    }
    daemon.WriteFile("go", "");
    int64_t end = 0;
    for (int c = 0; c < cell.consumers; ++c) {
        const std::string name = "consumer" + std::to_string(c) + ".end";
        if (!WaitFile(daemon, name, std::chrono::seconds(120))) {
            std::fprintf(stderr, "%s never came\n", name.c_str());
            return -1;
        }
        end = std::max<int64_t>(end, ReadNumber(daemon.WorkDir() + "/" + name));
    }
    const int64_t start = ReadNumber(daemon.WorkDir() + "/producer.start");
    if (start <= 0 || end <= start) {
        std::fprintf(stderr, "unusable stamps: start %lld end %lld\n", static_cast<long long>(start),
                     static_cast<long long>(end));
        return -1;
    }
    daemon.Signal(SIGTERM);
    daemon.WaitExit();
    return static_cast<double>(count) * 1e9 / static_cast<double>(end - start);
}

double DaemonEventsPerSecond(const Cell& cell) { return DaemonRun(cell, ""); }
double BaselineEventsPerSecond(const Cell& cell) {
    return baselineBinary.empty() ? -2.0 : DaemonRun(cell, baselineBinary);
}

// --- In-process references: same record copies, same payload copies, same receivers.

// What a consumer plugin's Write does here, so the references pay what the daemon's consumers
// pay: a record copied for the call, a call the compiler cannot see through or drop, a look at
// the payload and the count.
struct Receiver {
    uint64_t received = 0;
};

__attribute__((noinline)) int32_t ReceiverWrite(Receiver* receiver, void* in, void*) {
    const auto* event = static_cast<const _WriteParmsIn*>(in);
    if (event->sourceId == CoreId) return 0;
    if (event->data && event->length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(event->data);
        const uint8_t touched = static_cast<uint8_t>(bytes[0] + bytes[event->length - 1]);
        asm volatile("" : : "r"(touched));
    }
    ++receiver->received;
    return 0;
}

int32_t (*volatile receiverWrite)(Receiver*, void*, void*) = ReceiverWrite;

struct Receivers {
    explicit Receivers(int n) : receivers(static_cast<size_t>(n)) {}
    void Deliver(int index, const _EventParmsIn& event) {
        _WriteParmsIn in;
        std::memset(&in, 0, sizeof in);
        in.recordSize = sizeof in;
        in.version = 1;
        in.length = event.length;
        in.data = event.data;
        in.sourceId = event.sourceId;
        in.kind = event.kind;
        in.classBits = event.classBits;
        _WriteParmsOut out;
        std::memset(&out, 0, sizeof out);
        receiverWrite(&receivers[static_cast<size_t>(index)], &in, &out);
    }
    std::vector<Receiver> receivers;
};

_EventParmsIn Copied(const _EventParmsIn& raised) {
    _EventParmsIn local;
    std::memcpy(&local, &raised, sizeof local);
    void* copy = std::malloc(static_cast<size_t>(raised.length));
    std::memcpy(copy, raised.data, static_cast<size_t>(raised.length));
    local.data = copy;
    return local;
}

_EventParmsIn Raised(std::vector<uint8_t>& payload) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.recordSize = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(payload.size());
    event.data = payload.data();
    event.sourceId = 0x200000;
    event.kind = KindMask0;
    event.classBits = 0x1;
    return event;
}

template <typename Raise>
void RunProducers(const Cell& cell, uint64_t count, Raise raise) {
    std::vector<std::thread> threads;
    for (int t = 0; t < cell.producers; ++t) {
        const uint64_t share = count / static_cast<uint64_t>(cell.producers) +
                               (static_cast<uint64_t>(t) < count % static_cast<uint64_t>(cell.producers) ? 1 : 0);
        threads.emplace_back([&, share, t] {
            PinThisThread(placement.Raiser(t));
            std::vector<uint8_t> payload(cell.size, 0x5a);
            const _EventParmsIn event = Raised(payload);
            for (uint64_t i = 0; i < share; ++i) raise(event);
        });
    }
    for (auto& thread : threads) thread.join();
}

double PlainEventsPerSecond(const Cell& cell) {
    const uint64_t count = EventsFor(cell.size);
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<_EventParmsIn> queue;
    std::mutex holdsMutex;
    std::multimap<const void*, uint64_t> holds;
    Receivers receivers(cell.consumers);
    auto add = [&](const void* address, uint64_t holder) {
        std::lock_guard<std::mutex> lock(holdsMutex);
        holds.emplace_hint(holds.upper_bound(address), address, holder);
    };
    auto release = [&](const void* address, uint64_t holder) {
        std::lock_guard<std::mutex> lock(holdsMutex);
        auto [first, last] = holds.equal_range(address);
        bool removed = false;
        while (first != last) {
            if (first->second == holder) {
                first = holds.erase(first);
                removed = true;
            } else {
                ++first;
            }
        }
        return removed && holds.find(address) == holds.end();
    };
    const auto start = Clock::now();
    std::thread dispatcher = Dispatcher([&] {
        for (uint64_t done = 0; done < count; ++done) {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [&] { return !queue.empty(); });
            const _EventParmsIn event = queue.front();
            queue.pop_front();
            lock.unlock();
            add(event.data, CoreId);
            for (int c = 0; c < cell.consumers; ++c) {
                const uint64_t id = static_cast<uint64_t>(0x30 + c) << 16;
                add(event.data, id);
                receivers.Deliver(c, event);
                release(event.data, id);
            }
            if (release(event.data, CoreId)) std::free(event.data);
        }
    });
    RunProducers(cell, count, [&](const _EventParmsIn& raised) {
        const _EventParmsIn local = Copied(raised);
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(local);
        }
        queueCondition.notify_one();
    });
    dispatcher.join();
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

#ifdef DVR_BENCH_ZMQ
double ZmqEventsPerSecond(const Cell& cell) {
    const uint64_t count = EventsFor(cell.size);
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    int unlimited = 0;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    zmq_bind(pull, "inproc://events");
    Receivers receivers(cell.consumers);
    const auto start = Clock::now();
    std::thread dispatcher = Dispatcher([&] {
        for (uint64_t done = 0; done < count; ++done) {
            _EventParmsIn event;
            if (zmq_recv(pull, &event, sizeof event, 0) != static_cast<int>(sizeof event)) break;
            for (int c = 0; c < cell.consumers; ++c) receivers.Deliver(c, event);
            std::free(event.data);
        }
    });
    std::mutex socketsMutex;
    std::vector<void*> sockets;
    std::vector<std::thread> threads;
    for (int t = 0; t < cell.producers; ++t) {
        const uint64_t share = count / static_cast<uint64_t>(cell.producers) +
                               (static_cast<uint64_t>(t) < count % static_cast<uint64_t>(cell.producers) ? 1 : 0);
        threads.emplace_back([&, share, t] {
            PinThisThread(placement.Raiser(t));
            void* push = zmq_socket(context, ZMQ_PUSH);
            zmq_setsockopt(push, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
            zmq_connect(push, "inproc://events");
            std::vector<uint8_t> payload(cell.size, 0x5a);
            const _EventParmsIn raised = Raised(payload);
            for (uint64_t i = 0; i < share; ++i) {
                const _EventParmsIn local = Copied(raised);
                zmq_send(push, &local, sizeof local, 0);
            }
            std::lock_guard<std::mutex> lock(socketsMutex);
            sockets.push_back(push);
        });
    }
    for (auto& thread : threads) thread.join();
    dispatcher.join();
    const double rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
    int linger = 0;
    for (void* push : sockets) {
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(push);
    }
    zmq_close(pull);
    zmq_ctx_term(context);
    return rate;
}
#endif

#ifdef DVR_BENCH_MOODYCAMEL
// Queued as a C++ team would: one malloc'ed block holding the record and the payload behind it,
// its address the queue's item.
double MoodycamelEventsPerSecond(const Cell& cell) {
    const uint64_t count = EventsFor(cell.size);
    moodycamel::BlockingConcurrentQueue<_EventParmsIn*> queue;
    Receivers receivers(cell.consumers);
    const auto start = Clock::now();
    std::thread dispatcher = Dispatcher([&] {
        constexpr size_t Bulk = 64;
        _EventParmsIn* events[Bulk];
        for (uint64_t done = 0; done < count;) {
            const size_t taken = queue.wait_dequeue_bulk(events, Bulk);
            for (size_t e = 0; e < taken; ++e) {
                for (int c = 0; c < cell.consumers; ++c) receivers.Deliver(c, *events[e]);
                std::free(events[e]);
            }
            done += taken;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < cell.producers; ++t) {
        const uint64_t share = count / static_cast<uint64_t>(cell.producers) +
                               (static_cast<uint64_t>(t) < count % static_cast<uint64_t>(cell.producers) ? 1 : 0);
        threads.emplace_back([&, share, t] {
            PinThisThread(placement.Raiser(t));
            moodycamel::ProducerToken token(queue);
            std::vector<uint8_t> payload(cell.size, 0x5a);
            const _EventParmsIn raised = Raised(payload);
            const size_t length = static_cast<size_t>(raised.length);
            for (uint64_t i = 0; i < share; ++i) {
                auto* block = static_cast<_EventParmsIn*>(std::malloc(sizeof(_EventParmsIn) + length));
                std::memcpy(block, &raised, sizeof raised);
                block->data = block + 1;
                std::memcpy(block + 1, raised.data, length);
                queue.enqueue(token, block);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    dispatcher.join();
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}
#endif

// The limit of a hand-off between two threads: a ring of records with one writer and one reader,
// each index on a line of its own and the other side's index cached, spinning (and yielding)
// instead of sleeping. Only a single producer can use it.
double BareRingEventsPerSecond(const Cell& cell) {
    if (cell.producers != 1) return -2.0;
    const uint64_t count = EventsFor(cell.size);
    constexpr uint64_t Slots = 4096;
    std::vector<_EventParmsIn> ring(Slots);
    alignas(64) std::atomic<uint64_t> head{0};  // next slot the reader takes
    alignas(64) std::atomic<uint64_t> tail{0};  // next slot the writer fills
    Receivers receivers(cell.consumers);
    const auto start = Clock::now();
    std::thread dispatcher = Dispatcher([&] {
        uint64_t filled = 0;
        for (uint64_t done = 0; done < count; ++done) {
            while (filled == done) {
                filled = tail.load(std::memory_order_acquire);
                if (filled == done) std::this_thread::yield();
            }
            const _EventParmsIn& event = ring[done % Slots];
            for (int c = 0; c < cell.consumers; ++c) receivers.Deliver(c, event);
            std::free(event.data);
            head.store(done + 1, std::memory_order_release);
        }
    });
    std::thread producer([&] {
        PinThisThread(placement.Raiser(0));
        std::vector<uint8_t> payload(cell.size, 0x5a);
        const _EventParmsIn raised = Raised(payload);
        uint64_t freed = 0;
        for (uint64_t i = 0; i < count; ++i) {
            while (i - freed == Slots) {
                freed = head.load(std::memory_order_acquire);
                if (i - freed == Slots) std::this_thread::yield();
            }
            ring[i % Slots] = Copied(raised);
            tail.store(i + 1, std::memory_order_release);
        }
    });
    producer.join();
    dispatcher.join();
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

double OneThreadEventsPerSecond(const Cell& cell) {
    const uint64_t count = EventsFor(cell.size);
    Receivers receivers(cell.consumers);
    std::vector<uint8_t> payload(cell.size, 0x5a);
    const _EventParmsIn raised = Raised(payload);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        const _EventParmsIn event = Copied(raised);
        for (int c = 0; c < cell.consumers; ++c) receivers.Deliver(c, event);
        std::free(event.data);
    }
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Latency.

struct Percentiles {
    double median, p99;
};

Percentiles Of(std::vector<int64_t> ns) {
    if (ns.empty()) return {-1, -1};
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2] / 1000.0, ns[ns.size() * 99 / 100] / 1000.0};
}

Percentiles DaemonIsolatedLatency(int events) {
    Daemon daemon;
    AddPeer(daemon, "producer",
            "id=0x200000\nrole=1\nsize=64\nspacing_us=1000\ncount=" + std::to_string(events) + "\n");
    AddPeer(daemon, "consumer", "id=0x300000\nrole=2\nlatency=1\nexpect=" + std::to_string(events) + "\n");
    daemon.Start();
    if (!daemon.WaitStarted()) return {-1, -1};
    daemon.WriteFile("go", "");
    WaitFile(daemon, "consumer.end", std::chrono::seconds(60));
    daemon.Signal(SIGTERM);
    daemon.WaitExit();
    std::vector<int64_t> ns;
    std::ifstream file(daemon.WorkDir() + "/consumer.latency");
    for (long long value; file >> value;) ns.push_back(value);
    return Of(ns);
}

Percentiles FutexWakeLatency(int wakes) {
    std::atomic<uint32_t> word{0};
    std::atomic<int64_t> stamp{0};
    std::vector<int64_t> ns;
    std::thread waiter([&] {
        for (int i = 0; i < wakes; ++i) {
            while (word.load() == 0)
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() -
                         stamp.load());
            word.store(0);
        }
    });
    for (int i = 0; i < wakes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stamp.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        word.store(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        while (word.load() != 0) std::this_thread::yield();
    }
    waiter.join();
    return Of(ns);
}

// --- How far apart two processors are: the time one cache line takes to pass from one to the
// other and back, halved, with a thread pinned on each. On a machine whose processors share
// caches in groups it tells whether the two share one, which moves every two-processor figure.

double LineHandOffNs(int first, int second) {
    constexpr int HandOffs = 20000;
    alignas(64) std::atomic<int> turn{0};
    const auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    };
    std::atomic<bool> pinned{true};
    std::thread other([&] {
        if (!pin(second)) pinned.store(false);
        for (int i = 0; i < HandOffs && pinned.load(std::memory_order_relaxed); ++i) {
            while (turn.load(std::memory_order_acquire) != 2 * i + 1 && pinned.load(std::memory_order_relaxed)) {
            }
            turn.store(2 * i + 2, std::memory_order_release);
        }
    });
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    if (!pin(first)) pinned.store(false);
    const auto start = Clock::now();
    for (int i = 0; i < HandOffs && pinned.load(std::memory_order_relaxed); ++i) {
        turn.store(2 * i + 1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 2 * i + 2 && pinned.load(std::memory_order_relaxed)) {
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2.0 * HandOffs);
    other.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return pinned.load() ? ns : -1;
}

// --- Memory with a backlog; start-up with many plugins.

std::pair<long, long> PeakRssKb(uint64_t backlog) {
    long idle = -1, loaded = -1;
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t count = pass == 0 ? 1 : backlog;
        Daemon daemon;
        AddPeer(daemon, "producer", "id=0x200000\nrole=1\nsize=64\ncount=" + std::to_string(count) + "\n");
        AddPeer(daemon, "consumer", "id=0x300000\nrole=2\nblock=1\nexpect=" + std::to_string(count) + "\n");
        daemon.Start();
        if (!daemon.WaitStarted()) return {-1, -1};
        daemon.WriteFile("go", "");
        WaitFile(daemon, "consumer.end", std::chrono::seconds(60));
        (pass == 0 ? idle : loaded) = PeakResidentKb(daemon.Pid());
        daemon.Signal(SIGTERM);
        daemon.WaitExit();
    }
    return {idle, loaded};
}

void ManyPlugins(int plugins) {
    Daemon daemon;
    for (int i = 0; i < plugins; ++i)
        AddPeer(daemon, "small" + std::to_string(i), "id=" + std::to_string((i + 1) << 16) + "\nrole=0\n");
    const auto start = Clock::now();
    daemon.Start();
    const bool started = daemon.WaitStarted(std::chrono::seconds(60));
    const double toStarted = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    daemon.Signal(SIGTERM);
    daemon.WaitExit();

    double dlopenMs = 0;
    for (int i = 0; i < plugins; ++i) {
        const std::string path = daemon.PluginDir() + "/small" + std::to_string(i) + ".so";
        const auto before = Clock::now();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        dlopenMs += std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        if (handle) dlclose(handle);
    }
    std::printf(
        "%d small plugins: start to \"successfully started\" %.1f ms (whole process%s); "
        "sum of their dlopen times %.1f ms (in-process)\n",
        plugins, toStarted, started ? "" : ", NOT STARTED", dlopenMs);
}

constexpr double NotBuilt = -3.0;      // the reference's library was not found at build time
constexpr double NotApplicable = -2.0;  // the reference cannot run this cell

double Median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    return n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
}

// Median and range of repeated measurements, in millions of events per second.
std::string Summary(std::vector<double> rates) {
    char text[64];
    if (rates.empty()) return "-";
    const double least = *std::min_element(rates.begin(), rates.end());
    if (least == NotApplicable) return "-";
    if (least == NotBuilt) return "not built";
    if (least < 0) return "failed";
    std::sort(rates.begin(), rates.end());
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", Median(rates) / 1e6, rates.front() / 1e6, rates.back() / 1e6);
    return text;
}

// The daemon's median over a reference's, or "-".
std::string Ratio(const std::vector<double>& daemon, const std::vector<double>& reference) {
    if (daemon.empty() || reference.empty()) return "-";
    if (*std::min_element(daemon.begin(), daemon.end()) < 0) return "-";
    if (*std::min_element(reference.begin(), reference.end()) < 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", Median(daemon) / Median(reference));
    return text;
}

enum Measure { Daemon_, Baseline, Plain, ZeroMq, Moodycamel, BareRing, OneThread, Measures };
const char* const MeasureNames[Measures] = {"daemon", "base", "plain", "zeromq", "moodycamel", "ring", "one"};

enum class PlaceAs { Apart, Together, Free };

// Every cell is measured `repetitions` times. Rounds go over all cells, and within a cell the
// order of the measurements turns each round, so drift of the machine hits all alike.
// cpus: the processors the grid runs on. Apart, the dispatching thread takes the first and the
// raisers one each of the next four (on two processors, all the second); the line hand-off
// between the first two is measured before each round.
// Together, every one of them shares the first.
void RunGrid(const char* where, int repetitions, int onlyMeasure, int onlyCell, const std::vector<int>& cpus,
             PlaceAs placeAs) {
    placement = Placement{};
    if (placeAs == PlaceAs::Apart && cpus.size() >= 2) {
        placement.dispatcher = cpus[0];
        for (size_t i = 1; i < cpus.size() && i <= 4; ++i) placement.raisers.push_back(cpus[i]);
    } else if (placeAs == PlaceAs::Together && !cpus.empty()) {
        placement.dispatcher = cpus[0];
        placement.raisers.push_back(cpus[0]);
    }
    const int pair[2] = {cpus.size() >= 2 ? cpus[0] : -1, cpus.size() >= 2 ? cpus[1] : -1};
    using Run = double (*)(const Cell&);
    const Run runs[Measures] = {DaemonEventsPerSecond, BaselineEventsPerSecond, PlainEventsPerSecond,
#ifdef DVR_BENCH_ZMQ
                                ZmqEventsPerSecond,
#else
                                [](const Cell&) { return NotBuilt; },
#endif
#ifdef DVR_BENCH_MOODYCAMEL
                                MoodycamelEventsPerSecond,
#else
                                [](const Cell&) { return NotBuilt; },
#endif
                                BareRingEventsPerSecond, OneThreadEventsPerSecond};
    std::vector<std::array<std::vector<double>, Measures>> rates(Cells.size());
    std::string handOffs;
    for (int round = 0; round < repetitions; ++round) {
        std::fprintf(stderr, "%s: round %d of %d\r", where, round + 1, repetitions);
        if (pair[1] >= 0) handOffs += " " + std::to_string(static_cast<long>(LineHandOffNs(pair[0], pair[1]) + 0.5));
        for (size_t c = 0; c < Cells.size(); ++c) {
            if (onlyCell >= 0 && static_cast<size_t>(onlyCell) != c) continue;
            for (int m = 0; m < Measures; ++m) {
                const int which = (m + round) % Measures;
                if (onlyMeasure >= 0 && !(onlyMeasure & (1 << which))) continue;
                if (which == Baseline && baselineBinary.empty()) continue;
                rates[c][static_cast<size_t>(which)].push_back(runs[which](Cells[c]));
            }
        }
    }
    std::fprintf(stderr, "\n");
    std::printf(
        "million events per second on %s, median (min-max) of %d runs\n"
        "(daemon: whole process, producer plugin to consumer plugins; references: in-process;\n"
        " /zmq /mc /ring: the daemon's median over zeromq's, moodycamel's and the bare ring's%s)\n",
        where, repetitions, baselineBinary.empty() ? "" : "; base, /base: the daemon given with --baseline");
    if (placement.dispatcher >= 0) {
        std::printf("placement, the same for the daemon and every reference: dispatching thread on processor %d, raiser t on",
                    placement.dispatcher);
        for (const int cpu : placement.raisers) std::printf(" %d", cpu);
        std::printf(placement.raisers.size() > 1 ? " (t modulo %zu)" : "", placement.raisers.size());
        std::printf("\n");
    } else {
        std::printf("placement: every thread left to the scheduler\n");
    }
    std::printf("%-7s %-4s %-4s", "payload", "cons", "prod");
    const auto shown = [](int m) { return m != Baseline || !baselineBinary.empty(); };
    for (int m = 0; m < Measures; ++m)
        if (shown(m)) std::printf(" %-20s", MeasureNames[m]);
    std::printf(" %-6s %-6s %-6s%s\n", "/zmq", "/mc", "/ring", baselineBinary.empty() ? "" : " /base");
    for (size_t c = 0; c < Cells.size(); ++c) {
        const Cell& cell = Cells[c];
        if (onlyCell >= 0 && static_cast<size_t>(onlyCell) != c) continue;
        std::printf("%-7zu %-4d %-4d", cell.size, cell.consumers, cell.producers);
        for (int m = 0; m < Measures; ++m)
            if (shown(m)) std::printf(" %-20s", Summary(rates[c][static_cast<size_t>(m)]).c_str());
        std::printf(" %-6s %-6s %-6s", Ratio(rates[c][Daemon_], rates[c][ZeroMq]).c_str(),
                    Ratio(rates[c][Daemon_], rates[c][Moodycamel]).c_str(),
                    Ratio(rates[c][Daemon_], rates[c][BareRing]).c_str());
        if (!baselineBinary.empty()) std::printf(" %-6s", Ratio(rates[c][Daemon_], rates[c][Baseline]).c_str());
        std::printf("\n");
    }
    if (pair[1] >= 0)
        std::printf("line hand-off between processors %d and %d before each round, ns:%s\n", pair[0], pair[1],
                    handOffs.c_str());
    std::fflush(stdout);
}

enum class Cores { Whole, Two, Both };

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    bool tableOnly = false, skipTable = false;
    int onlyMeasure = -1, onlyCell = -1;  // for profiling: a set of measures (bits), a cell
    Cores cores = Cores::Both;
    PlaceAs placeAs = PlaceAs::Apart;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cores" && i + 1 < argc) {
            const std::string which = argv[++i];
            cores = which == "whole" ? Cores::Whole : which == "2" ? Cores::Two : Cores::Both;
        } else if (arg == "--placement" && i + 1 < argc) {
            const std::string how = argv[++i];
            placeAs = how == "free" ? PlaceAs::Free : how == "together" ? PlaceAs::Together : PlaceAs::Apart;
        } else if (arg == "--baseline" && i + 1 < argc) {
            baselineBinary = argv[++i];
        } else if (arg == "--scale" && i + 1 < argc) {
            eventScale = static_cast<uint64_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--table") {
            tableOnly = true;
        } else if (arg == "--no-table") {
            skipTable = true;
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            onlyMeasure = 0;
            for (std::string name; std::getline(names, name, ',');)
                for (int m = 0; m < Measures; ++m)
                    if (name == MeasureNames[m]) onlyMeasure |= 1 << m;
            tableOnly = true;
        } else if (arg == "--cell" && i + 1 < argc) {
            onlyCell = std::atoi(argv[++i]);
            tableOnly = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--reps N] [--table | --no-table] [--cores whole|2|both] [--placement apart|together|free] [--baseline DVRCORE] [--only daemon|base|plain|zeromq|moodycamel|ring|one[,...]] "
                "[--cell 0..7] [--scale K]\n",
                argv[0]);
            return 2;
        }
    }

    // The grid on the whole machine, then on two processors: the daemon and every thread here
    // inherit the affinity set before they start.
    cpu_set_t whole;
    CPU_ZERO(&whole);
    sched_getaffinity(0, sizeof whole, &whole);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &whole)) allowed.push_back(cpu);
    if (!skipTable && cores != Cores::Two)
        RunGrid("the whole machine", repetitions, onlyMeasure, onlyCell, allowed, placeAs);
    if (!skipTable && cores != Cores::Whole) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (size_t i = 0; i < allowed.size() && i < 2; ++i) CPU_SET(allowed[i], &two);
        if (CPU_COUNT(&two) < 2 || sched_setaffinity(0, sizeof two, &two) != 0) {
            std::fprintf(stderr, "cannot run on two processors\n");
        } else {
            RunGrid("2 processors", repetitions, onlyMeasure, onlyCell, {allowed[0], allowed[1]}, placeAs);
            sched_setaffinity(0, sizeof whole, &whole);
        }
    }
    if (tableOnly) return 0;

    const Percentiles daemon = DaemonIsolatedLatency(2000);
    const Percentiles futex = FutexWakeLatency(2000);
    std::printf("isolated event, raise to delivery (whole process): median %.1f us, p99 %.1f us\n", daemon.median,
                daemon.p99);
    std::printf("bare futex wake-up (in-process):                   median %.1f us, p99 %.1f us\n", futex.median,
                futex.p99);
    const auto [idle, loaded] = PeakRssKb(100000);
    std::printf("peak resident memory: %ld KiB with 1 event, %ld KiB with a backlog of 100000 queued 64-byte events\n",
                idle, loaded);
    ManyPlugins(100);
    return 0;
}
