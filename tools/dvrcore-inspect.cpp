// dvrcore-inspect: what plugin files declare, and what the core would make of a plugin directory.
// Every file goes through the core's own loading steps (plugin_host/loader.h) in a child process;
// routing is decided by the dispatch loop's own rule (plugin_host/routing.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/text_escape.h"
#include "plugin_host/loader.h"
#include "plugin_host/plugin_search.h"
#include "plugin_host/request_registry.h"
#include "plugin_host/routing.h"
#include "tools/inspect/file_inspection.h"
#include "tools/cli/tool_options.h"

namespace fs = boost::filesystem;

namespace {

const char* const UsageText =
    R"(Usage: dvrcore-inspect [--json] [--timeout SECONDS] [--memory MIB] [--processes N] PLUGIN.so...
       dvrcore-inspect [--json] [--timeout SECONDS] [--memory MIB] [--processes N] [--dir DIR]...
       dvrcore-inspect --help | --version

Shows what plugin files declare and what the core would make of them, without starting the
core or changing anything: of each plugin only Load and Unload are called (no Open, no Write,
no worker or reader thread), and what a plugin prints goes to standard error, not into the report.

Examples:
  dvrcore-inspect build/plugins/myplugin.so       why does my plugin not load, what will it get?
  dvrcore-inspect --dir /usr/lib/dvrcore/plugins  the whole directory as the core takes it
  dvrcore-inspect --json myplugin.so              the same for a script or CI job

With PLUGIN.so files: each file is opened as the core opens it (immediate binding, symbols kept
local), in a child process of its own that is ended after the time limit. A name without a slash
is the file in the current directory, never a library the dynamic loader searches for. The
child runs under two limits: at most 4096 MiB of address space beyond the tool's own (--memory),
and at most 64 processes and threads, its own included, beyond those its user already runs
(--processes; the system does not hold root to this one). Every process the plugin starts, in a
session of its own or not, is ended with the child: the tool is their subreaper (a signal that
stops the tool takes effect once they are ended). The report lists the entry points found and
missing, then calls Load with a callback that records every event, and prints the answer: the
ID and index (hex and decimal), the worker-thread, reader and Write flags, the default log level,
the nine interest masks decoded into the kinds and classes of events that would reach Write, the
log messages and events raised during Load, and Unload's answer. Then each problem on one line
with a hint, and the line the core would log about the file. Problems named: no Load (also when
a C++-mangled, hidden or differently spelt Load is there), Load failing or setting error, ID 0,
index 0, an index above 255, acceptsWrite with every mask 0 or without Write, a worker thread
without IOCTL, a reader without Read, Unload failing, a file the dynamic loader refuses (with
its text: a missing library or symbol, a file that is no shared object), a path that is no file
or that this user may not read, a plugin that crashes, ends the process or does not return in
time, and processes the plugin started that still run at the end (given a second to end by
themselves once the child has ended).

With --dir DIR (may be repeated): the whole set as the core takes it at start from those
directories: the candidate order, which file keeps each duplicate ID and which is refused, every
refusal with the core's own log lines, what would land in the failed list of plugins.xml, the
plugin list order, and the routing table: for each interest mask (the kind bit that selects it),
which plugins would receive such events by Write and for which classes. Entries of the
directories that are not candidates are listed with the reason.

Without files or --dir: the installed plugin directories, "plugins" and "protected-plugins"
beside the core. The core is looked for beside this program's real path (as "dvrcore"; an
installed bin/dvrcore is a link, followed to the core itself) and then in ../lib/dvrcore/; without
either, the directories beside this program are taken. Then, as the core searches them, its
further directories: the local one it was built with (the package's /usr/local/lib/dvrcore/plugins)
and those of DVRCORE_PLUGIN_PATH, each left out with the core's line as a problem when it is
missing, named twice or writable by others than root and the core's user.

Options:
  --json             one JSON document on standard output instead of text
  --timeout SECONDS  time allowed for each file, Load and Unload included (default 10)
  --memory MIB       address space the child may add to the tool's own (default 4096)
  --processes N      processes and threads the child and what it starts may add to the
                     user's (default 64)
  --dir DIR          a plugin directory, as "plugins" beside the core
  --version          the release
  -h, --help         this text

Reading the masks (in the terms of plugin_abi.h): an event of kind K is offered to mask k when K
has mask k's kind bit (KindMask0 to KindMask8: 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80,
0x400; 0x40 is also KindLog). It reaches Write when acceptsWrite is set, Write exists, and the
mask covers the event's match value m = DvrEventMatchValue(classBits), (m & mask) == m: the mask
must hold every class bit the event carries. So an event of class 0 reaches every such plugin,
whatever its masks; class bit 63 is ignored; mask bit 24 is never consulted (class bit 24,
ClassThrottleable, is matched by mask bit 25, and class bits 25 to 62 by mask bits 26 to 63).
A configuration update (kind bit KindConfigUpdate, 0x100) goes by IOCTL code 2 to every other
plugin with IOCTL, whatever its masks. Keyed requests start a reader thread in each plugin with
wantsAsyncReader and Read whose selected mask covers their own match value
(DvrRequestMatchValue: class bits 23 and 24 both match mask bit 23, bits 25 to 63 match mask
bits 24 to 62); --dir lists those readers too.

Exit status: 0 no problem found, 1 problems found, 2 usage error.
)";

constexpr int MaskCount = 9;

struct Problem {
    std::string code;
    std::string text;
    std::string hint;
};

std::string Hex(uint64_t value, int width = 0) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*" PRIX64, width, value);
    return buffer;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Text from a plugin or its file for a terminal, under the one rule of common/text_escape.h.
std::string Printable(const std::string& text) {
    return TerminalText(text);
}

// --- Routing, decided by the dispatch loop's rule.

// The single class bits (bit 63 left out: matching ignores it) whose events of the kind selecting
// mask k reach Write.
std::vector<uint64_t> ClassesReaching(const _LoadParmsOut& declared, bool hasWrite, int k) {
    std::vector<uint64_t> classes;
    for (int bit = 0; bit < 63; ++bit) {
        const uint64_t classBits = uint64_t{1} << bit;
        if (DeliveryTo(declared, hasWrite, false, MaskSelectors[k], declared.pluginId ^ 1,
                       DispatchMatchValue(classBits)) == Delivery::Write)
            classes.push_back(classBits);
    }
    return classes;
}

