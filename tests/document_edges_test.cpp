// The real binary's documents at their edges: attribute-heavy files and updates, files that are
// not regular files, symbolic links where the core saves, and readers of plugins.xml while it is
// rewritten or the core is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "core/dvrcore.h"
#include "documents/xml_store.h"
#include "harness/core_test_access.h"
#include "harness/daemon.h"
#include "harness/files.h"

namespace {

using namespace std::chrono_literals;

// Safety net for a loaded machine; every wait ends as soon as its condition holds.
constexpr std::chrono::seconds Patience(30);

// Polls every 5 ms against the steady clock, so a change of wall time cannot shorten or stretch
// the wait. The condition is tested before the deadline, so one that became true during the last
// sleep still counts, and one that holds already returns true even with a zero timeout.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = Patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The core's own Plugin element in a status document carries this level.
bool CoreLevelIs(const std::string& document, int level) {
    // The [^>]* keeps the match inside one element, so another plugin's level cannot satisfy it.
    // The closing quote is part of the pattern: level 5 does not match LogLevel="50", and the
    // equals sign after LogLevel rules out LogLevelDefault.
    const std::regex element("<Plugin ID=\"-2147483648\" Filename=\"dvrcore\"[^>]* LogLevel=\"" +
                             std::to_string(level) + "\" ");
    return std::regex_search(document, element);
}

// The names are numbered so that no two are alike, which leaves the amount of attributes as what
// is under test: a count of 3 gives " a0='' a1='' a2=''". The longest piece at a million is "
// a999999=''", 11 characters, so 12 reserved for each is enough.
std::string ManyAttributes(int count) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * 12);
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=''";
    return text;
}

// A core.xml that turns throttling off, which the status written at start then shows.
const std::string ThrottlingOff = "<Corv><Memory Throttling=\"0\" /></Corv>";
// Compares against the exact text of the written Memory element, attribute order and spacing
// included, so a change in the status format makes this false for either value.
bool ThrottlingIs(const std::string& document, int value) {
    return document.find("<Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(value) + "\" />") !=
           std::string::npos;
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it points to. A path
// that does not exist is of no kind, and the answer is false.
bool IsKind(const std::string& path, mode_t kind) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

// The two files differ in what they would lead to: ThrottlingOff can come only from the backup,
// while core.xml says nothing of throttling and would leave it on. A saved status with Throttling
// 0 therefore shows that the backup was read.
TEST(AttributeHeavyDocuments, CoreFileWithTooManyAttributesFallsBackToItsBackupAtOnce) {
    for (const int count : {100000, 1000000}) {
        SCOPED_TRACE(count);
        Daemon daemon;
        daemon.WriteFile("core.xml",
                         "<Corv><Modules><Module><Plugin" + ManyAttributes(count) + " /></Module></Modules></Corv>");
        daemon.WriteFile("core.xml.bak", ThrottlingOff);
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted(Patience)) << daemon.Output();
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(Patience), 0);
        // Read after the exit, so no save can still be under way.
        const std::string saved = daemon.ReadFile("core.xml");
        EXPECT_TRUE(ThrottlingIs(saved, 0)) << saved;
    }
}

// The first Plugin element is complete before the overlong one begins, so its level 50 must take
// effect although the rest of the update cannot be read. A clean exit on SIGTERM afterwards shows
// that the core still responds.
TEST(AttributeHeavyDocuments, UpdateWithTooManyAttributesAppliesWhatCameBeforeAndLeavesTheIoThreadFree) {
    for (const int count : {100000, 1000000}) {
        SCOPED_TRACE(count);
        Daemon daemon;
        daemon.AddPlugin("update_sender", "sender.so");
        daemon.WriteFile("sender.update",
                         "<Update Delta=\"1\"><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"50\" />"
                         "<Plugin" +
                             ManyAttributes(count) + " /></Module></Modules></Update>");
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted(Patience)) << daemon.Output();
        // The update is not tied to the moment of start, so the file is polled until the new level
        // shows up in it.
        EXPECT_TRUE(WaitUntil([&] { return CoreLevelIs(daemon.ReadFile("core.xml"), 50); }))
            << daemon.ReadFile("core.xml");
        daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.WaitExit(Patience), 0);
    }
}

