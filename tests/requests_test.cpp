// Keyed requests through the real binary: which plugins get request reader threads, what they are
// given, the one-answer-in-flight rule, cancels, and readers still running when the core stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <climits>
#include <sstream>

#include "harness/daemon.h"
#include "plugin_host/request_registry.h"

namespace {

using namespace std::chrono_literals;

// Installs the requester plugin under the given name, with a configuration and a script named
// after it. One test can so run several copies, each with its own ID and log.
void AddRequester(Daemon& daemon, const std::string& name, const std::string& conf, const std::string& script) {
    daemon.AddPlugin("requester", name + ".so");
    daemon.WriteFile(name + ".conf", conf);
    daemon.WriteFile(name + ".script", script);
}

void AddAnswerer(Daemon& daemon, const std::string& name, const std::string& conf) {
    daemon.AddPlugin("answerer", name + ".so");
    daemon.WriteFile(name + ".conf", conf);
}

// Rereads the whole log every 5 ms until the text turns up, and returns false once the timeout has
// passed.
bool WaitForLog(const Daemon& daemon, const std::string& name, const std::string& needle,
                std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (daemon.ReadFile(name + ".log").find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Keeps the order of the text, so the index of a line tells which of several events was logged
// first.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

// Returns the value after " name=" up to the next space, or an empty string when the field is
// missing. The leading space makes the whole name match: "t" does not find "result=". In "read
// key=0x50 len=5", "len" is found at 13, so the value begins at 13 + 3 + 2 = 18 and runs to the
// end of the line.
std::string Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// A line without a t field gives stoll an empty string, which makes it throw and fails the test.
long long TimeOf(const std::string& line) { return std::stoll(Field(line, "t")); }

// Stops the core and expects an orderly exit.
void Stop(Daemon& daemon) {
    // The tests read most logs after this returns, when the core has exited and no plugin can add
    // lines.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Output() << daemon.Errors();
}

// Requests use kind 0x2 (mask 1), answers kind 0x1 (mask 0): requesters take answers, answerers requests.
const std::string RequesterConf = "id=0x100000\nmask0=0x1\n";

// Bits 0 to 23 stay where they are and bits 24 to 63 move down by one, so bits 23 and 24 both end
// at place 23: 0x1800000 gives 0x800000. Nothing moves into bit 63, which is why all ones lose
// their top bit.
TEST(RequestMatchValue, MovesTheUpperClassBitsDownOnePlace) {
    const struct {
        uint64_t classBits, match;
    } cases[] = {
        {0x1, 0x1},
        {0x400000, 0x400000},
        {0x800000, 0x800000},
        {0x1000000, 0x800000},
        {0x1800000, 0x800000},
        {0x2000000, 0x1000000},
        {0x8000000000000000, 0x4000000000000000},
        {0xffffffffffffffff, 0x7fffffffffffffff},
    };
    for (const auto& c : cases) EXPECT_EQ(RequestMatchValue(c.classBits), c.match) << std::hex << c.classBits;
}

// Each request carries a key, a kind and class bits, and each answerer lists the keys it must
// read. Key 0x1 has class bits 0x1000000, which match as 0x800000, so bit23 and all read it. Key
// 0x4 has 0x2000000, which matches as 0x1000000 and reaches mask2 and all. Kind 0x800 of key 0x3
// selects no mask, so nobody reads that one.
TEST(KeyedRequests, OnlyOpenedMatchingReaderPluginsGetAReaderThread) {
    Daemon daemon;
    // "a_" sorts first, so it is loaded and opened before the answerers.
    AddRequester(daemon, "a_requester", RequesterConf + "early_request=0x9\n",
                 "request 0x1 0x2 0x1000000\n"
                 "request 0x2 0x400 0x1\n"
                 "request 0x3 0x800 0x0\n"
                 "request 0x4 0x6 0x2000000\n"
                 "sleep 300\n");
    const struct {
        std::string name, conf;
        std::vector<uint64_t> keys;  // the requests it must read, in ascending order
    } answerers[] = {
        // Class bit 24 lands on match bit 23 for requests (dispatch would move it to bit 25).
        {"bit23", "id=0x210000\nmask1=0x800000\nanswers=0\n", {0x1}},
        {"bit25", "id=0x220000\nmask1=0x2000000\nanswers=0\n", {}},
        {"mask8", "id=0x230000\nmask8=0xffffffffffffffff\nanswers=0\n", {0x2}},
        {"noreader", "id=0x240000\nmask1=0xffffffffffffffff\nreader=0\nanswers=0\n", {}},
        // Kind 0x6 selects masks 1 and 2; mask 2 alone covers the request.
        {"mask2", "id=0x250000\nmask2=0x1000000\nanswers=0\n", {0x4}},
        {"all", "id=0x260000\nmask1=0xffffffffffffffff\nanswers=0\n", {0x1, 0x4}},
    };
    for (const auto& a : answerers) AddAnswerer(daemon, a.name, a.conf);
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "a_requester", "script done")) << daemon.Output();
    Stop(daemon);

    // The early request is accepted although the answerers are not open yet. Key 0x9 is in none of
    // the expected lists, so a late delivery to one of them would fail the comparison below.
    EXPECT_NE(daemon.ReadFile("a_requester.log").find("early request key=0x9 result=0 opened=0"), std::string::npos);
    for (const auto& a : answerers) {
        std::vector<uint64_t> read;
        // Key 0 marks the start-up reader; it converts to false in the if below and is left out.
        for (const std::string& line : LinesWith(daemon.ReadFile(a.name + ".log"), "read key="))
            if (uint64_t key = std::stoull(Field(line, "key"), nullptr, 16)) read.push_back(key);
        // Readers of one plugin run on threads of their own and may read in either order.
        std::sort(read.begin(), read.end());
        // Comparing whole lists also catches a request that was read twice by one plugin.
        EXPECT_EQ(read, a.keys) << a.name;
    }
}

// Lifted and cancelled both read request 0x4 but answer under other keys, 0x30 and 0x31. Both keys
// were cancelled, and a new request was raised for 0x30 alone, so the first answer is accepted and
// the second refused. Late covers a cancel that arrives while its reader is already running.
TEST(KeyedRequests, CancelRefusesAnswersUntilANewRequestLiftsIt) {
    Daemon daemon;
    AddRequester(daemon, "requester", RequesterConf,
                 "cancel 0x30\n"
                 "cancel 0x31\n"
                 "request 0x30 0x800 0x4\n"  // selects no mask: no reader, but the cancel is lifted
                 "request 0x40 0x2 0x8\n"    // its reader answers only after the cancel below
                 "cancel 0x40\n"
                 "request 0x4 0x2 0x4\n"
                 "sleep 600\n"
                 "request 0x40 0x2 0x8\n"
                 "wait_writes 2\n"
                 "sleep 100\n");
    AddAnswerer(daemon, "lifted", "id=0x210000\nmask1=0x4\nanswer_key=0x30\n");
    AddAnswerer(daemon, "cancelled", "id=0x220000\nmask1=0x4\nanswer_key=0x31\n");
    // The 300 ms delay puts the first answer after the cancel of 0x40 and before the second
    // request, which follows a 600 ms sleep. A delay near 600 ms would blur which request lifted
    // the cancel.
    AddAnswerer(daemon, "late", "id=0x230000\nmask1=0x8\ndelay_ms=300\n");
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "requester", "script done")) << daemon.Output();
    Stop(daemon);

    EXPECT_EQ(LinesWith(daemon.ReadFile("lifted.log"), "answer key=0x30 n=1 result=0").size(), 1u);
    EXPECT_EQ(LinesWith(daemon.ReadFile("cancelled.log"), "answer key=0x31 n=1 result=1").size(), 1u);
    const auto late = LinesWith(daemon.ReadFile("late.log"), "answer key=0x40");
    ASSERT_EQ(late.size(), 2u);
    // Result 1 is the refused answer to the cancelled request, and result 0 the accepted answer to
    // the one that lifted the cancel.
    EXPECT_EQ(Field(late[0], "result"), "1");
    EXPECT_EQ(Field(late[1], "result"), "0");
    // The refused answers were never queued.
    const std::string received = daemon.ReadFile("requester.log");
    // The requester sees two answers in all, one for 0x30 and one for 0x40, which are the two that
    // wait_writes waits for.
    EXPECT_EQ(LinesWith(received, "write key=0x30 ").size(), 1u);
    EXPECT_EQ(LinesWith(received, "write key=0x31 ").size(), 0u);
    EXPECT_EQ(LinesWith(received, "write key=0x40 ").size(), 1u);
}

