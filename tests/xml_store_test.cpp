// Document storage on real files: loading with the backup, the atomic save and what an
// interrupted save leaves behind, the nesting limit, and the printed forms.
#include "documents/xml_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "harness/files.h"

namespace {

// Only these three names are looked for, and in this order, so an expected list must read main,
// backup, pending. A file under another name would go unnoticed.
std::vector<std::string> Listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const char* name : {"doc.xml", "doc.xml.bak", "doc.xml.pending"})
        if (PathExists(dir / name)) names.push_back(name);
    return names;
}

// Parse errors are not checked here, so callers pass text they know to be well formed.
XmlDocument Parsed(const std::string& text) {
    XmlDocument document;
    document.Parse(text.c_str());
    return document;
}

// Both texts have exactly the form the indented printer gives, down to the final newline, so a
// saved file can be compared with them byte for byte. Only the Version value tells which save or
// which file a document came from.
const std::string OldText = "<?xml ?>\n<Corv Version=\"old\" />\n";
const std::string NewText = "<?xml ?>\n<Corv Version=\"new\" />\n";
// The closing tag names the outer element while the inner one is still open, which the library
// reports as an error.
const std::string Malformed = "<Corv><unclosed></Corv>";

// In the two content fields a null pointer and an empty string differ: null means the file is not
// created, "" creates a file of zero bytes.
struct LoadCase {
    const char* name;
    const char* main;    // nullptr: absent
    const char* backup;  // nullptr: absent
    bool loads;
    const char* version;  // Version attribute of the loaded root
    // Compared with the result of Listing, so the names must stand in its order.
    std::vector<std::string> after;
    // When null, the content check is skipped and the listing alone shows that the main file is
    // absent.
    const char* mainAfter;  // content of the main file afterwards, nullptr: absent
};

TEST(LoadFileWithBackup, FallsBackToTheBackupAndLeavesOnlyTheMainName) {
    // The table below keeps raw pointers into these strings, so they have to live as long as it
    // does.
    const std::string old = OldText, fresh = NewText;
    // Whenever one of the two files can be loaded, the directory ends with the main name alone,
    // holding the good text. When neither can, nothing is deleted: with both malformed, both files
    // are still there afterwards and the main one is unchanged.
    const std::vector<LoadCase> cases = {
        {"main missing, backup good", nullptr, fresh.c_str(), true, "new", {"doc.xml"}, fresh.c_str()},
        {"main malformed, backup good", Malformed.c_str(), fresh.c_str(), true, "new", {"doc.xml"}, fresh.c_str()},
        {"main empty, backup good", "", fresh.c_str(), true, "new", {"doc.xml"}, fresh.c_str()},
        {"main good, stale backup", fresh.c_str(), old.c_str(), true, "new", {"doc.xml"}, fresh.c_str()},
        {"main good, no backup", fresh.c_str(), nullptr, true, "new", {"doc.xml"}, fresh.c_str()},
        {"neither", nullptr, nullptr, false, nullptr, {}, nullptr},
        {"both malformed", Malformed.c_str(), "<a>", false, nullptr, {"doc.xml", "doc.xml.bak"}, Malformed.c_str()},
        {"main malformed, no backup", Malformed.c_str(), nullptr, false, nullptr, {"doc.xml"}, Malformed.c_str()},
    };
    for (const LoadCase& c : cases) {
        // A new directory for each case keeps files left by the previous one from being taken for
        // a backup.
        TempDir dir("xml_store_test");
        if (c.main) WriteText(dir / "doc.xml", c.main);
        if (c.backup) WriteText(dir / "doc.xml.bak", c.backup);
        XmlDocument document;
        EXPECT_EQ(LoadFileWithBackup(document, dir / "doc.xml"), c.loads) << c.name;
        if (c.loads) {
            // This has to be an assertion that stops the test, because the next line dereferences
            // the root.
            ASSERT_NE(document.RootElement(), nullptr) << c.name;
            EXPECT_STREQ(document.RootElement()->Attribute("Version"), c.version) << c.name;
        }
        EXPECT_EQ(Listing(dir), c.after) << c.name;
        if (c.mainAfter) {
            EXPECT_EQ(ReadText(dir / "doc.xml"), c.mainAfter) << c.name;
        }
    }
}