// Runs on a core object in this process. An applied update writes the status documents to the
// current directory, hence the temporary one entered first.
TEST(AttributeHeavyDocuments, UpdateLargerThanAnyReadableFileIsIgnored) {
    TempDir dir("document_edges_test");
    WorkingDirectory inside(dir.Path());
    ASSERT_TRUE(inside.Entered());
    const std::string update =
        "<U Delta=\"1\"><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"50\" /></Module></Modules></U>";
    // A comment after the root pads the text to the size under test.
    const auto padded = [&update](size_t size) {
        // The comment marks take 4 + 3 = 7 characters, so the result is exactly the size asked
        // for. It must be at least the length of the update plus 7, or the subtraction wraps.
        return update + "<!--" + std::string(size - update.size() - 7, 'x') + "-->";
    };
    // Both sides of the limit: one byte more is ignored and level 0 stays at -1, exactly the limit
    // is applied and gives 50. A new core for each size keeps the first result out of the second.
    for (const auto& [size, applied] :
         {std::pair<size_t, bool>{XmlMaximumFileBytes + 1, false}, {XmlMaximumFileBytes, true}}) {
        SCOPED_TRACE(size);
        dvrcore core("/opt/corv/bin/dvrcore");
        const std::string text = padded(size);
        ASSERT_EQ(text.size(), size);
        CoreTestAccess::ApplyConfigurationUpdate(core, text);
        EXPECT_EQ(CoreTestAccess::logLevel(core)[0].load(), applied ? 50 : -1);
    }
}

// A plain blocking open of a FIFO for reading waits until a writer comes, and none does here, so a
// core that opened one that way would never report its start. Instead the FIFO must count as an
// unreadable document: the backup is used if there is one, otherwise throttling keeps its default
// of 1.
TEST(SpecialFiles, FifoInPlaceOfADocumentIsUnreadable) {
    struct Case {
        const char* fifo;
        const char* backup;  // written beside it, when given
        int throttling;      // in the status written at start
    };
    // In the last case the file beside the FIFO is core.xml itself: an unreadable product.xml must
    // not keep it from being read.
    const Case cases[] = {
        {"core.xml", nullptr, 1},
        {"core.xml", "core.xml.bak", 0},
        {"core.xml.bak", nullptr, 1},
        {"product.xml", "core.xml", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fifo) + (c.backup ? " beside " + std::string(c.backup) : ""));
        Daemon daemon;
        ASSERT_EQ(::mkfifo((daemon.WorkDir() + "/" + c.fifo).c_str(), 0600), 0);
        if (c.backup) daemon.WriteFile(c.backup, ThrottlingOff);
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted(Patience)) << daemon.Output();
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(Patience), 0);
        const std::string saved = daemon.ReadFile("core.xml");
        EXPECT_TRUE(ThrottlingIs(saved, c.throttling)) << saved;
        // Where the FIFO stood at core.xml, the save must have put a regular file in its place.
        EXPECT_TRUE(IsKind(daemon.WorkDir() + "/core.xml", S_IFREG));
    }
}