// Two readers answer the same request twice while two plugins hold every answer, for 300 and 700
// ms. The log times then show that a reader's second answer comes after both releases of its
// first, and that the readers do not block each other.
TEST(KeyedRequests, EachReaderHasItsOwnCopyAndThreadAndOneAnswerInFlightUntilEveryHolderReleased) {
    Daemon daemon;
    // Two holders besides the dispatch loop, giving each answer back after 300 and 700 ms.
    AddRequester(daemon, "requester", RequesterConf + "keep=1\nrelease_ms=300\n",
                 "request 0x50 0x2 0x1 hello\n"
                 "wait_writes 4\n");
    AddRequester(daemon, "second", "id=0x110000\nmask0=0x1\nkeep=1\nrelease_ms=700\n", "");
    AddAnswerer(daemon, "reader_a", "id=0x210000\nmask1=0x1\nanswers=2\n");
    AddAnswerer(daemon, "reader_b", "id=0x220000\nmask1=0x1\nanswers=2\n");
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "requester", "script done")) << daemon.Output();
    // The script ends with the fourth write, which does not prove that both readers have returned
    // from Read, so their ends are awaited too.
    ASSERT_TRUE(WaitForLog(daemon, "reader_a", "read end key=0x50"));
    ASSERT_TRUE(WaitForLog(daemon, "reader_b", "read end key=0x50"));
    Stop(daemon);

    const std::string reads = daemon.ReadFile("reader_a.log") + daemon.ReadFile("reader_b.log");
    const auto requestReads = LinesWith(reads, "read key=0x50 ");
    ASSERT_EQ(requestReads.size(), 2u);
    for (const auto& line : requestReads) {
        // The log prints the data as hex bytes, so hello appears as 68 65 6c 6c 6f, and its length
        // of 5 has no terminator.
        EXPECT_EQ(Field(line, "data"), "68656c6c6f") << line;
        EXPECT_EQ(Field(line, "len"), "5") << line;
    }
    // Both readers are inside Read together, held up by their second answers, so equal pointers
    // would mean a shared copy and equal thread IDs a shared thread.
    EXPECT_NE(Field(requestReads[0], "ptr"), Field(requestReads[1], "ptr"));
    EXPECT_NE(Field(requestReads[0], "tid"), Field(requestReads[1], "tid"));

    const std::string releases = daemon.ReadFile("requester.log") + daemon.ReadFile("second.log");
    const auto writes = LinesWith(daemon.ReadFile("requester.log"), "write key=0x50 ");
    ASSERT_EQ(writes.size(), 4u);
    // Starts at the largest value so that the first release found replaces it; the result is the
    // earliest release by either holder.
    long long firstRelease = LLONG_MAX;
    for (const auto& line : LinesWith(releases, "release ")) firstRelease = std::min(firstRelease, TimeOf(line));
    // Both first answers are in flight at once: one slot per reader.
    EXPECT_NE(Field(writes[0], "src"), Field(writes[1], "src"));
    // Both answers carry key 0x50, so a slot kept per key would have held the second one back
    // until after a release.
    EXPECT_LT(TimeOf(writes[1]), firstRelease);

    for (const auto& [reader, id] : {std::pair<std::string, std::string>{"reader_a", "0x210000"}, {"reader_b", "0x220000"}}) {
        const auto answers = LinesWith(daemon.ReadFile(reader + ".log"), "answer key=0x50");
        ASSERT_EQ(answers.size(), 2u) << reader;
        EXPECT_EQ(Field(answers[0], "result"), "0");
        EXPECT_EQ(Field(answers[1], "result"), "0");
        EXPECT_LT(TimeOf(answers[0]), firstRelease) << reader;
        // The second answer waited for both holders of the first to let go.
        const auto held = LinesWith(releases, "release key=0x50 src=" + id);
        // Filtering by source ID keeps the other reader's releases out, so the count is 2 holders
        // times 2 answers.
        ASSERT_EQ(held.size(), 4u) << reader;  // two holders, two answers
        long long lastReleaseOfFirst = 0;
        for (const auto& line : held) {
            // Releases of the second answer come at least 300 ms after it was admitted, so the
            // ones logged before it belong to the first answer.
            if (TimeOf(line) < TimeOf(answers[1])) lastReleaseOfFirst = std::max(lastReleaseOfFirst, TimeOf(line));
        }
        EXPECT_GT(lastReleaseOfFirst, 0) << reader;
        int releasedBeforeSecond = 0;
        for (const auto& line : held) releasedBeforeSecond += TimeOf(line) < TimeOf(answers[1]);
        // The expected two are the 300 ms and the 700 ms release. A count of 1 would mean the slot
        // opened while the slower holder still had the payload.
        EXPECT_EQ(releasedBeforeSecond, 2) << reader;
    }
}