TEST(XmlDocumentLoadFile, ReadsLikeTheLibraryAndRefusesWhatCannotBeRead) {
    // The content is a std::string, as two cases hold NUL bytes that would end a plain C string
    // early.
    struct Case {
        const char* name;
        std::string content;
        bool loads;
        const char* text;  // text of the root's first child when it loads
    };
    // Explicit lengths carry the embedded NULs: eight bytes of markup, the NUL and two more make
    // 11. Both line-ending cases expect "x y" because the library condenses white space in text,
    // so a line break shows up as one space. The binary literal is split since "\x7f" followed
    // directly by E would be read as a longer hex escape. The oversized case exceeds the limit by
    // the seven bytes of its tags.
    const std::vector<Case> cases = {
        {"CR LF becomes LF", "<a>x\r\ny</a>", true, "x y"},
        {"lone CR", "<a>x\ry</a>", true, "x y"},
        {"text after a NUL is ignored", std::string("<a>x</a>\0<b", 11), true, "x"},
        {"binary",
         std::string("\x7f"
                     "ELF\0\0\x01\xff",
                     8),
         false, nullptr},
        {"empty", "", false, nullptr},
        {"blank", "  \n ", false, nullptr},
        {"truncated", "<?xml ?><Corv><Modules><Mod", false, nullptr},
        {"truncated UTF-8 at the end", "<?xml ?><a>\xe2", false, nullptr},
        {"oversized", "<a>" + std::string(XmlMaximumFileBytes, ' ') + "</a>", false, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir("xml_store_test");
        WriteText(dir / "f.xml", c.content);
        XmlDocument document;
        EXPECT_EQ(document.LoadFile(dir / "f.xml"), c.loads) << c.name << ": " << document.ErrorDesc();
        if (c.loads) {
            // GetText gives null when the first child is not text, so both pointers are checked
            // before the comparison.
            ASSERT_TRUE(document.RootElement() && document.RootElement()->GetText()) << c.name;
            EXPECT_STREQ(document.RootElement()->GetText(), c.text) << c.name;
        } else {
            // A refusal must also leave the document in its error state, not just return false,
            // because callers read the reason from there.
            EXPECT_TRUE(document.Error()) << c.name;
        }
    }
    // A file that cannot be opened has the library's own error id, which sets it apart from a file
    // that was read but refused.
    XmlDocument missing;
    EXPECT_FALSE(missing.LoadFile("/nonexistent/f.xml"));
    EXPECT_EQ(missing.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
}

TEST(SaveFileAtomic, SuccessLeavesOnlyTheMainFileWithTheIndentedText) {
    // The save must end the same way whether it replaces a file or creates the first one.
    for (bool hadOld : {false, true}) {
        TempDir dir("xml_store_test");
        if (hadOld) WriteText(dir / "doc.xml", OldText);
        // Leftovers of both helper names are put in place beforehand, so the listing below also
        // proves that a save clears them or writes over them.
        WriteText(dir / "doc.xml.bak", "stale");
        WriteText(dir / "doc.xml.pending", "left by a crash");
        // The message starts with a known value because a successful save must not write to it. An
        // empty start could not tell "not written" from "cleared".
        std::string message = "untouched";
        ASSERT_TRUE(SaveFileAtomic(Parsed(NewText), dir / "doc.xml", &message));
        EXPECT_EQ(message, "untouched");
        EXPECT_EQ(Listing(dir), std::vector<std::string>{"doc.xml"});
        EXPECT_EQ(ReadText(dir / "doc.xml"), NewText);
    }
}

// Runs fn in a child process that cannot write where root could; returns what it printed.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
    // The child has its own copy of memory after the fork, so its result can only come back
    // through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Root passes permission checks regardless of mode bits, so the child gives up that
        // identity first. The group has to change before the user, because once the user id is
        // dropped the process may no longer change its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        const std::string result = fn();
        if (write(fds[1], result.data(), result.size()) < 0) _exit(4);
        // _exit skips destructors and exit handlers, so the child neither deletes the parent's
        // temporary directory nor finishes the test run a second time.
        _exit(0);
    }
    // The parent must close its write end, or the read below would never see the end of the data
    // and would wait forever.
    close(fds[1]);
    std::string result;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with much to write cannot block on a
    // full pipe while the parent waits for it. The status is not examined: a child that gave up
    // early returns an empty string, which fails the caller's comparison.
    waitpid(pid, &status, 0);
    return result;
}