// The target lies outside the working directory, so a write that follows the link shows there: as
// changed content if the target exists, or as a newly created file if the link dangles.
TEST(SymbolicLinks, SavesReplaceLinksAndNeverWriteThroughThem) {
    struct Case {
        const char* link;  // in the working directory
        bool targetExists;
    };
    const Case cases[] = {
        {"core.xml.pending", true},    {"core.xml.pending", false},    {"plugins.xml", true}, {"plugins.xml", false},
        {"plugins.xml.pending", true}, {"plugins.xml.pending", false}, {"core.xml", true},    {"core.xml.bak", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + (c.targetExists ? " to a file" : " dangling"));
        TempDir outside("document_edges_outside");
        ASSERT_TRUE(outside.Made());
        const std::string target = outside / "target";
        // This text is not XML, so where core.xml links to it no level can come from it.
        if (c.targetExists) WriteText(target, "not the core's");
        Daemon daemon;
        ASSERT_EQ(::symlink(target.c_str(), (daemon.WorkDir() + "/" + c.link).c_str()), 0);
        daemon.Start();
        ASSERT_TRUE(daemon.WaitStarted(Patience)) << daemon.Output();
        daemon.Signal(SIGTERM);
        ASSERT_EQ(daemon.WaitExit(Patience), 0);

        if (c.targetExists)
            EXPECT_EQ(ReadText(target), "not the core's");
        else
            EXPECT_FALSE(PathExists(target));
        for (const char* name : {"core.xml", "plugins.xml"})
            EXPECT_TRUE(IsKind(daemon.WorkDir() + "/" + name, S_IFREG)) << name;
        // Passes for a name that is absent as well as for one that is a regular file; what must
        // not remain is a link.
        for (const char* name : {"core.xml.pending", "core.xml.bak", "plugins.xml.pending"})
            EXPECT_FALSE(IsKind(daemon.WorkDir() + "/" + name, S_IFLNK)) << name;
        EXPECT_EQ(daemon.ReadFile("plugins.xml"), daemon.ReadFile("core.xml"));
        EXPECT_TRUE(CoreLevelIs(daemon.ReadFile("plugins.xml"), -1));
    }
}

// A whole status document, as the core writes it.
bool IsWholeStatus(const std::string& text) {
    // Parsing alone is not enough: a text that lacks just the final line feed would still parse,
    // so the exact beginning and end are compared too. The end "</Corv>" with its line feed is 8
    // characters, and the size test before it keeps the subtraction from wrapping on short text.
    XmlDocument document;
    document.Parse(text.c_str());
    return !document.Error() && text.rfind("<?xml ?>\n<Corv Delta=\"0\">\n", 0) == 0 && text.size() >= 8 &&
           text.compare(text.size() - 8, 8, "</Corv>\n") == 0;
}

TEST(TornDocuments, PluginsFileIsWholeWhileRewrittenAndAfterTheCoreIsKilled) {
    // A fixed seed, so that every run uses the same series of rewrite counts, each from 3 to 32.
    std::mt19937 random(20261221);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Daemon daemon;
        daemon.AddPlugin("update_flood");
        daemon.Start();
        const std::string path = daemon.WorkDir() + "/plugins.xml";
        // Kill after a number of observed rewrites, so the kill meets the rewrites at varying points.
        const int rewrites = 3 + static_cast<int>(random() % 30);
        int seen = 0;
        std::string previous;
        // Read as often as possible: a rewrite in place is torn only for a moment.
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (seen < rewrites && std::chrono::steady_clock::now() < deadline) {
            // Nothing to read before the first save. The loop spins without sleeping, but the
            // deadline still ends it.
            if (!PathExists(path)) continue;
            const std::string text = ReadText(path);
            if (!IsWholeStatus(text)) {
                ADD_FAILURE() << "read after " << seen << " rewrites: [" << text << "]";
                break;
            }
            // Counts changes seen, not writes: two rewrites between reads count once, and the
            // first document read counts as one.
            if (text != previous) ++seen;
            previous = text;
        }
        const bool reached = seen >= rewrites;
        // ADD_FAILURE does not leave the test and the break above leaves only the inner loop, so
        // the rounds are ended here.
        if (::testing::Test::HasFailure()) break;
        ASSERT_TRUE(reached) << daemon.Output();
        daemon.Signal(SIGKILL);
        ASSERT_EQ(daemon.WaitExit(Patience), 128 + SIGKILL);
        // SIGKILL gives the core no chance to finish or tidy up, so whatever the kill interrupted
        // must have left a whole document under this name.
        const std::string last = ReadText(path);
        EXPECT_TRUE(IsWholeStatus(last)) << "[" << last << "]";
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