// The requester raises keyed events of its own from three threads, none of them started for a
// request, and each must come back with result 1. The answerer's reply to 0x63 is the counterpart
// that must be accepted.
TEST(KeyedRequests, KeyedEventsFromThreadsThatAreNoRequestReadersAreRefused) {
    Daemon daemon;
    AddRequester(daemon, "requester", RequesterConf + "worker_keyed=0x60\nwrite_keyed=0x61\n",
                 "keyed 0x62\n"
                 "request 0x63 0x2 0x1\n"
                 "wait_writes 1\n"
                 "sleep 100\n");
    AddAnswerer(daemon, "reader", "id=0x210000\nmask1=0x1\n");
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "requester", "script done")) << daemon.Output();
    // Awaited separately, since the end of the script does not show that the line from the write
    // side has been logged.
    ASSERT_TRUE(WaitForLog(daemon, "requester", "keyed on=write"));
    Stop(daemon);

    const std::string log = daemon.ReadFile("requester.log");
    // These are thread labels in the requester's own log; "reader" here is not the answerer plugin
    // of that name.
    for (const std::string thread : {"worker", "reader", "write"})
        EXPECT_EQ(LinesWith(log, "keyed on=" + thread + " result=1").size(), 1u) << thread << "\n" << log;
    EXPECT_EQ(LinesWith(daemon.ReadFile("reader.log"), "answer key=0x63 n=1 result=0").size(), 1u);
    // Refused events are not queued: the only write is the reader's answer.
    EXPECT_EQ(LinesWith(log, "write key=").size(), 1u) << log;
}