bool ClassZeroReaches(const _LoadParmsOut& declared, bool hasWrite, int k) {
    return DeliveryTo(declared, hasWrite, false, MaskSelectors[k], declared.pluginId ^ 1, DispatchMatchValue(0)) ==
           Delivery::Write;
}

// Mask bits that no class bit is matched with.
uint64_t UnusedMaskBits(uint64_t mask) {
    uint64_t used = 0;
    for (int bit = 0; bit < 64; ++bit) used |= DispatchMatchValue(uint64_t{1} << bit);
    return mask & ~used;
}

bool ReceivesConfigUpdates(const _LoadParmsOut& declared, bool hasWrite, bool hasIoctl) {
    return DeliveryTo(declared, hasWrite, hasIoctl, KindConfigUpdate, declared.pluginId ^ 1, DispatchMatchValue(0)) ==
           Delivery::UpdateConfig;
}

// The single class bits whose keyed requests of the kind selecting mask k start a reader thread
// (keyed requests drop no class bit).
std::vector<uint64_t> RequestClassesReaching(const _LoadParmsOut& declared, bool hasRead, int k) {
    std::vector<uint64_t> classes;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t classBits = uint64_t{1} << bit;
        if (StartsRequestReader(declared, hasRead, MaskSelectors[k], RequestMatchValue(classBits)))
            classes.push_back(classBits);
    }
    return classes;
}

bool RequestClassZeroReaches(const _LoadParmsOut& declared, bool hasRead, int k) {
    return StartsRequestReader(declared, hasRead, MaskSelectors[k], RequestMatchValue(0));
}

std::string ClassName(uint64_t classBits, int k) {
    std::string name = Hex(classBits);
    if (classBits == ClassThrottleable) name += " (ClassThrottleable)";
    if (k == 6 && classBits == ClassLevelQuery) name += " (ClassLevelQuery)";
    if (k == 6 && classBits == ClassLogMessage) name += " (ClassLogMessage)";
    return name;
}

// The classes a mask lets through besides class 0: few bits by name, many as the mask of them.
std::string ClassSetText(const std::vector<uint64_t>& classes, int k, uint64_t every = 0x7fffffffffffffffULL) {
    if (classes.empty()) return "class 0 only";
    uint64_t all = 0;
    for (uint64_t classBits : classes) all |= classBits;
    if (all == every) return "every class";
    if (classes.size() > 8) return "classes made of bits in " + Hex(all);
    std::string text = "classes made of";
    for (uint64_t classBits : classes) text += " " + ClassName(classBits, k);
    return text;
}

std::string KindBitName(int k) {
    std::string name = "kind bit " + Hex(MaskSelectors[k]);
    if (MaskSelectors[k] == KindLog) name += " (KindLog)";
    return name;
}

// --- Problems of one file.

std::string OpenHint(const std::string& error) {
    if (error.find("Permission denied") != std::string::npos)
        return "a library it needs is not readable by this user: the core opens it as the supervisor's user, so "
               "give that user read permission on it and search permission on its directories";
    if (error.find("cannot open shared object file") != std::string::npos)
        return "a library it needs is not installed or not on the loader's path: install it, or link the plugin "
               "with a RUNPATH that finds it";
    if (error.find("undefined symbol") != std::string::npos)
        return "the plugin uses a symbol no loaded library provides: link the plugin against the library that "
               "defines it, or define it";
    if (error.find("invalid ELF header") != std::string::npos || error.find("file too short") != std::string::npos ||
        error.find("not an ELF") != std::string::npos)
        return "this is not a shared object, or a damaged copy of one: build it as a shared library "
               "(add_library(NAME MODULE ...)) and copy it again";
    if (error.find("wrong ELF class") != std::string::npos || error.find("ELF file") != std::string::npos)
        return "built for another machine: build it for x86-64 Linux";
    return "the core records this text for the file in plugins.xml and leaves it out";
}

std::string LoadLookalikeText(const Inspection& inspection, std::string& hint) {
    for (const LoadLookalike& lookalike : inspection.lookalikes) {
        if (lookalike.kind == LoadLookalike::Mangled) {
            hint =
                "mark it DVR_PLUGIN_EXPORT from plugin_abi.h, which gives it C linkage and default visibility "
                "(or declare it extern \"C\")";
            return "; the file has the C++ name " + Quoted(lookalike.demangled) + " (" + lookalike.symbol +
                   "), which the core does not look for";
        }
    }
    for (const LoadLookalike& lookalike : inspection.lookalikes) {
        if (lookalike.kind == LoadLookalike::Hidden) {
            hint =
                "mark it DVR_PLUGIN_EXPORT from plugin_abi.h, which keeps it visible under -fvisibility=hidden "
                "(or drop what hides it)";
            return "; the file defines Load but does not export it (hidden visibility)";
        }
    }
    for (const LoadLookalike& lookalike : inspection.lookalikes) {
        if (lookalike.kind == LoadLookalike::OtherCase) {
            hint = "symbol names are case-sensitive: name the function Load";
            return "; the file has " + Quoted(lookalike.symbol) + ", not \"Load\"";
        }
    }
    hint = "define DVR_PLUGIN_EXPORT int32_t Load(void* in, void* out), with plugin_abi.h included";
    return "";
}