TEST(SaveFileAtomic, ReadOnlyDirectoryFailsWithCreateErrorAndKeepsTheOldFile) {
    TempDir dir("xml_store_test");
    WriteText(dir / "doc.xml", OldText);
    // The old file is readable by everyone and the directory allows listing and entering but not
    // creating, so creating the pending file is the step that fails.
    chmod((dir / "doc.xml").c_str(), 0644);
    chmod(dir.Path().c_str(), 0555);
    const std::string path = dir / "doc.xml";
    // The lambda runs in the child, so the outcome is folded into one string that can travel
    // through the pipe.
    const std::string outcome = RunUnprivileged([&] {
        std::string message;
        const bool saved = SaveFileAtomic(Parsed(NewText), path, &message);
        return std::string(saved ? "saved" : "failed") + ": " + message;
    });
    // 13 is EACCES, the error for a missing permission. The text names both the step that failed
    // and the system's error number.
    EXPECT_EQ(outcome, "failed: create error 13");
    EXPECT_EQ(ReadText(dir / "doc.xml"), OldText);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"doc.xml"});
}

TEST(SaveFileAtomic, FailuresReportTheirTextAndLeaveNoPendingFile) {
    {
        // A write the file system refuses: past the file-size limit, whose signal is ignored.
        // In a child, as the limit cannot be raised again.
        TempDir dir("xml_store_test");
        const pid_t pid = fork();
        if (pid == 0) {
            // By default SIGXFSZ ends the process. Ignored, the write returns EFBIG instead, which
            // is the 27 expected in the message.
            signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are both one byte, so the pending file can be created but its
            // text cannot be written in full.
            const struct rlimit limit = {1, 1};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string message;
            const bool saved = SaveFileAtomic(Parsed(NewText), dir / "doc.xml", &message);
            // Expectations recorded in the child would be lost with it, so the conditions are
            // joined into the exit status: 0 when they all hold, 1 otherwise.
            _exit(!saved && message == "write error 27" && !PathExists(dir / "doc.xml") &&
                          !PathExists(dir / "doc.xml.pending")
                      ? 0
                      : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // WIFEXITED is tested first because a child killed by a signal has no valid exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    {
        // The backup name is taken by a directory that cannot be deleted as a file.
        TempDir dir("xml_store_test");
        WriteText(dir / "doc.xml", OldText);
        mkdir((dir / "doc.xml.bak").c_str(), 0700);
        // The file inside makes the directory non-empty, so removing it as a directory fails too
        // and the backup name stays taken.
        WriteText(dir / "doc.xml.bak/x", "");
        std::string message;
        EXPECT_FALSE(SaveFileAtomic(Parsed(NewText), dir / "doc.xml", &message));
        EXPECT_EQ(message, "xml file swap failed");
        // The swap fails before the main file is given up, so the old text must still be under the
        // main name and the pending file must be gone.
        EXPECT_EQ(ReadText(dir / "doc.xml"), OldText);
        EXPECT_FALSE(PathExists(dir / "doc.xml.pending"));
    }
    {
        // The parent directory does not exist, so opening the pending file fails with ENOENT,
        // which is 2.
        TempDir dir("xml_store_test");
        std::string message;
        EXPECT_FALSE(SaveFileAtomic(Parsed(NewText), dir / "missing/doc.xml", &message));
        EXPECT_EQ(message, "create error 2");
    }
}

// A document large enough that an unflushed stream leaves the pending file partly written.
XmlDocument LargeDocument(const char* version) {
    // With 400 items of about 65 characters the printed text is over 26,000 bytes, several times a
    // stream buffer of 4096.
    XmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement root("Corv");
    root.SetAttribute("Version", version);
    for (int i = 0; i < 400; ++i) {
        TiXmlElement item("Plugin");
        item.SetAttribute("ID", i);
        item.SetAttribute("Filename", "plugin-with-a-long-file-name.so");
        // InsertEndChild stores a copy of the node, so the items must be in the root before the
        // root goes into the document. Later changes to the local root would not reach it.
        root.InsertEndChild(item);
    }
    document.InsertEndChild(root);
    return document;
}

TEST(SaveFileAtomic, StoppingAtAnyStepLeavesACompleteOldOrNewDocument) {
    const XmlDocument oldDocument = LargeDocument("old");
    const XmlDocument newDocument = LargeDocument("new");
    // The printed forms serve as the reference: what is loaded after an interruption must print as
    // exactly one of them.
    const std::string oldText = PrintIndented(oldDocument), newText = PrintIndented(newDocument);
    // The order is the order of the save, as stopAt indexes this array and the expectation further
    // down depends on the position.
    const SaveStep steps[] = {SaveStep::PendingOpened, SaveStep::PendingWritten,    SaveStep::PendingClosed,
                              SaveStep::BackupRemoved, SaveStep::MainMovedToBackup, SaveStep::PendingMovedToMain};
    for (bool hadOld : {true, false}) {
        // Values 0 to 5 stop at the step of that index. 6 lies past the array and stands for a
        // save that runs to its end.
        for (int stopAt = 0; stopAt <= 6; ++stopAt) {
            TempDir dir("xml_store_test");
            const std::string path = dir / "doc.xml";
            if (hadOld) {
                // The old version is written by the save itself, so the run starts from what a
                // finished earlier save leaves.
                ASSERT_TRUE(SaveFileAtomic(oldDocument, path, nullptr));
            }
            // This backup cannot be parsed, so taking it for a good one would show up as a failed
            // load. It also gives the BackupRemoved step something to remove.
            WriteText(dir / "doc.xml.bak", "stale and broken <");
            // The child dies at the step without flushing or cleaning up, as a killed core would.
            const pid_t pid = fork();
            if (pid == 0) {
                // The callback runs inside the save, so leaving from it freezes the files as they
                // are at that step. With no old file the steps must still be reported: were
                // MainMovedToBackup skipped, the child would go on and store the new version, and
                // the load expected to fail would succeed.
                SaveFileAtomic(newDocument, path, nullptr, [&](SaveStep step) {
                    // The bound is checked first because steps[6] does not exist.
                    if (stopAt < 6 && step == steps[stopAt]) _exit(0);
                });
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            const std::string label =
                std::string(hadOld ? "old present" : "no old") + ", stopped at " + std::to_string(stopAt);
            // The new version is in place once the pending file has taken the main name.
            const bool expectNew = stopAt >= 5;
            XmlDocument loaded;
            // Loading goes through the backup fallback, as a restart after a crash would, and it
            // also restores the main name.
            const bool loads = LoadFileWithBackup(loaded, path);
            EXPECT_EQ(loads, expectNew || hadOld) << label;
            if (loads) {
                const std::string text = PrintIndented(loaded);
                // The texts are compared as a plain condition, which keeps a failure from printing
                // both large documents.
                EXPECT_TRUE(text == (expectNew ? newText : oldText)) << label << ": wrong version loaded";
                EXPECT_FALSE(PathExists(dir / "doc.xml.bak")) << label;
            }
            // Whatever was left, the next save succeeds and leaves one file.
            ASSERT_TRUE(SaveFileAtomic(newDocument, path, nullptr)) << label;
            EXPECT_EQ(Listing(dir), std::vector<std::string>{"doc.xml"}) << label;
        }
    }
}

// Zero or negative times give an empty string.
std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Levels have numbered names, so a wrongly paired closing tag would be an error. Nested(2, "x")
// gives "<e0><e1>x</e1></e0>": the root is level 1, and inner sits inside the deepest element.
std::string Nested(int levels, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<e" + std::to_string(i) + ">";
    text += inner;
    for (int i = levels - 1; i >= 0; --i) text += "</e" + std::to_string(i) + ">";
    return text;
}

TEST(ParseDepth, ElementsDownToLevelOneHundredParseAndDeeperMarkupFailsWith17) {
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // One level over the default limit of 100. Wrapped in a comment, CDATA or a quoted value it is
    // mere text and must not count.
    const std::string deep = Nested(101);
    // Inside the hundredth element plain text is accepted, while an element, comment, CDATA
    // section or unknown tag there is level 101 and refused. Where the library has already
    // stopped, as after the mismatch in "<a></b>", the nesting that follows must not be reported.
    // The two cases with 100000 tags would exhaust the stack if the parser recursed into each.
    const std::vector<Case> cases = {
        {"root and 99 levels below", Nested(100), false},
        {"one level more", Nested(101), true},
        {"text at level 100", Nested(100, "plain text &amp; more"), false},
        {"empty element at level 101", Nested(100, "<x/>"), true},
        {"comment at level 101", Nested(100, "<!-- c -->"), true},
        {"CDATA at level 101", Nested(100, "<![CDATA[x]]>"), true},
        {"unknown at level 101", Nested(100, "<!DOCTYPE x>"), true},
        {"deep markup inside a comment", Nested(3, "<!--" + deep + "-->"), false},
        {"deep markup inside CDATA", Nested(3, "<![CDATA[" + deep + "]]>"), false},
        {"deep markup inside a double-quoted attribute", "<a v=\"" + deep + "\"/>", false},
        {"deep markup inside a single-quoted attribute", "<a v='" + deep + "'></a>", false},
        {"deep markup inside a declaration", "<?xml version=\"1.0\" x='" + deep + "'?><a/>", false},
        {"open brackets inside a processing instruction", "<a><?pi " + Repeat("<e", 300) + " ?></a>", false},
        {"open brackets inside a DOCTYPE", "<!DOCTYPE a [" + Repeat("<e", 300) + "]><a/>", false},
        // As in the library, a processing instruction ends at its first '>'.
        {"elements after a processing instruction's first '>'", "<a><?pi " + Nested(150) + "?></a>", true},
        {"deep markup swallowed by a character reference", "<a>&#x" + deep + "x;</a>", false},
        {"deep markup after a library error", "<a b=1 b=2>" + deep + "</a>", false},
        {"lone angle brackets", Repeat("<", 5000), false},
        {"unclosed nesting far too deep", Repeat("<a>", 100000), true},
        {"deep nesting after an early mismatch", "<a></b>" + Repeat("<a>", 100000), false},
    };
    for (const Case& c : cases) {
        XmlDocument document;
        document.Parse(c.text.c_str());
        if (c.refused) {
            EXPECT_EQ(document.ErrorId(), XmlErrorTooDeep) << c.name;
            EXPECT_STREQ(document.ErrorDesc(),
                         "Elements nested too deeply (exceeds the configured maximum parse depth).")
                << c.name;
            // The qualified call asks the library's base class, so code that holds the document as
            // a plain TiXmlDocument must see the failure as well.
            EXPECT_TRUE(document.TiXmlDocument::Error()) << c.name;
        } else {
            // Only this one error is ruled out. Some accepted texts are malformed and carry an
            // error of the library, such as the row of lone brackets.
            EXPECT_NE(document.ErrorId(), XmlErrorTooDeep) << c.name;
        }
    }
}

TEST(ParseDepth, TheLimitIsPerDocumentAndCopiedWithIt) {
    XmlDocument shallow;
    shallow.SetMaximumParseDepth(3);
    // The limit has to travel with the copy constructor, otherwise a copy would fall back to the
    // default and accept deeper text.
    XmlDocument copy(shallow);
    EXPECT_EQ(copy.MaximumParseDepth(), 3);
    // Three levels meet the limit exactly and pass, four exceed it by one.
    copy.Parse(Nested(3).c_str());
    EXPECT_FALSE(copy.Error()) << copy.ErrorDesc();
    copy.Parse(Nested(4).c_str());
    EXPECT_EQ(copy.ErrorId(), XmlErrorTooDeep);
    // The depth error must be reset by the same call that clears the library's own errors.
    copy.ClearError();
    EXPECT_FALSE(copy.Error());
    // Changing the limit of one document must not alter the default for later ones.
    XmlDocument fresh;
    EXPECT_EQ(fresh.MaximumParseDepth(), 100);
}

TEST(ParseDepth, RefusedTextKeepsTheTreeBuiltBeforeIt) {
    XmlDocument document;
    document.SetMaximumParseDepth(3);
    // With a limit of 3, r is level 1, Modules 2 and Module 3, so too-deep at level 4 is refused.
    document.Parse("<r a=\"1\"><Modules><Module n=\"x\"><too-deep/></Module></Modules><after/></r>");
    EXPECT_EQ(document.ErrorId(), XmlErrorTooDeep);
    // Parsing ends at the refusal: Module stays but has no child, and the element after it is
    // never reached.
    EXPECT_EQ(PrintCompact(document), "<r a=\"1\"><Modules><Module n=\"x\" /></Modules></r>");
    EXPECT_EQ(document.ErrorRow(), 1);
    // The position is where the refused tag opens: 9 characters for r, 9 for Modules and 14 for
    // Module make 32, so it starts in column 33.
    EXPECT_EQ(document.ErrorCol(), 33);
}

TEST(ParseDepth, TooDeepFilesFailToLoadAndFallBackToTheBackup) {
    TempDir dir("xml_store_test");
    WriteText(dir / "doc.xml", Nested(101));
    WriteText(dir / "doc.xml.bak", NewText);
    XmlDocument document;
    // The plain load comes first to show that the main file is refused for its depth and not for
    // some other reason.
    EXPECT_FALSE(document.LoadFile(dir / "doc.xml"));
    EXPECT_EQ(document.ErrorId(), XmlErrorTooDeep);
    // The same document is reused, so the error and partial tree of the failed load must not get
    // in the way of the backup.
    ASSERT_TRUE(LoadFileWithBackup(document, dir / "doc.xml"));
    EXPECT_EQ(ReadText(dir / "doc.xml"), NewText);
}

// An element named name with count distinct attributes, left open when close is empty.
std::string WithAttributes(const std::string& name, int count, const std::string& close = " />") {
    std::string text = "<" + name;
    // Names are numbered because the library stops at a repeated attribute. WithAttributes("e", 2)
    // gives "<e a0='' a1='' />".
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=''";
    return text + close;
}

TEST(AttributeLimit, ElementsAboveTheLimitAreRefusedWhereverTheyAre) {
    // The limit itself is allowed, and one attribute more is refused.
    const std::string limit = WithAttributes("e", XmlDefaultMaximumAttributes);
    const std::string above = WithAttributes("e", XmlDefaultMaximumAttributes + 1);
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // The count belongs to a single element, so three siblings at the limit pass. In the repeat
    // case substr(1) drops the opening bracket, leaving a bare attribute list to follow the two
    // a0. Attributes written inside comments, CDATA or a quoted value are text and not counted.
    const std::vector<Case> cases = {
        {"root at the limit", limit, false},
        {"root one above", above, true},
        {"child at the limit", "<r>" + limit + "</r>", false},
        {"child one above", "<r><s/>" + above + "</r>", true},
        {"start tag with content", "<r>" + WithAttributes("e", XmlDefaultMaximumAttributes + 1, ">t</e>") + "</r>",
         true},
        {"a million in a start tag", WithAttributes("e", 1000000), true},
        // The library stops at a repeated attribute before it could reach the limit.
        {"repeat before the limit", "<e a0='' a0=''" + WithAttributes("", XmlDefaultMaximumAttributes + 1).substr(1),
         false},
        {"many inside a comment", "<r><!--" + above + "--></r>", false},
        {"many inside CDATA", "<r><![CDATA[" + above + "]]></r>", false},
        {"many inside an attribute value", "<r v=\"" + above + "\"/>", false},
        {"many spread over siblings", "<r>" + limit + limit + limit + "</r>", false},
    };
    for (const Case& c : cases) {
        XmlDocument document;
        document.Parse(c.text.c_str());
        if (c.refused) {
            EXPECT_EQ(document.ErrorId(), XmlErrorTooManyAttributes) << c.name;
            EXPECT_STREQ(document.ErrorDesc(),
                         "Element has too many attributes (exceeds the configured maximum attribute count).")
                << c.name;
            EXPECT_TRUE(document.TiXmlDocument::Error()) << c.name;
        } else {
            // A different error is accepted here, as in the repeat case, where the library reports
            // the duplicate.
            EXPECT_NE(document.ErrorId(), XmlErrorTooManyAttributes) << c.name;
        }
    }
}

TEST(AttributeLimit, RefusedElementIsLeftOutOfTheTreeBuiltBeforeIt) {
    XmlDocument document;
    // With a limit of 2, r meets it, Module stays below it and Plugin, with three, is one over.
    document.SetMaximumAttributes(2);
    XmlDocument copy(document);
    EXPECT_EQ(copy.MaximumAttributes(), 2);
    // A new document still has the default, so the changed limit is not shared between documents.
    EXPECT_EQ(XmlDocument().MaximumAttributes(), XmlDefaultMaximumAttributes);
    copy.Parse("<r a=\"1\" b=\"2\"><Module n=\"x\"/>\n  <Plugin ID=\"1\" LogLevel=\"2\" x=\"3\"/><after/></r>");
    EXPECT_EQ(copy.ErrorId(), XmlErrorTooManyAttributes);
    // The refused element is left out entirely, not kept with its first two attributes, and what
    // follows it is not parsed.
    EXPECT_EQ(PrintCompact(copy), "<r a=\"1\" b=\"2\"><Module n=\"x\" /></r>");
    // The line break before Plugin puts it in row 2, and two spaces of indentation put its bracket
    // in column 3.
    EXPECT_EQ(copy.ErrorRow(), 2);
    EXPECT_EQ(copy.ErrorCol(), 3);
    copy.ClearError();
    EXPECT_FALSE(copy.Error());
}

TEST(AttributeLimit, FilesWithTooManyAttributesFallBackToTheBackup) {
    TempDir dir("xml_store_test");
    // The element stands below the root, so the limit must hold while a file is read and not only
    // for its first tag.
    WriteText(dir / "doc.xml", "<r>" + WithAttributes("e", XmlDefaultMaximumAttributes + 1) + "</r>");
    WriteText(dir / "doc.xml.bak", NewText);
    XmlDocument document;
    EXPECT_FALSE(document.LoadFile(dir / "doc.xml"));
    EXPECT_EQ(document.ErrorId(), XmlErrorTooManyAttributes);
    ASSERT_TRUE(LoadFileWithBackup(document, dir / "doc.xml"));
    // The main name now holds the backup's text, so the next load no longer meets the refused
    // file.
    EXPECT_EQ(ReadText(dir / "doc.xml"), NewText);
}

// The library alone, on a padded copy so that it cannot read past the text.
std::string LibraryParse(const std::string& text, int* errorId) {
    // The first of the four NULs already ends the text, so the padding does not alter what is
    // parsed.
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str());
    *errorId = document.ErrorId();
    return PrintIndented(document);
}

TEST(ParseDepth, DocumentsWithinTheLimitParseExactlyAsTheLibraryParsesThem) {
    // Much of this is malformed on purpose, since the checks for depth must follow the library
    // where it recovers or gives up. A lone \xe2 starts a three-byte character in UTF-8 but is a
    // whole one in Latin-1, so it may swallow the tag after it. In the last text 60 levels are
    // closed before 99 more open: 1 + 99 is just within 100, but a count that did not fall again
    // would reach 160.
    const std::vector<std::string> corpus = {
        "<?xml ?>\n<Corv Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Corv>\n",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9 &lt;b&gt; &#65;&#x42;</a>",
        "\xef\xbb\xbf<a>\xe2\x82\xac<b/></a>",
        "<?xml ?><a>\xe2<b/>x</a>",
        "<?xml encoding=\"latin1\"?><a>\xe2<b/>x</a>",
        "<a>&#x<b>x;</a>",
        "<a>&#<b>#;<c/></a>",
        "<a>&#x41;&#65;&amp;&bogus;<b/></a>",
        "<a x='1' y=\"2\" z=3><b w=\"a>b<c\"/></a>",
        "<a x=\"1\" x=\"2\"><b/></a>",
        "<a><b></a></b>",
        "<a><b></b ></a  >",
        "<a><b/ ></a>",
        "<a><!-- <b><c> --><d/></a>",
        "<a><!-- unterminated <b><c>",
        "<a><![CDATA[<b>]]><c/></a>",
        "<a><![CDATA[unterminated <b>",
        "<!DOCTYPE a [<!ENTITY e \"<b>\">]><a><c/></a>",
        "<a><?pi <b> ?><c/></a>",
        "<a><?xml-stylesheet href=\"x\"?><c/></a>",
        "<a>< b/><c/></a>",
        "<a><1b/><c/></a>",
        "<a><_b/><c-d.e:f/></a>",
        "<a>\n  text  with \t spaces \n<b/>\n tail </a>",
        "<a/><b/><c><d/></c>trailing",
        "  \n<a>",
        "<a></a><!-- top comment --><?xml ?>",
        "",
        "   ",
        "<",
        "<a",
        "<a b",
        "<a b=",
        "<a b='",
        "<a b='1'",
        "<a b='1'/",
        "<a>text",
        "<a></",
        "<a></a",
        "<a><b>&#x",
        "<a>&#x;</a>",
        "<\xc3\xa9l\xc3\xa9ment/>",
        "<a>" + Nested(98) + "</a>",
        "<r>" + Nested(60, "<!--x-->") + Nested(99) + "</r>",
    };
    for (const std::string& text : corpus) {
        int libraryError = 0;
        const std::string expected = LibraryParse(text, &libraryError);
        XmlDocument document;
        document.Parse(text.c_str());
        EXPECT_EQ(PrintIndented(document), expected) << text;
        // Equal trees are not enough: the error id must match too, as callers decide by it whether
        // a load succeeded.
        EXPECT_EQ(document.ErrorId(), libraryError) << text;
    }
}

TEST(Printing, IndentedAndCompactFormsAndTheLibrarySaveAgree) {
    XmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement root("Corv");
    root.SetAttribute("Delta", 0);
    TiXmlElement memory("Memory");
    // The smallest 32-bit value checks that the sign and all ten digits survive printing.
    memory.SetAttribute("ID", INT32_MIN);
    // A value that contains a double quote is printed between single quotes, and both kinds of
    // quote inside it are still escaped.
    memory.SetAttribute("Name", "a<b>&\"c'");
    root.InsertEndChild(memory);
    TiXmlElement modules("Modules");
    TiXmlElement module("Module");
    // The tree is filled from the inside out, because each insertion stores a copy of the node as
    // it is then.
    module.InsertEndChild(TiXmlElement("Plugin"));
    modules.InsertEndChild(module);
    root.InsertEndChild(modules);
    document.InsertEndChild(root);

    const std::string indented =
        "<?xml ?>\n"
        "<Corv Delta=\"0\">\n"
        "    <Memory ID=\"-2147483648\" Name='a&lt;b&gt;&amp;&quot;c&apos;' />\n"
        "    <Modules>\n"
        "        <Module>\n"
        "            <Plugin />\n"
        "        </Module>\n"
        "    </Modules>\n"
        "</Corv>\n";
    EXPECT_EQ(PrintIndented(document), indented);
    // The compact form differs only by the missing line breaks and indentation. Quoting and
    // escapes are the same.
    EXPECT_EQ(PrintCompact(document),
              "<?xml ?><Corv Delta=\"0\"><Memory ID=\"-2147483648\" Name='a&lt;b&gt;&amp;&quot;c&apos;' />"
              "<Modules><Module><Plugin /></Module></Modules></Corv>");

    TempDir dir("xml_store_test");
    // The library's own save and the atomic save must give the same bytes, so either can replace
    // the other without changing files.
    ASSERT_TRUE(document.SaveFile(dir / "plain.xml"));
    EXPECT_EQ(ReadText(dir / "plain.xml"), indented);
    ASSERT_TRUE(SaveFileAtomic(document, dir / "atomic.xml", nullptr));
    EXPECT_EQ(ReadText(dir / "atomic.xml"), indented);
}

}  // namespace