// At the stop one reader is still inside Read and another waits for a slot that cannot empty. The
// core has to wait for the first, refuse the second's answer, and unload both plugins after their
// readers have returned.
TEST(KeyedRequests, StopWaitsForRunningReadersAndRefusesAnswersThatCanNeverBeDelivered) {
    Daemon daemon;
    AddRequester(daemon, "requester", RequesterConf, "request 0x70 0x2 0x1\n");
    // Still inside Read well after the stop.
    AddAnswerer(daemon, "slow", "id=0x210000\nmask1=0x1\nanswers=0\nhold_ms=1500\n");
    // Its second answer waits on the first, which the keeper gives back only when it is unloaded.
    AddAnswerer(daemon, "stuck", "id=0x220000\nmask1=0x1\nanswers=2\n");
    AddRequester(daemon, "keeper", "id=0x120000\nmask0=0x1\nkeep=1\nrelease_ms=100000\nhold_past_close=1\n", "");
    daemon.Start();
    // Both waits come before the stop, so that slow is known to be inside Read and the first
    // answer of stuck to be accepted.
    ASSERT_TRUE(WaitForLog(daemon, "slow", "read key=0x70")) << daemon.Output();
    ASSERT_TRUE(WaitForLog(daemon, "stuck", "answer key=0x70 n=1 result=0"));
    Stop(daemon);

    EXPECT_NE(daemon.Output().find("waiting for 1 request readers of plugin slow.so"), std::string::npos)
        << daemon.Output();
    const std::string slow = daemon.ReadFile("slow.log");
    ASSERT_NE(slow.find("read end key=0x70"), std::string::npos);
    // Positions in the log stand for time: the end of the read must be written before the unload.
    EXPECT_LT(slow.find("read end key=0x70"), slow.find("unload"));
    const std::string stuck = daemon.ReadFile("stuck.log");
    // The keeper gives the first payload back at its unload, which comes after the stop. If the
    // second answer were left waiting instead of refused, its reader could not return and the stop
    // would wait on it.
    EXPECT_NE(stuck.find("answer key=0x70 n=2 result=1"), std::string::npos) << stuck;
    EXPECT_LT(stuck.find("read end key=0x70"), stuck.find("unload"));
    // The source is the ID of stuck, so this is the release of its first answer, the payload that
    // blocked the second.
    EXPECT_NE(daemon.ReadFile("keeper.log").find("release key=0x70 src=0x220000"), std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' own allocators cannot live under the tight address-space limit this needs.
TEST(KeyedRequests, ReaderThatCannotStartIsReportedToTheRaiserAndLeaksNothing) {
    // The first request is raised while the requester starves the process of address space, the
    // second after that is undone. The pair shows that a failed start is reported and does not
    // stop the plugin from getting later requests.
    Daemon daemon;
    AddRequester(daemon, "requester", RequesterConf,
                 "starve\n"
                 "request 0x80 0x2 0x1 hello\n"
                 "unstarve\n"
                 "request 0x81 0x2 0x1 hello\n"
                 "sleep 200\n");
    AddAnswerer(daemon, "reader", "id=0x210000\nmask1=0x1\nanswers=0\n");
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "requester", "script done")) << daemon.Output();
    Stop(daemon);

    const std::string log = daemon.ReadFile("requester.log");
    // The raiser gets -1 for the reader that could not start, and 0 once a thread can be created
    // again.
    EXPECT_NE(log.find("request key=0x80 result=-1"), std::string::npos) << log;
    EXPECT_NE(log.find("request key=0x81 result=0"), std::string::npos) << log;
    EXPECT_NE(daemon.Output().find("request reader for plugin reader not started"), std::string::npos)
        << daemon.Output();
    const std::string reads = daemon.ReadFile("reader.log");
    // The space after the key ends the match, so the line for another key cannot satisfy it by
    // accident.
    EXPECT_EQ(reads.find("read key=0x80 "), std::string::npos);
    EXPECT_NE(reads.find("read key=0x81 "), std::string::npos);
}
#endif