std::vector<Problem> StepProblems(const Inspection& inspection) {
    std::vector<Problem> problems;
    if (!inspection.notAFile.empty()) {
        problems.push_back({"not-a-file", inspection.notAFile,
                            "the core takes only regular files (or links to them) whose name ends in \".so\""});
        return problems;
    }
    if (inspection.openFailed && inspection.unreadable) {
        problems.push_back({"not-readable",
                            "not readable by this user (uid " + std::to_string(getuid()) +
                                "): the dynamic loader cannot open it: " + inspection.openError,
                            "the core opens the file as the supervisor's user: give that user read permission on "
                            "it (and search permission on its directories)"});
        return problems;
    }
    if (inspection.openFailed) {
        problems.push_back({"not-openable", "the dynamic loader cannot open it: " + inspection.openError,
                            OpenHint(inspection.openError)});
        return problems;
    }
    if (!inspection.finished) {
        const std::string where = inspection.stage == InspectStage::Opening ? "opening the file (its constructors)"
                                                                            : StageName(inspection.stage);
        std::string how =
            inspection.timedOut ? "still running after the time limit, ended by the tool" : inspection.death;
        if (inspection.timedOut && inspection.reportPipeClosed)
            how += "; it had closed the descriptor the tool's child reports on";
        const char* code = inspection.timedOut ? "timed-out" : inspection.exitedEarly ? "exited" : "crashed";
        problems.push_back({code, where + " did not return: " + how,
                            inspection.timedOut ? "the core would wait for it forever: return promptly and do long "
                                                  "work on a thread of the plugin's own"
                            : inspection.exitedEarly
                                ? "the core process would end with it: a plugin never ends the process (no exit, no "
                                  "fork that exits in the parent); a process it forks ends with _exit"
                            : inspection.stage == InspectStage::Opening
                                ? "the core process would die with it: a truncated or damaged copy of a plugin, or "
                                  "a static constructor that crashes, does this"
                                : "the core process would die with it: run it under a debugger or a sanitizer to "
                                  "find the fault"});
        if (inspection.stage != InspectStage::Unloading) return problems;
    }
    if (!inspection.declarationError.empty()) {
        problems.push_back({"wrong-declaration", inspection.declarationError,
                            "the core refuses the file before any call; rebuild it against this core's SDK"});
        return problems;
    }
    if (inspection.opened && !inspection.Has("Load")) {
        std::string hint;
        const std::string found = LoadLookalikeText(inspection, hint);
        problems.push_back({"no-load", "no \"Load\" symbol" + found, hint});
        return problems;
    }
    if (!inspection.loadReturned) return problems;

    const _LoadParmsOut& out = inspection.loadOut;
    const std::string failedLine = FailedCallText(inspection.fileName, "load", inspection.loadStatus, out.error);
    if (inspection.loadStatus != 0) {
        problems.push_back({"load-failed",
                            "Load returned " + std::to_string(inspection.loadStatus) + " (error " +
                                std::to_string(out.error) + "): the core leaves the plugin out",
                            "Load must return 0 and leave error 0; the core logs only \"" + failedLine + "\""});
    } else if (out.error != 0) {
        problems.push_back(
            {"load-error",
             "Load returned 0 but set error " + std::to_string(out.error) + ": the core leaves the plugin out",
             "leave error 0 when the plugin is ready; the core logs only \"" + failedLine + "\""});
    }
    const uint64_t id = out.pluginId;
    const unsigned index = DVR_PLUGIN_INDEX(id);
    if (id == 0) {
        problems.push_back({"id-zero",
                            "ID 0: its events carry source 0, which the core takes for keyed requests and key "
                            "cancels, so they never reach the event queue",
                            "return a nonzero ID with a unique index from 1 to 255 in bits 16 to 27"});
    } else if (index == 0) {
        problems.push_back(
            {"index-zero",
             "index 0 (ID " + Hex(id, 8) + "): the core's own index; the plugin shares the core's log level entry",
             "put an index from 1 to 255 in bits 16 to 27 of the ID"});
    }
    if (CheckPluginId(id, false) == Refusal::IndexTooLarge) {
        problems.push_back(
            {"index-too-large",
             "index " + std::to_string(index) + " (ID " + Hex(id, 8) + ") is above 255: the core leaves the plugin out",
             "use an index from 1 to 255 in bits 16 to 27 of the ID"});
    }
    const bool hasWrite = inspection.Has("Write");
    if (out.acceptsWrite) {
        bool anyMask = false;
        for (int k = 0; k < MaskCount; ++k) anyMask = anyMask || out.interestMasks[k] != 0;
        if (!hasWrite) {
            problems.push_back({"write-without-entry",
                                "acceptsWrite is set but there is no Write: nothing is delivered",
                                "export Write, or clear acceptsWrite"});
        } else if (!anyMask && ClassZeroReaches(out, hasWrite, 0)) {
            problems.push_back({"write-without-masks",
                                "acceptsWrite is set and every interest mask is 0: Write receives every event of "
                                "class 0, of every kind that selects a mask",
                                "set the masks to the classes it wants, or clear acceptsWrite"});
        }
    }
    if (out.wantsWorkerThread && !inspection.Has("IOCTL"))
        problems.push_back({"worker-without-ioctl",
                            "wantsWorkerThread is set but there is no IOCTL: the core starts no worker thread",
                            "export IOCTL (the worker thread lives in one IOCTL call with code 1), or clear "
                            "wantsWorkerThread"});
    if (out.wantsAsyncReader && !inspection.Has("Read"))
        problems.push_back({"reader-without-read",
                            "wantsAsyncReader is set but there is no Read: the core starts no reader thread",
                            "export Read (each reader thread lives in one Read call), or clear wantsAsyncReader"});
    if (inspection.unloadReturned && (inspection.unloadStatus != 0 || inspection.unloadError != 0))
        problems.push_back(
            {"unload-failed",
             "Unload returned " + std::to_string(inspection.unloadStatus) + " error " +
                 std::to_string(inspection.unloadError),
             "the core logs \"" +
                 FailedCallText(inspection.fileName, "unload", inspection.unloadStatus, inspection.unloadError) +
                 "\" at every stop"});
    return problems;
}

std::string PidList(const std::vector<int>& pids) {
    std::string list;
    for (size_t i = 0; i < pids.size() && i < 10; ++i) list += (i ? " " : "") + std::to_string(pids[i]);
    if (pids.size() > 10) list += " ...";
    return list;
}

// What the steps found, then what the processes the plugin started did.
std::vector<Problem> ProblemsOf(const Inspection& inspection) {
    std::vector<Problem> problems = StepProblems(inspection);
    const size_t left = inspection.processesLeft.size();
    if (left || inspection.processesNotEnded) {
        std::string text = std::to_string(left) + (left == 1 ? " process" : " processes") +
                           " it started still ran when the inspection ended";
        if (left) text += " (PID " + PidList(inspection.processesLeft) + ")";
        text += ": ended by the tool";
        if (inspection.processesNotEnded)
            text += "; " + std::to_string(inspection.processesNotEnded) + " could not be ended in time";
        problems.push_back({"processes-left", text,
                            "in the core they would outlive the plugin's Unload and the core itself: end and wait "
                            "for every process the plugin starts, at the latest in Unload"});
    }
    return problems;
}

