// The whole road of a capture: a live core with a producer and a plugin that crashes on the
// 5,000th event starting with 'C'; dvrcore-capture records it up to the crash; the capture replays
// into that plugin under the harness and crashes it at the same record, by index and time, every
// time. tshark and capinfos count the records, editcap cuts a capture that replays, and a damaged
// capture replays up to its first bad record, whose offset is named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/capture.h"
#include "dvrcore/replay.h"
#include "harness/daemon.h"
#include "harness/run_program.h"
#include "harness/supervisor_packets.h"
#include "live_view/capture_ring.h"
#include "live_view/control_client.h"

namespace {

using namespace std::chrono_literals;
using dvrcore_capture::Reader;
using dvrcore_capture::Record;
using dvrcore_capture::RecordType;

constexpr unsigned ProducerIndex = 0x30, FixtureIndex = 0x31;
constexpr uint64_t Events = 20004;  // the 5,000th 'C' is event 19,998

std::string Tool(const std::string& name) {
    return std::string(DVR_BINARY_DIR) + "/" + name;
}

std::vector<Record> ReadCapture(const std::string& path, std::string* error) {
    Reader reader;
    std::vector<Record> records;
    if (reader.Open(path)) {
        Record record;
        while (reader.Next(&record)) records.push_back(record);
    }
    *error = reader.Error();
    return records;
}

// The capture of one live run, taken once for all the tests here: a core dies only once.
struct FieldCapture {
    std::string path;
    std::vector<Record> records;
    std::string readError;
    int coreStatus = 0;
    ProgramResult tool;
    mode_t mode = 0;
    const Record* crashRecord = nullptr;  // the 5,000th 'C' event, as the fixture got it
    uint64_t cEvents = 0;
    bool captured = false;
    std::string problem;
};

class Field {
public:
    static FieldCapture& Get() {
        static Field field;
        return field.capture_;
    }

private:
    Field() {
        FieldCapture& c = capture_;
        daemon_.AddPlugin("capture_producer");
        daemon_.AddPlugin("crash_on_nth");
        Daemon::Options options;
        options.supervisor = true;
        daemon_.Start(options);
        SendMessage(daemon_.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity()));
        if (!daemon_.WaitStarted(60s)) {
            c.problem = "the core did not start: " + daemon_.Errors();
            return;
        }
        c.path = daemon_.Root() + "/field.pcapng";
        std::thread tool([&] { c.tool = RunProgram({Tool("dvrcore-capture"), "-w", c.path, "--dir", daemon_.WorkDir()}, 300s); });
        const bool attached = WaitUntil(
            [&] {
                return RunProgram({Tool("dvrcore-top"), "--dir", daemon_.WorkDir(), "--json"}).out.find("\"monitors\":1") !=
                       std::string::npos;
            },
            60s);
        const auto tell = [&](unsigned index, uint32_t type, const std::string& payload) {
            SendMessage(daemon_.SupervisorFd(), IpcPacket(type, TargetOfIndex(index), payload));
        };
        if (attached) {
            tell(ProducerIndex, 2, "<Corv Delta=\"1\"/>");  // a configuration update
            tell(ProducerIndex, 3, "give");                // a keyed request, answered by the fixture
            tell(ProducerIndex, 4, "");                    // and its cancel
            tell(FixtureIndex, 5, "for the fixture");      // a packet the fixture takes by IOCTL 4
            tell(ProducerIndex, 1, std::to_string(Events));
        } else {
            c.problem = "the capture never attached";
            daemon_.Signal(SIGTERM);
        }
        c.coreStatus = daemon_.WaitExit(120s);
        tool.join();
        struct stat status {};
        if (stat(c.path.c_str(), &status) == 0) c.mode = status.st_mode & 07777;
        c.records = ReadCapture(c.path, &c.readError);
        for (const Record& record : c.records) {
            if (record.Type() != RecordType::Event || record.Payload().empty() || record.Payload()[0] != 'C') continue;
            const std::vector<uint16_t> to = record.Delivered();
            if (std::find(to.begin(), to.end(), FixtureIndex) == to.end()) continue;
            if (++c.cEvents == 5000) c.crashRecord = &record;
        }
        c.captured = attached;
    }
    Daemon daemon_;
    FieldCapture capture_;
};