// A failed copy does not cancel the request: the raiser gets -1, but the reader still runs and
// sees a null pointer with the length as raised.
TEST(KeyedRequests, DataThatCannotBeCopiedReachesTheReaderAsNullWithTheLengthRaised) {
    Daemon daemon;
    AddRequester(daemon, "requester", RequesterConf,
                 "rawrequest 0x90 0x2 0x1 -5\n"  // a negative length can never be copied
                 "rawrequest 0x91 0x2 0x1 0\n"
                 "sleep 200\n");
    AddAnswerer(daemon, "reader", "id=0x210000\nmask1=0x1\nanswers=0\n");
    daemon.Start();
    ASSERT_TRUE(WaitForLog(daemon, "requester", "script done")) << daemon.Output();
    Stop(daemon);
    const std::string log = daemon.ReadFile("requester.log");
    EXPECT_NE(log.find("rawrequest key=0x90 result=-1"), std::string::npos) << log;
    EXPECT_NE(log.find("rawrequest key=0x91 result=0"), std::string::npos) << log;
    const std::string reads = daemon.ReadFile("reader.log");
    EXPECT_NE(reads.find("read key=0x90 len=-5 null=1"), std::string::npos) << reads;
    // An empty request also arrives as null but with result 0, so a null pointer alone does not
    // mean a failed copy; the length tells them apart, -5 against 0.
    EXPECT_NE(reads.find("read key=0x91 len=0 null=1"), std::string::npos) << reads;
}

}  // namespace