// The refusal the core's steps reach for a file alone (no other plugin loaded), or None.
Refusal RefusalOf(const Inspection& inspection, bool alreadyLoaded) {
    if (!inspection.notAFile.empty() || inspection.openFailed) return Refusal::NotOpenable;
    if (!inspection.declarationError.empty()) return Refusal::WrongBoundary;
    if (!inspection.Has("Load")) return Refusal::MissingLoad;
    if (!inspection.LoadSucceeded()) return Refusal::LoadFailed;
    return CheckPluginId(inspection.loadOut.pluginId, alreadyLoaded);
}

// The core's log lines about the file, as far as its steps go. sameFileLoaded: another path to
// this file is loaded already (the loader hands out that plugin's own handle).
std::vector<LoadMessage> CoreLinesOf(const Inspection& inspection, Refusal refusal, bool sameFileLoaded = false) {
    std::vector<LoadMessage> lines;
    if (!inspection.notAFile.empty()) return lines;  // never a candidate
    if (!inspection.finished && !inspection.openFailed && inspection.stage == InspectStage::Opening) return lines;
    if (refusal != Refusal::NotOpenable) lines.push_back(OpenedMessage(inspection.fileName));
    if (!inspection.finished && inspection.stage != InspectStage::Unloading) return lines;
    if (refusal != Refusal::None)
        lines.push_back(RefusalMessage(refusal, inspection.fileName,
                                       refusal == Refusal::WrongBoundary ? inspection.declarationError
                                                                         : inspection.openError,
                                       inspection.loadStatus, inspection.loadOut));
    // Refused after a Load that succeeded: discarded as the core discards it.
    if ((refusal == Refusal::DuplicateId || refusal == Refusal::IndexTooLarge) && !sameFileLoaded) {
        if (!inspection.Has("Unload"))
            lines.push_back(NoUnloadMessage(inspection.fileName));
        else if (inspection.unloadReturned && (inspection.unloadStatus != 0 || inspection.unloadError != 0))
            lines.push_back({LogDebug, FailedCallText(inspection.fileName, "unload", inspection.unloadStatus,
                                                      inspection.unloadError)});
    }
    return lines;
}

// Whether the file was opened, so that there is more to tell than why not.
bool Whole(const Inspection& inspection) {
    return inspection.notAFile.empty() && inspection.opened;
}

std::string EventText(const RaisedEvent& event) {
    if (event.kind == KindRelease) return "release of a payload";
    if (event.kind == KindToSupervisor) return "packet for the supervisor, " + std::to_string(event.length) + " bytes";
    if (event.sourceId == 0)
        return std::string(event.kind == KindCancelKey ? "key cancel" : "keyed request") + ", key " + Hex(event.key) +
               " (source 0)";
    if (event.kind & KindLog) {
        if (event.classBits & ClassLogMessage)
            return "log message, level " + std::to_string(event.level) + ": " + Printable(event.text);
        if (event.classBits & ClassLevelQuery) return "log level query (answered -1, no threshold)";
    }
    std::string text = "event kind " + Hex(event.kind) + " class " + Hex(event.classBits) + ", " +
                       std::to_string(event.length) + " bytes";
    if (event.key) text += ", key " + Hex(event.key);
    if (event.sourceId != 0) text += ", source " + Hex(event.sourceId, 8);
    return text;
}

std::string EntryList(const Inspection& inspection, bool present) {
    std::string list;
    for (int k = 0; k < EntryPointCount; ++k) {
        if (inspection.entryPoints[k] != present) continue;
        if (!list.empty()) list += ' ';
        list += EntryPointNames[k];
    }
    return list.empty() ? "none" : list;
}

std::string DefaultLevelText(const _LoadParmsOut& out) {
    const int32_t declared = out.logLevelDefault;
    const unsigned index = DVR_PLUGIN_INDEX(out.pluginId);
    if (declared == 0) return "none";
    if (RecordsDefaultLevel(index, declared)) return std::to_string(declared);
    if (declared < -1 || declared > 100) return std::to_string(declared) + " (outside -1 to 100: ignored)";
    return std::to_string(declared) + " (index " + std::to_string(index) + " has no level entry: ignored)";
}

// --- Text output.

void PrintProblem(const Problem& problem, const std::string& prefix) {
    std::printf("%sproblem [%s]: %s (hint: %s)\n", prefix.c_str(), problem.code.c_str(),
                Printable(problem.text).c_str(), Printable(problem.hint).c_str());
}

void PrintMasks(const _LoadParmsOut& out, bool hasWrite) {
    // The masks' meaning whatever the flags say; whether anything is delivered is stated after.
    _LoadParmsOut asReceiver = out;
    asReceiver.acceptsWrite = 1;
    bool anyMask = false;
    for (int k = 0; k < MaskCount; ++k) anyMask = anyMask || out.interestMasks[k] != 0;
    if (!anyMask)
        std::printf("  interest masks: all 0 -> events of class 0 only\n");
    else
        std::printf(
            "  interest masks (an event reaches Write when the mask its kind selects holds every class bit "
            "it carries; class 0 always does):\n");
    std::string zeroMasks;
    for (int k = 0; k < MaskCount; ++k) {
        const uint64_t mask = out.interestMasks[k];
        if (mask == 0) {
            zeroMasks += (zeroMasks.empty() ? "" : " ") + std::to_string(k);
            continue;
        }
        std::printf("    mask %d (%s): %s -> %s\n", k, KindBitName(k).c_str(), Hex(mask, 16).c_str(),
                    ClassSetText(ClassesReaching(asReceiver, true, k), k).c_str());
        const uint64_t unused = UnusedMaskBits(mask);
        if (unused) std::printf("      mask bits %s match no class bit\n", Hex(unused).c_str());
    }
    if (anyMask && !zeroMasks.empty()) std::printf("    masks %s: 0 -> class 0 only\n", zeroMasks.c_str());
    if (!out.acceptsWrite)
        std::printf("    acceptsWrite is clear: the dispatch loop delivers nothing to Write\n");
    else if (!hasWrite)
        std::printf("    there is no Write: the dispatch loop delivers nothing\n");
    if (out.wantsAsyncReader)
        std::printf("    keyed requests select reader plugins by these masks too, with their own class mapping\n");
}