TEST(CaptureRoad, ALiveCoreIsCapturedWholeUpToTheCrashThatEndsIt) {
    const FieldCapture& c = Field::Get();
    ASSERT_TRUE(c.captured) << c.problem;
    EXPECT_EQ(c.coreStatus, 128 + SIGSEGV);
    EXPECT_EQ(c.tool.status, 0) << c.tool.err;
    EXPECT_NE(c.tool.err.find("the core has ended"), std::string::npos) << c.tool.err;
    EXPECT_EQ(c.mode, 0600u);
    ASSERT_EQ(c.readError, "");
    ASSERT_FALSE(c.records.empty());

    // It starts with the core's version and plugin list.
    dvrcore_capture::CoreDescription core;
    std::string why;
    ASSERT_TRUE(dvrcore_capture::ParseCore(c.records[0], &core, &why)) << why;
    EXPECT_FALSE(core.version.empty());
    bool fixtureListed = false;
    for (const auto& plugin : core.plugins)
        if (plugin.declared.pluginId == 0x310000 && plugin.file == "crash_on_nth.so" && plugin.declared.acceptsWrite &&
            plugin.declared.interestMasks[0] == ~uint64_t{0})
            fixtureListed = true;
    EXPECT_TRUE(fixtureListed);

    // Everything that flowed is there, in order, nothing lost: the update, the request, its cancel,
    // the packet, and every event up to the one the fixture died on, which is the last.
    size_t updates = 0, requests = 0, cancels = 0, packetsForFixture = 0, drops = 0, producerEvents = 0;
    const Record* lastEvent = nullptr;
    for (const Record& record : c.records) {
        const auto event = record.Event().event;
        switch (record.Type()) {
            case RecordType::Event:
                if (event.kind & KindConfigUpdate) ++updates;
                if (event.sourceId == 0x300000 && !(event.kind & KindConfigUpdate)) {
                    uint64_t number = 0;
                    std::memcpy(&number, record.Payload().data() + 1, sizeof number);
                    EXPECT_EQ(number, producerEvents) << "record " << record.index;
                    EXPECT_EQ(record.Payload().size(), 256u);
                    ++producerEvents;
                    lastEvent = &record;
                }
                break;
            case RecordType::Request:
                requests += event.key == 0x77;
                break;
            case RecordType::Cancel:
                cancels += event.key == 0x77;
                break;
            case RecordType::PacketIn:
                packetsForFixture += (record.Packet().packetLength == 31 && record.Payload().substr(16) == "for the fixture");
                break;
            case RecordType::Drop:
                ++drops;
                break;
            default:
                break;
        }
    }
    EXPECT_GE(updates, 1u);
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(cancels, 1u);
    EXPECT_EQ(packetsForFixture, 1u);
    EXPECT_EQ(drops, 0u);
    ASSERT_NE(c.crashRecord, nullptr) << c.cEvents << " 'C' events captured";
    EXPECT_EQ(lastEvent, c.crashRecord);
    EXPECT_EQ(producerEvents, 19999u);
}