void PrintFileReport(const Inspection& inspection, const std::vector<Problem>& problems) {
    if (!Whole(inspection)) {
        // Nothing to report but why: one line (and one for processes it left, if any).
        for (const Problem& problem : problems) PrintProblem(problem, Printable(inspection.path) + ": ");
        return;
    }
    std::printf("%s\n", Printable(inspection.path).c_str());
    if (inspection.declared)
        std::printf("  declared: %s %s, \"%s\"; built for plugin boundary %u.%u (this core: %d.%d)\n",
                    Quoted(Printable(inspection.name)).c_str(), Quoted(Printable(inspection.pluginVersion)).c_str(),
                    Printable(inspection.description).c_str(), inspection.abiMajor, inspection.abiMinor,
                    DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR);
    else if (inspection.declarationError.empty())
        std::printf("  declared: nothing (no DVR_PLUGIN_DECLARE): loaded whatever boundary it was built for\n");
    if (inspection.declarationError.empty())
        std::printf("  entry points: %s; missing: %s\n", EntryList(inspection, true).c_str(),
                    EntryList(inspection, false).c_str());
    if (inspection.loadReturned) {
        const _LoadParmsOut& out = inspection.loadOut;
        const unsigned index = DVR_PLUGIN_INDEX(out.pluginId);
        std::printf("  Load returned %d, error %u\n", inspection.loadStatus, out.error);
        std::printf("  ID %s (%" PRIu64 "), index %s (%u)\n", Hex(out.pluginId, 8).c_str(), out.pluginId,
                    Hex(index).c_str(), index);
        std::printf("  worker thread: %s; reader: %s; Write delivery (acceptsWrite): %s\n",
                    out.wantsWorkerThread ? "yes" : "no", out.wantsAsyncReader ? "yes" : "no",
                    out.acceptsWrite ? "yes" : "no");
        std::printf("  default log level: %s\n", DefaultLevelText(out).c_str());
        if (out.pluginId == 0x60000) std::printf("  ID 0x00060000 is placed first in the plugin list\n");
        if (out.pluginId == 0x470000) std::printf("  ID 0x00470000 stays mapped after it is unloaded\n");
        PrintMasks(out, inspection.Has("Write"));
        if (ReceivesConfigUpdates(out, inspection.Has("Write"), inspection.Has("IOCTL")))
            std::printf("  configuration updates of other plugins reach its IOCTL (code 2)\n");
    }
    if (!inspection.events.empty() || inspection.eventsDropped) {
        std::printf("  raised during Load and Unload:\n");
        for (const RaisedEvent& event : inspection.events) std::printf("    %s\n", EventText(event).c_str());
        if (inspection.eventsDropped) std::printf("    ... and %zu more\n", inspection.eventsDropped);
    }
    if (inspection.unloadReturned)
        std::printf("  Unload returned %d, error %u\n", inspection.unloadStatus, inspection.unloadError);
    for (const LoadMessage& line : CoreLinesOf(inspection, RefusalOf(inspection, false)))
        std::printf("  the core logs: %s\n", Printable(line.text).c_str());
    if (problems.empty()) std::printf("  no problems\n");
    for (const Problem& problem : problems) PrintProblem(problem, "  ");
}

// --- JSON output.

void JsonProblems(JsonWriter& json, const std::vector<Problem>& problems) {
    json.Key("problems").BeginArray();
    for (const Problem& problem : problems)
        json.BeginObject()
            .Member("code", problem.code)
            .Member("text", problem.text)
            .Member("hint", problem.hint)
            .EndObject();
    json.EndArray();
}

void JsonInspection(JsonWriter& json, const Inspection& inspection, const std::vector<Problem>& problems) {
    json.Member("path", inspection.path).Member("file", inspection.fileName);
    json.Member("opened", inspection.opened);
    if (inspection.openFailed) json.Member("openError", inspection.openError);
    if (!inspection.finished) {
        json.Member("stage", StageName(inspection.stage)).Member("timedOut", inspection.timedOut);
        if (!inspection.death.empty()) json.Member("end", inspection.death);
    }
    if (!inspection.processEnd.empty()) {
        json.Key("process").BeginObject().Member("end", inspection.processEnd);
        json.Key("processesLeft").BeginArray();
        for (int pid : inspection.processesLeft) json.Number(pid);
        json.EndArray().MemberNumber("processesNotEnded", static_cast<int64_t>(inspection.processesNotEnded));
        json.EndObject();
    }
    if (inspection.declared) {
        json.Key("declaration").BeginObject();
        json.Member("name", inspection.name).Member("version", inspection.pluginVersion);
        json.Member("description", inspection.description);
        json.Member("boundary", std::to_string(inspection.abiMajor) + "." + std::to_string(inspection.abiMinor));
        json.Member("served", inspection.declarationError.empty());
        json.EndObject();
    }
    if (inspection.opened) {
        json.Key("entryPoints").BeginObject();
        for (int k = 0; k < EntryPointCount; ++k) json.Member(EntryPointNames[k], inspection.entryPoints[k]);
        json.EndObject();
    }
    if (inspection.loadReturned) {
        const _LoadParmsOut& out = inspection.loadOut;
        const bool hasWrite = inspection.Has("Write");
        json.Key("load").BeginObject();
        json.MemberNumber("returned", inspection.loadStatus).MemberNumber("error", out.error);
        json.Member("id", Hex(out.pluginId, 8)).Key("idDecimal").Unsigned(out.pluginId);
        json.MemberNumber("index", DVR_PLUGIN_INDEX(out.pluginId));
        json.Member("wantsWorkerThread", out.wantsWorkerThread != 0)
            .Member("wantsAsyncReader", out.wantsAsyncReader != 0)
            .Member("acceptsWrite", out.acceptsWrite != 0);
        json.MemberNumber("logLevelDefault", out.logLevelDefault)
            .Member("logLevelRecorded", RecordsDefaultLevel(DVR_PLUGIN_INDEX(out.pluginId), out.logLevelDefault));
        _LoadParmsOut asReceiver = out;
        asReceiver.acceptsWrite = 1;
        json.Key("interestMasks").BeginArray();
        for (int k = 0; k < MaskCount; ++k) {
            json.BeginObject().MemberNumber("mask", k).Member("kindBit", Hex(MaskSelectors[k]));
            json.Member("value", Hex(out.interestMasks[k], 16));
            json.Key("classes").BeginArray();
            uint64_t all = 0;
            for (uint64_t classBits : ClassesReaching(asReceiver, true, k)) {
                json.String(Hex(classBits));
                all |= classBits;
            }
            json.EndArray().Member("classMask", Hex(all));
            json.Member("unusedBits", Hex(UnusedMaskBits(out.interestMasks[k])));
            json.Member("deliveredToWrite", ClassZeroReaches(out, hasWrite, k));
            json.EndObject();
        }
        json.EndArray();
        json.Member("receivesConfigUpdates", ReceivesConfigUpdates(out, hasWrite, inspection.Has("IOCTL")));
        json.EndObject();
    }
    json.Key("events").BeginArray();
    for (const RaisedEvent& event : inspection.events) {
        json.BeginObject().Member("kind", Hex(event.kind)).Member("class", Hex(event.classBits));
        json.Member("source", Hex(event.sourceId, 8)).Member("key", Hex(event.key));
        json.MemberNumber("length", event.length).MemberNumber("answer", event.answer);
        if (event.kind & KindLog) json.MemberNumber("level", event.level);
        if (!event.text.empty()) json.Member("text", event.text);
        json.Member("description", EventText(event)).EndObject();
    }
    json.EndArray();
    if (inspection.eventsDropped) json.MemberNumber("eventsNotShown", static_cast<int64_t>(inspection.eventsDropped));
    if (inspection.unloadReturned)
        json.Key("unload")
            .BeginObject()
            .MemberNumber("returned", inspection.unloadStatus)
            .MemberNumber("error", inspection.unloadError)
            .EndObject();
    json.Key("coreLog").BeginArray();
    for (const LoadMessage& line : CoreLinesOf(inspection, RefusalOf(inspection, false))) json.String(line.text);
    json.EndArray();
    JsonProblems(json, problems);
}

// --- The files form.

int InspectFiles(const std::vector<std::string>& paths, std::chrono::milliseconds timeout, const ChildLimits& limits,
                 bool asJson) {
    size_t problemCount = 0;
    JsonWriter json;
    json.BeginObject().Key("files").BeginArray();
    for (size_t i = 0; i < paths.size(); ++i) {
        const Inspection inspection = InspectFile(paths[i], timeout, limits);
        const std::vector<Problem> problems = ProblemsOf(inspection);
        problemCount += problems.size();
        if (asJson) {
            json.BeginObject();
            JsonInspection(json, inspection, problems);
            json.EndObject();
        } else {
            if (i) std::printf("\n");
            PrintFileReport(inspection, problems);
            std::fflush(stdout);
        }
    }
    json.EndArray().MemberNumber("problemCount", static_cast<int64_t>(problemCount)).EndObject();
    if (asJson) std::printf("%s\n", json.Text().c_str());
    return problemCount ? 1 : 0;
}

// --- The directory form.

struct CandidateOutcome {
    Inspection inspection;
    std::vector<Problem> problems;
    Refusal refusal = Refusal::None;
    bool fatal = false;              // the core itself would crash or hang on this file
    std::string keeper;              // for a duplicate: the file that keeps the ID
    std::vector<LoadMessage> lines;  // what the core logs about it
};

struct IgnoredEntry {
    std::string path;
    std::string reason;
};

// Entries of a directory that are not candidates, with the reason; the core skips them silently.
std::vector<IgnoredEntry> IgnoredEntries(const std::string& directory, const std::vector<std::string>& candidates) {
    std::vector<IgnoredEntry> ignored;
    boost::system::error_code error;
    fs::directory_iterator entry(directory, error), end;
    for (; !error && entry != end; entry.increment(error)) {
        const std::string path = entry->path().string();
        if (std::find(candidates.begin(), candidates.end(), path) != candidates.end()) continue;
        std::string reason = NotAPluginFile(path);
        // A plugin file of a further directory that others may write.
        if (reason.empty()) reason = WritableByOthers(path);
        if (reason.empty()) {
            const std::string name = entry->path().filename().string();
            const size_t dot = name.rfind('.');
            const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
            reason = extension.empty() ? "no extension; the core takes names ending in \".so\" only"
                                       : "extension \"" + extension + "\"; the core takes \".so\" exactly";
        }
        ignored.push_back({path, reason});
    }
    std::sort(ignored.begin(), ignored.end(),
              [](const IgnoredEntry& a, const IgnoredEntry& b) { return a.path < b.path; });
    return ignored;
}

// The file a path names, as the dynamic loader tells files apart.
std::pair<dev_t, ino_t> FileIdentity(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {0, 0};
    return {status.st_dev, status.st_ino};
}