TEST(CaptureRoad, TheCaptureReplayedCrashesThePluginAtTheSameRecordEveryTime) {
    const FieldCapture& c = Field::Get();
    ASSERT_TRUE(c.crashRecord) << c.problem;
    dvrcore_harness::ReplayOptions fast;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("replay " + std::to_string(run + 1));
        const auto report = dvrcore_harness::ReplayIsolated(TestPluginPath("crash_on_nth"), c.path, fast);
        ASSERT_TRUE(report.ended) << report.Text();
        EXPECT_NE(report.endReason.find("crashed: "), std::string::npos) << report.endReason;
        EXPECT_NE(report.endReason.find("signal 11"), std::string::npos) << report.endReason;
        EXPECT_EQ(report.endIndex, c.crashRecord->index);
        EXPECT_EQ(report.endTimeNs, c.crashRecord->header.timeNs);
        EXPECT_EQ(report.endType, "event");
        EXPECT_TRUE(report.findings.empty()) << report.Text();
    }
    // The tool says the same, by index and time.
    const ProgramResult tool = RunProgram({Tool("dvrcore-replay"), "--fast", c.path, TestPluginPath("crash_on_nth")}, 120s);
    EXPECT_EQ(tool.status, 1) << tool.out << tool.err;
    const std::string where = dvrcore_harness::DescribeRecord(c.crashRecord->index, "event", c.crashRecord->header.timeNs,
                                                              c.records.front().header.timeNs);
    EXPECT_NE(tool.out.find("crashed: the plugin's process died of signal 11"), std::string::npos) << tool.out;
    EXPECT_NE(tool.out.find("while " + where + " was delivered"), std::string::npos) << where << "\n" << tool.out;
}

// Real tools of the ecosystem read what dvrcore-capture wrote.
TEST(CaptureRoad, TsharkAndCapinfosCountTheRecordsEditcapCutsOneThatReplaysAndMergecapMerges) {
    const FieldCapture& c = Field::Get();
    ASSERT_TRUE(c.crashRecord) << c.problem;
    for (const std::string tool : {DVR_TSHARK, DVR_CAPINFOS, DVR_EDITCAP, DVR_MERGECAP})
        ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << ": scripts/setup.sh installs tshark and wireshark-common";
    const std::string records = std::to_string(c.records.size());
    const ProgramResult capinfos = RunProgram({DVR_CAPINFOS, "-c", "-M", c.path}, 120s);
    EXPECT_EQ(capinfos.status, 0) << capinfos.err;
    EXPECT_TRUE(std::regex_search(capinfos.out, std::regex("Number of packets:\\s+" + records + "\\n"))) << capinfos.out;
    const ProgramResult tshark = RunProgram({DVR_TSHARK, "-r", c.path}, 120s);
    EXPECT_EQ(tshark.status, 0) << tshark.err;
    EXPECT_EQ(std::count(tshark.out.begin(), tshark.out.end(), '\n'), static_cast<long>(c.records.size()));

    // The first 3,000 records: before the crash, so the cut replays to its end, clean.
    const std::string cut = c.path + ".cut";
    unlink(cut.c_str());
    const ProgramResult editcap = RunProgram({DVR_EDITCAP, "-r", c.path, cut, "1-3000"}, 120s);
    ASSERT_EQ(editcap.status, 0) << editcap.err;
    std::string error;
    const std::vector<Record> kept = ReadCapture(cut, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(kept.size(), 3000u);
    EXPECT_EQ(kept.back().bytes, c.records[2999].bytes);
    const auto report = dvrcore_harness::ReplayIsolated(TestPluginPath("crash_on_nth"), cut);
    EXPECT_TRUE(report.Clean()) << report.Text();
    EXPECT_EQ(report.records, 3000u);
    EXPECT_GT(report.delivered, 2900u) << report.Text();

    // Merged, two captures read as one, their records by time.
    const std::string merged = c.path + ".merged";
    unlink(merged.c_str());
    const ProgramResult mergecap = RunProgram({DVR_MERGECAP, "-w", merged, cut, cut}, 120s);
    ASSERT_EQ(mergecap.status, 0) << mergecap.err;
    EXPECT_EQ(ReadCapture(merged, &error).size(), 6000u);
    EXPECT_EQ(error, "");
    unlink(merged.c_str());
    unlink(cut.c_str());
}

// A capture cut inside a record, or with a record's length flipped, replays the records before it
// and names the offset; nothing past it reaches the plugin.
TEST(CaptureRoad, ADamagedCaptureReplaysUpToItsFirstBadRecordAndNamesItsOffset) {
    const FieldCapture& c = Field::Get();
    ASSERT_TRUE(c.crashRecord) << c.problem;
    std::string bytes;
    {
        FILE* file = std::fopen(c.path.c_str(), "rb");
        ASSERT_TRUE(file);
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
        std::fclose(file);
    }
    const Record& bad = c.records[1000];
    std::string flipped = bytes;
    flipped[bad.fileOffset + 28] ^= 0x40;  // the record's own size field
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut inside record 1000", bytes.substr(0, bad.fileOffset + 50)},
        {"record 1000's size flipped", flipped},
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.what);
        const std::string path = c.path + ".damaged";
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(damaged.bytes.data(), 1, damaged.bytes.size(), file);
        std::fclose(file);
        const auto report = dvrcore_harness::ReplayIsolated(TestPluginPath("crash_on_nth"), path);
        EXPECT_EQ(report.records, 1000u) << report.Text();
        EXPECT_EQ(report.readErrorOffset, bad.fileOffset);
        EXPECT_EQ(report.readError.rfind("offset " + std::to_string(bad.fileOffset) + ": ", 0), 0u) << report.readError;
        EXPECT_FALSE(report.Clean());
        const ProgramResult tool = RunProgram({Tool("dvrcore-replay"), "--fast", path, TestPluginPath("crash_on_nth")}, 120s);
        EXPECT_EQ(tool.status, 3) << tool.out << tool.err;
        EXPECT_NE(tool.out.find("capture damaged, replayed up to the fault: offset " + std::to_string(bad.fileOffset)),
                  std::string::npos)
            << tool.out;
        unlink(path.c_str());
    }
}