int InspectDirectories(const PluginSearch& search, bool explicitDirectories, std::chrono::milliseconds timeout,
                       const ChildLimits& limits, bool asJson) {
    const std::vector<std::string> directories = SearchedDirectories(search);
    std::vector<Problem> setProblems;  // about the directories themselves
    for (const std::string& directory : directories) {
        boost::system::error_code error;
        if (explicitDirectories && !fs::is_directory(fs::status(directory, error)))
            setProblems.push_back({"no-directory", directory + " is not a directory: the core takes nothing from it",
                                   "check the path; the core looks in \"plugins\" and \"protected-plugins\" beside "
                                   "its executable"});
    }
    std::vector<LoadMessage> refusals = search.refusals;
    const std::vector<std::string> candidates = SearchCandidates(search, &refusals);
    for (const LoadMessage& refusal : refusals)
        setProblems.push_back({"left-out", refusal.text,
                               "the core logs this line and takes nothing from there; see dvrcore-plugin(7)"});

    std::vector<CandidateOutcome> outcomes;
    std::map<uint64_t, std::string> keepers;  // ID -> file name, as the core's register of names
    std::vector<size_t> pluginList;           // indexes into outcomes, in the core's list order
    std::map<std::string, std::string> failed;
    std::set<std::pair<dev_t, ino_t>> loadedFiles;
    for (const std::string& path : candidates) {
        CandidateOutcome outcome;
        outcome.inspection = InspectFile(path, timeout, limits);
        const std::pair<dev_t, ino_t> identity = FileIdentity(path);
        const Inspection& inspection = outcome.inspection;
        outcome.problems = ProblemsOf(inspection);
        outcome.fatal = !inspection.finished && !inspection.openFailed && inspection.notAFile.empty();
        if (!outcome.fatal) {
            const uint64_t id = inspection.loadOut.pluginId;
            outcome.refusal = RefusalOf(inspection, keepers.count(id) != 0);
            if (outcome.refusal == Refusal::NotOpenable) failed[inspection.fileName] = inspection.openError;
            if (outcome.refusal == Refusal::DuplicateId) {
                outcome.keeper = keepers[id];
                outcome.problems.push_back(
                    {"duplicate-id",
                     "ID " + Hex(id, 8) + " is already taken by " + outcome.keeper + ": the core leaves this file out",
                     "give every plugin an ID of its own; the first file in candidate order keeps it"});
            }
            if (outcome.refusal == Refusal::None) {
                keepers[id] = inspection.fileName;
                AddInLoadOrder(pluginList, id, outcomes.size());
            }
        }
        outcome.lines = CoreLinesOf(inspection, outcome.refusal, loadedFiles.count(identity) != 0);
        if (!outcome.fatal && outcome.refusal == Refusal::None) loadedFiles.insert(identity);
        outcomes.push_back(std::move(outcome));
    }

    size_t problemCount = setProblems.size();
    for (const CandidateOutcome& outcome : outcomes) problemCount += outcome.problems.size();
    std::vector<IgnoredEntry> ignored;
    for (const std::string& directory : directories) {
        std::vector<IgnoredEntry> more = IgnoredEntries(directory, candidates);
        ignored.insert(ignored.end(), more.begin(), more.end());
    }

    const auto hasWrite = [&](size_t at) { return outcomes[at].inspection.Has("Write"); };
    const auto hasIoctl = [&](size_t at) { return outcomes[at].inspection.Has("IOCTL"); };
    const auto hasRead = [&](size_t at) { return outcomes[at].inspection.Has("Read"); };
    const auto declared = [&](size_t at) -> const _LoadParmsOut& { return outcomes[at].inspection.loadOut; };

    if (asJson) {
        JsonWriter json;
        json.BeginObject().Key("directories").BeginArray();
        for (const std::string& directory : directories) json.String(directory);
        json.EndArray();
        json.Key("candidates").BeginArray();
        for (const CandidateOutcome& outcome : outcomes) {
            json.BeginObject();
            const char* verdict = outcome.fatal                             ? "fatal"
                                  : outcome.refusal == Refusal::None        ? "loaded"
                                  : outcome.refusal == Refusal::NotOpenable ? "failed"
                                                                            : "refused";
            json.Member("outcome", verdict);
            if (!outcome.keeper.empty()) json.Member("keptBy", outcome.keeper);
            json.Key("coreLogLines").BeginArray();
            for (const LoadMessage& line : outcome.lines)
                json.BeginObject().MemberNumber("level", line.level).Member("text", line.text).EndObject();
            json.EndArray();
            JsonInspection(json, outcome.inspection, outcome.problems);
            json.EndObject();
        }
        json.EndArray();
        json.Key("ignored").BeginArray();
        for (const IgnoredEntry& entry : ignored)
            json.BeginObject().Member("path", entry.path).Member("reason", entry.reason).EndObject();
        json.EndArray();
        json.Key("failedPlugins").BeginObject();
        for (const auto& entry : failed) json.Member(entry.first, entry.second);
        json.EndObject();
        json.Key("pluginList").BeginArray();
        for (size_t at : pluginList)
            json.BeginObject()
                .Member("file", outcomes[at].inspection.fileName)
                .Member("id", Hex(declared(at).pluginId, 8))
                .Member("name", PluginDisplayName(outcomes[at].inspection.fileName))
                .EndObject();
        json.EndArray();
        json.Key("routing").BeginArray();
        for (int k = 0; k < MaskCount; ++k) {
            json.BeginObject().MemberNumber("mask", k).Member("kindBit", Hex(MaskSelectors[k]));
            json.Key("receivers").BeginArray();
            for (size_t at : pluginList) {
                if (!ClassZeroReaches(declared(at), hasWrite(at), k)) continue;
                json.BeginObject().Member("file", outcomes[at].inspection.fileName).Key("classes").BeginArray();
                uint64_t all = 0;
                for (uint64_t classBits : ClassesReaching(declared(at), hasWrite(at), k)) {
                    json.String(Hex(classBits));
                    all |= classBits;
                }
                json.EndArray().Member("classMask", Hex(all)).EndObject();
            }
            json.EndArray().EndObject();
        }
        json.EndArray();
        json.Key("requestRouting").BeginArray();
        for (int k = 0; k < MaskCount; ++k) {
            json.BeginObject().MemberNumber("mask", k).Member("kindBit", Hex(MaskSelectors[k]));
            json.Key("readers").BeginArray();
            for (size_t at : pluginList) {
                if (!RequestClassZeroReaches(declared(at), hasRead(at), k)) continue;
                json.BeginObject().Member("file", outcomes[at].inspection.fileName).Key("classes").BeginArray();
                uint64_t all = 0;
                for (uint64_t classBits : RequestClassesReaching(declared(at), hasRead(at), k)) {
                    json.String(Hex(classBits));
                    all |= classBits;
                }
                json.EndArray().Member("classMask", Hex(all)).EndObject();
            }
            json.EndArray().EndObject();
        }
        json.EndArray();
        json.Key("configUpdateReceivers").BeginArray();
        for (size_t at : pluginList)
            if (ReceivesConfigUpdates(declared(at), hasWrite(at), hasIoctl(at)))
                json.String(outcomes[at].inspection.fileName);
        json.EndArray();
        JsonProblems(json, setProblems);
        json.MemberNumber("problemCount", static_cast<int64_t>(problemCount));
        json.EndObject();
        std::printf("%s\n", json.Text().c_str());
        return problemCount ? 1 : 0;
    }

    std::printf("plugin directories:");
    for (const std::string& directory : directories) std::printf(" %s", Printable(directory).c_str());
    std::printf("\ncandidates, in load order:%s\n", candidates.empty() ? " none" : "");
    for (const CandidateOutcome& outcome : outcomes) {
        const Inspection& inspection = outcome.inspection;
        std::string verdict;
        if (outcome.fatal)
            verdict = "the core would not survive this file (shown as left out)";
        else if (outcome.refusal == Refusal::None)
            verdict = "loaded, ID " + Hex(inspection.loadOut.pluginId, 8) + ", name " +
                      Quoted(PluginDisplayName(inspection.fileName));
        else if (outcome.refusal == Refusal::DuplicateId)
            verdict = "refused: ID " + Hex(inspection.loadOut.pluginId, 8) + " is kept by " + outcome.keeper;
        else if (outcome.refusal == Refusal::NotOpenable)
            verdict = "not openable: goes to the failed list";
        else if (outcome.refusal == Refusal::MissingLoad)
            verdict = "refused: no Load";
        else if (outcome.refusal == Refusal::LoadFailed)
            verdict = "refused: Load failed";
        else
            verdict = "refused: index " + std::to_string(DVR_PLUGIN_INDEX(inspection.loadOut.pluginId)) + " above 255";
        std::printf("  %s: %s\n", Printable(inspection.path).c_str(), Printable(verdict).c_str());
    }
    if (!ignored.empty()) {
        std::printf("not candidates:\n");
        for (const IgnoredEntry& entry : ignored)
            std::printf("  %s: %s\n", Printable(entry.path).c_str(), Printable(entry.reason).c_str());
    }
    std::printf("the core logs while loading:\n");
    for (const CandidateOutcome& outcome : outcomes)
        for (const LoadMessage& line : outcome.lines)
            std::printf("  [%d] %s\n", line.level, Printable(line.text).c_str());
    std::printf("failed list (plugins.xml):%s\n", failed.empty() ? " none" : "");
    for (const auto& entry : failed)
        std::printf("  %s: %s\n", Printable(entry.first).c_str(), Printable(entry.second).c_str());
    std::printf("plugin list:%s\n", pluginList.empty() ? " none" : "");
    for (size_t at : pluginList)
        std::printf("  %s (ID %s)\n", Printable(outcomes[at].inspection.fileName).c_str(),
                    Hex(declared(at).pluginId, 8).c_str());
    std::printf("routing by Write, plugins in list order [classes their mask adds to class 0]:\n");
    for (int k = 0; k < MaskCount; ++k) {
        std::string receivers;
        for (size_t at : pluginList) {
            if (!ClassZeroReaches(declared(at), hasWrite(at), k)) continue;
            receivers += " " + outcomes[at].inspection.fileName + " [" +
                         ClassSetText(ClassesReaching(declared(at), hasWrite(at), k), k) + "]";
        }
        std::printf("  mask %d (%s):%s\n", k, KindBitName(k).c_str(),
                    receivers.empty() ? " nobody" : Printable(receivers).c_str());
    }
    std::string updated;
    for (size_t at : pluginList)
        if (ReceivesConfigUpdates(declared(at), hasWrite(at), hasIoctl(at)))
            updated += " " + outcomes[at].inspection.fileName;
    std::printf("  configuration updates (kind bit 0x100), by IOCTL code 2 to all but the raiser:%s\n",
                updated.empty() ? " nobody" : Printable(updated).c_str());
    bool anyReader = false;
    for (size_t at : pluginList) anyReader = anyReader || declared(at).wantsAsyncReader;
    if (anyReader) {
        std::printf("keyed requests, by a request reader thread in each reader plugin [classes besides 0]:\n");
        for (int k = 0; k < MaskCount; ++k) {
            std::string readers;
            for (size_t at : pluginList) {
                if (!RequestClassZeroReaches(declared(at), hasRead(at), k)) continue;
                readers += " " + outcomes[at].inspection.fileName + " [" +
                           ClassSetText(RequestClassesReaching(declared(at), hasRead(at), k), k, ~0ULL) + "]";
            }
            std::printf("  mask %d (%s):%s\n", k, KindBitName(k).c_str(),
                        readers.empty() ? " nobody" : Printable(readers).c_str());
        }
    }
    std::printf("problems:%s\n", problemCount ? "" : " none");
    for (const Problem& problem : setProblems) PrintProblem(problem, "  ");
    for (const CandidateOutcome& outcome : outcomes)
        for (const Problem& problem : outcome.problems)
            PrintProblem(problem, "  " + Printable(outcome.inspection.fileName) + ": ");
    return problemCount ? 1 : 0;
}

// The directory of the core found beside this program (an installed bin/dvrcore is a link to
// it) or in ../lib/dvrcore/, else this program's own.
std::string InstalledCoreDirectory() {
    boost::system::error_code error;
    const fs::path self = fs::canonical("/proc/self/exe", error);
    const fs::path here = error ? fs::current_path() : self.parent_path();
    for (const fs::path& core : {here / "dvrcore", here / ".." / "lib" / "dvrcore" / "dvrcore"}) {
        boost::system::error_code missing;
        if (!fs::is_regular_file(fs::status(core, missing))) continue;
        const fs::path real = fs::canonical(core, missing);
        if (!missing) return real.parent_path().string();
    }
    return here.string();
}

// "plugins" and "protected-plugins" there, then the further directories the core searches.
PluginSearch InstalledDirectories() {
    const std::string core = InstalledCoreDirectory();
    return FindPluginSearch(core, LocalPluginDirectoryFor(core), std::getenv(PluginPathVariable));
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "dvrcore-inspect: %s\nTry 'dvrcore-inspect --help'.\n", Printable(message).c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    std::chrono::milliseconds timeout(10000);
    ChildLimits limits;
    std::vector<std::string> directories, files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(UsageText, stdout);
            return 0;
        } else if (arg == "--version") {
            return PrintToolVersion("dvrcore-inspect");
        } else if (arg == "--json") {
            asJson = true;
        } else if (arg == "--memory" || arg == "--processes") {
            if (i + 1 >= argc) return UsageError(arg + " needs a value");
            const std::string value = argv[++i];
            // Decimal digits only: no sign, no base prefix.
            const bool digits =
                !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
            const uint64_t number = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
            if (number == 0)
                return UsageError(arg + " needs a whole number above 0 (at most 9 digits), not '" + value + "'");
            (arg == "--memory" ? limits.addressSpaceMiB : limits.processes) = number;
        } else if (arg == "--dir" || arg == "--timeout") {
            if (i + 1 >= argc) return UsageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--dir") {
                directories.push_back(value);
                continue;
            }
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                return UsageError("--timeout needs a number of seconds above 0, not '" + value + "'");
            timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        } else {
            return UsageError("unknown option '" + arg + "'");
        }
    }
    if (!files.empty() && !directories.empty()) return UsageError("give plugin files or --dir, not both");
    if (!files.empty()) return InspectFiles(files, timeout, limits, asJson);
    if (!directories.empty())
        return InspectDirectories(PluginSearch{directories, {}, {}}, true, timeout, limits, asJson);
    return InspectDirectories(InstalledDirectories(), false, timeout, limits, asJson);
}