// A capture written here: the replay routes by the plugin's own masks, not by whom the field's core
// delivered to, passes over what is not input or not for it, names each rule broken with its
// record, reports where the capture lost records and ends at a call that hangs.
class BuiltCapture {
public:
    BuiltCapture() {
        char dir[] = "/tmp/dvrcore-replay-test-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        path_ = dir_ + "/built.pcapng";
    }
    ~BuiltCapture() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& Path() const { return path_; }
    void Event(uint64_t kind, const std::string& payload, RecordType type = RecordType::Event) {
        _EventParmsIn event{};
        event.recordSize = sizeof event;
        event.version = 1;
        event.sourceId = 0x300000;
        event.kind = kind;
        event.length = static_cast<int32_t>(payload.size());
        records_.push_back(dvrcore_capture::MakeEventRecord(type, Time(), event, payload.data(),
                                                            static_cast<uint32_t>(payload.size())));
    }
    void Add(const std::string& record) { records_.push_back(record); }
    int64_t Time() { return time_ += 1000; }
    void Write() {
        std::string bytes = dvrcore_capture::Writer::FileHeader("test");
        dvrcore_capture::CoreDescription core;
        core.version = "test";
        bytes += dvrcore_capture::Writer::Block(dvrcore_capture::MakeCoreRecord(1000, core));
        for (const std::string& record : records_) bytes += dvrcore_capture::Writer::Block(record);
        FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

private:
    std::string dir_, path_;
    std::vector<std::string> records_;
    int64_t time_ = 1000;
};

TEST(Replay, RoutesByThePluginsOwnMasksAndNamesEachRuleBrokenWithItsRecord) {
    BuiltCapture capture;
    capture.Event(KindMask0, "fine");  // 1: the field's core reached nobody; this plugin's masks take it
    capture.Event(0, "crash");         // 2: selects no mask: never reaches Write
    capture.Event(KindMask0, "overrun");  // 3: a rule broken
    const std::string packet = IpcPacket(5, TargetOfIndex(0x77), "elsewhere");
    capture.Add(dvrcore_capture::MakePacketRecord(RecordType::PacketIn, capture.Time(), 0, packet.data(),
                                                  static_cast<uint32_t>(packet.size()),
                                                  static_cast<uint32_t>(packet.size())));  // 4: another index
    capture.Event(KindLog, "crash", RecordType::Log);  // 5: not input
    dvrcore_capture::DropBody drops{};
    drops.dropped[static_cast<size_t>(RecordType::Event)] = 2;
    capture.Add(dvrcore_capture::MakeDropRecord(capture.Time(), drops));  // 6
    capture.Event(KindMask0, "hang");   // 7
    capture.Event(KindMask0, "crash");  // 8: never played, the plugin hangs before it
    capture.Write();

    dvrcore_harness::Options options;
    options.callLimit = 2s;
    const auto report =
        dvrcore_harness::ReplayIsolated(TestPluginPath("misbehaving"), capture.Path(), dvrcore_harness::ReplayOptions(), options);
    EXPECT_EQ(report.records, 8u) << report.Text();
    EXPECT_EQ(report.delivered, 3u) << report.Text();
    EXPECT_EQ(report.passed, 5u) << report.Text();  // the core record too
    EXPECT_EQ(report.lost, 2u);
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_NE(report.gaps[0].find("2 event records lost before record 6"), std::string::npos) << report.gaps[0];
    ASSERT_TRUE(report.ended) << report.Text();
    EXPECT_EQ(report.endIndex, 7u);
    EXPECT_EQ(report.endTimeNs, 8000);
    bool overrunAt3 = false, hungAt7 = false;
    for (const auto& finding : report.findings) {
        overrunAt3 |= finding.violation.rule == dvrcore_harness::Rule::BadRecord && finding.index == 3 &&
                      finding.timeNs == 4000;
        hungAt7 |= finding.violation.rule == dvrcore_harness::Rule::CallHung && finding.index == 7;
    }
    EXPECT_TRUE(overrunAt3) << report.Text();
    EXPECT_TRUE(hungAt7) << report.Text();
    EXPECT_NE(report.Text().find("bad-record: "), std::string::npos);
}

// The harness call itself, on a plugin the test loaded: what it raised and what it kept are the
// test's to judge afterwards.
TEST(Replay, TheHarnessCallPlaysIntoAnOpenPluginAndLeavesItOpen) {
    BuiltCapture capture;
    capture.Event(KindMask0, "fine");
    capture.Event(KindMask0, "keep");
    capture.Write();
    dvrcore_harness::Harness bench(TestPluginPath("misbehaving"));
    ASSERT_TRUE(bench.Load().Ok());
    bench.Open();  // it exports no Open; it takes part all the same
    dvrcore_harness::ReplayOptions paced;
    paced.speed = 1;  // the records are 1 us apart: the pace costs nothing here
    const auto report = bench.Replay(capture.Path(), paced);
    EXPECT_TRUE(report.Clean()) << report.Text();
    EXPECT_EQ(report.delivered, 2u);
    bench.Close();
    bench.Unload();
    EXPECT_TRUE(bench.Has(dvrcore_harness::Rule::PayloadNotReleased)) << bench.Report();
}

// What a capture asks of the core is bounded: sizes it cannot honour and a third capture at once
// are refused with a reason, and a capture's place is free again once its client goes.
TEST(CaptureRequest, TheCoreRefusesSizesItCannotHonourAndMoreCapturesThanItServes) {
    Daemon daemon;
    daemon.Start();
    ASSERT_TRUE(daemon.WaitStarted(60s));
    const struct {
        const char* request;
        const char* answer;
    } refused[] = {
        {"capture cap=-1", "error: cap must be a number of bytes up to 8388608\n"},
        {"capture cap=99999999999999999999", "error: cap must be a number of bytes up to 8388608\n"},
        {"capture buffer=10", "error: buffer must be a number of bytes from 65536 to 268435456\n"},
        {"capture buffer=4294967296", "error: buffer must be a number of bytes from 65536 to 268435456\n"},
        {"capture cap=65536 buffer=65536", "error: the buffer must hold four records of the cap at least\n"},
        {"capture type=bogus", "error: unknown record type bogus\n"},
        {"capture source=nobody", "error: no plugin nobody (there are: core)\n"},
        {"capture --json buffer=1", "{\"error\":\"buffer must be a number of bytes from 65536 to 268435456\"}\n"},
    };
    for (const auto& c : refused) {
        ControlConnection connection;
        std::string why, answer;
        ASSERT_TRUE(connection.Connect(daemon.WorkDir(), "", &why)) << why;
        ASSERT_TRUE(connection.Request(c.request, &answer)) << c.request;
        EXPECT_EQ(answer, c.answer) << c.request;
    }
    // A capture client as the tool is: the request, then the descriptor and the answer.
    const auto attach = [&](ControlConnection& connection, std::string* answer) {
        std::string why;
        if (!connection.Connect(daemon.WorkDir(), "", &why)) return -1;
        const std::string line = "capture buffer=65536 cap=1024\n";
        if (send(connection.Fd(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return -1;
        char first = 0;
        const int fd = ReceiveCaptureDescriptor(connection.Fd(), &first);
        connection.ReadLine(answer);
        if (fd < 0) *answer = std::string(1, first) + *answer;
        return fd;
    };
    ControlConnection one;
    auto two = std::make_unique<ControlConnection>();
    std::string answer;
    const int fdOne = attach(one, &answer);
    EXPECT_GE(fdOne, 0) << answer;
    const int fdTwo = attach(*two, &answer);
    EXPECT_GE(fdTwo, 0) << answer;
    {
        ControlConnection three;
        EXPECT_LT(attach(three, &answer), 0);
        EXPECT_EQ(answer, "error: too many captures (2 at once)");
    }
    std::string why;
    auto mapped = CaptureRing::Map(fdOne, &why);
    EXPECT_TRUE(mapped) << why;
    close(fdTwo);
    two.reset();
    EXPECT_TRUE(WaitUntil(
        [&] {
            ControlConnection again;
            std::string reply;
            const int fd = attach(again, &reply);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        30s));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(60s), 0);
}

// A supervised core with the producer alone, started and identified.
bool StartWithProducer(Daemon& daemon) {
    daemon.AddPlugin("capture_producer");
    Daemon::Options options;
    options.supervisor = true;
    daemon.Start(options);
    SendMessage(daemon.SupervisorFd(), IpcPacket(7, 0, ForegroundIdentity()));
    return daemon.WaitStarted(60s);
}

// The tool stops at -c, at -G and on SIGINT with a whole file; only the filtered records go in.
TEST(CaptureTool, StopsCleanlyAtCountAfterSecondsAndOnAnInterrupt) {
    Daemon daemon;
    ASSERT_TRUE(StartWithProducer(daemon));
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool flood;  // events are raised until the capture ends
    } cases[] = {
        {"count", {"-c", "50", "--type", "event", "--source", "0x300000"}, true},
        {"seconds", {"-G", "1"}, false},
        {"interrupt", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = daemon.Root() + "/" + c.what + ".pcapng";
        std::vector<std::string> args;
        if (std::string(c.what) == "interrupt") args = {"/usr/bin/timeout", "--preserve-status", "-s", "INT", "1"};
        args.insert(args.end(), {Tool("dvrcore-capture"), "-w", path, "--dir", daemon.WorkDir()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult result;
        std::thread tool([&] { result = RunProgram(args, 120s); });
        std::atomic<bool> done{false};
        std::thread producer([&] {
            while (c.flood && !done.load()) {
                SendMessage(daemon.SupervisorFd(), IpcPacket(1, TargetOfIndex(ProducerIndex), "100"));
                std::this_thread::sleep_for(10ms);
            }
        });
        tool.join();
        done.store(true);
        producer.join();
        EXPECT_EQ(result.status, 0) << result.err;
        std::string error;
        const std::vector<Record> records = ReadCapture(path, &error);
        EXPECT_EQ(error, "");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].Type(), RecordType::Core);
        if (c.flood) {
            EXPECT_EQ(records.size(), 51u);
            for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].Event().event.sourceId, 0x300000u);
        }
    }
    EXPECT_TRUE(daemon.Running());
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(60s), 0);
}

// A capture too slow for the core loses records, never the core's time, and counts each one it
// lost: the events recorded and the drops recorded add up to the events the core dispatched.
TEST(CaptureTool, ACaptureThatCannotKeepUpCountsEveryRecordItLost) {
    Daemon daemon;
    ASSERT_TRUE(StartWithProducer(daemon));
    const std::string path = daemon.Root() + "/small.pcapng";
    ProgramResult result;
    std::thread tool([&] {
        result = RunProgram({Tool("dvrcore-capture"), "-w", path, "--dir", daemon.WorkDir(), "--buffer", "65536", "--cap",
                             "1024", "--type", "event", "--source", "0x300000"},
                            120s);
    });
    const auto stat = [&](const char* key) {
        const std::string out = RunProgram({Tool("dvrcore-top"), "--dir", daemon.WorkDir(), "--json"}).out;
        const size_t at = out.find(key);
        return at == std::string::npos ? -1LL : std::atoll(out.c_str() + at + std::strlen(key));
    };
    ASSERT_TRUE(WaitUntil([&] { return stat("\"monitors\":") == 1; }, 60s));
    constexpr uint64_t Raised = 50000;
    SendMessage(daemon.SupervisorFd(), IpcPacket(1, TargetOfIndex(ProducerIndex), std::to_string(Raised)));
    // All raised, then all taken from the queue: each was offered to the tap by then.
    const std::string told = ReceiveMessage(daemon.SupervisorFd(), 120s);
    EXPECT_NE(told.find("raised 50000"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return stat("\"queueDepth\":") == 0; }, 120s));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(60s), 0);
    tool.join();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string error;
    uint64_t recorded = 0, dropped = 0;
    for (const Record& record : ReadCapture(path, &error)) {
        if (record.Type() == RecordType::Event) ++recorded;
        if (record.Type() == RecordType::Drop) {
            const auto drops = record.Drops();
            for (size_t k = 0; k < dvrcore_capture::DropKinds; ++k)
                EXPECT_EQ(drops.dropped[k] != 0, k == static_cast<size_t>(RecordType::Event)) << k;
            dropped += drops.dropped[static_cast<size_t>(RecordType::Event)];
        }
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(recorded + dropped, Raised) << recorded << " recorded, " << dropped << " dropped";
}

// The capture file is the tool's own: never written through a link or over a file already there.
TEST(CaptureTool, NeverReplacesAFileOrFollowsALinkAndRefusesUsageErrors) {
    Daemon daemon;
    const std::string existing = daemon.Root() + "/existing.pcapng";
    FILE* file = std::fopen(existing.c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("keep me", file);
    std::fclose(file);
    const std::string link = daemon.Root() + "/link.pcapng", target = daemon.Root() + "/target";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"-w", existing}, 1, "File exists"},
        {{"-w", link}, 1, "File exists"},
        {{}, 2, "-w FILE is needed"},
        {{"-w", daemon.Root() + "/x", "-c", "many"}, 2, "-c needs a number"},
        {{"-w", daemon.Root() + "/y", "--dir", daemon.Root() + "/nowhere"}, 1, "cannot reach the core"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {Tool("dvrcore-capture")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = RunProgram(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    EXPECT_EQ(daemon.ReadFile("../existing.pcapng"), "keep me");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    // A capture that could not start leaves no file behind.
    EXPECT_NE(access((daemon.Root() + "/y").c_str(), F_OK), 0);
}

}  // namespace
