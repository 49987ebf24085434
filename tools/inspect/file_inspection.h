// One plugin file taken through the core's loading steps in a child process: opened, its entry
// points looked up, Load called with a callback that records what the plugin raises, then Unload.
// The child reports each step over a pipe as it goes, so a plugin that crashes or hangs shows how
// far it got; the parent ends a child that runs past its time limit.
#pragma once

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/owned.h"
#include "plugin_host/call_records.h"
#include "plugin_host/loader.h"
#include "plugin_host/plugin_abi.h"
#include "tools/inspect/elf_symbols.h"
#include "tools/inspect/process_tree.h"

// Where the child was when it last reported.
enum class InspectStage : uint32_t { Opening, Resolving, Loading, Unloading, Finished };

inline const char* StageName(InspectStage stage) {
    switch (stage) {
        case InspectStage::Opening:
            return "opening the file";
        case InspectStage::Resolving:
            return "looking up its entry points";
        case InspectStage::Loading:
            return "Load";
        case InspectStage::Unloading:
            return "Unload";
        case InspectStage::Finished:
            break;
    }
    return "the inspection";
}

// A symbol that looks like a Load the core cannot find.
struct LoadLookalike {
    enum Kind : uint32_t { Mangled, Hidden, OtherCase } kind;
    std::string symbol;
    std::string demangled;  // Mangled only
};

// One event the plugin raised through the callback.
struct RaisedEvent {
    uint64_t kind = 0;
    uint64_t classBits = 0;
    uint64_t sourceId = 0;
    uint64_t key = 0;
    int32_t length = 0;
    int32_t level = 0;
    int32_t answer = 0;
    std::string text;  // a log message's text, cut at its terminator or at MaxEventText bytes
};

constexpr size_t MaxEventText = 1024;
constexpr size_t MaxEventsKept = 200;

struct Inspection {
    std::string path;
    std::string fileName;
    // Set when the path is no file the loader could open at all (checked before any child runs).
    std::string notAFile;

    InspectStage stage = InspectStage::Opening;
    bool opened = false;
    bool openFailed = false;
    std::string openError;
    bool entryPoints[EntryPointCount] = {};
    // What DVR_PLUGIN_DECLARE exported, if anything; declarationError: why the core refuses it.
    bool declared = false;
    uint32_t abiMajor = 0, abiMinor = 0;
    std::string name, pluginVersion, description, declarationError;
    std::vector<LoadLookalike> lookalikes;
    std::vector<RaisedEvent> events;
    size_t eventsDropped = 0;
    bool loadReturned = false;
    int32_t loadStatus = 0;
    _LoadParmsOut loadOut{};
    bool unloadReturned = false;
    int32_t unloadStatus = 0;
    uint32_t unloadError = 0;

    bool finished = false;  // the child reported its last step
    bool timedOut = false;
    std::string death;  // how the child ended when it did not finish: "signal 11 (...)", "exit status 1"
    // The child exited with status 0 before its last step: the plugin ended the process. Any other
    // status counts as a crash, as a sanitizer build ends a faulting process with status 1.
    bool exitedEarly = false;
    bool reportPipeClosed = false;  // the plugin closed the descriptor the child reports on
    bool unreadable = false;        // the file itself is not readable by this user

    // The process that ran the plugin, whatever the steps reported: "exited with status 0".
    std::string processEnd;
    // Processes the plugin started that still ran when the inspection ended, all ended by the tool.
    std::vector<int> processesLeft;
    size_t processesNotEnded = 0;  // not even SIGKILL ended them in time

    bool Has(const char* entryPoint) const {
        for (int k = 0; k < EntryPointCount; ++k)
            if (std::strcmp(EntryPointNames[k], entryPoint) == 0) return entryPoints[k];
        return false;
    }
    bool LoadSucceeded() const { return loadReturned && loadStatus == 0 && loadOut.error == 0; }
};

namespace inspect_wire {

enum Type : uint32_t { Stage = 1, OpenFailed, Entries, Lookalike, Event, LoadAnswer, UnloadAnswer, Done, Declaration };

// The child's exit status when it can no longer report.
constexpr int ReportLostStatus = 125;

struct Header {
    uint32_t type;
    uint32_t length;
};

struct EventFields {
    uint64_t kind, classBits, sourceId, key;
    int32_t length, level, answer;
    uint32_t textLength;
};

struct LoadAnswerFields {
    int32_t status;
    _LoadParmsOut out;
};

struct UnloadAnswerFields {
    int32_t status;
    uint32_t error;
};

// The child's end of the pipe; the callback may run on any of the plugin's threads.
inline int& ChildFd() {
    static int fd = -1;
    return fd;
}
inline std::mutex& ChildMutex() {
    static std::mutex mutex;
    return mutex;
}

inline void Send(Type type, const void* payload, size_t length, const void* extra = nullptr, size_t extraLength = 0) {
    std::string record(sizeof(Header), '\0');
    const Header header{type, static_cast<uint32_t>(length + extraLength)};
    std::memcpy(&record[0], &header, sizeof header);
    record.append(static_cast<const char*>(payload), length);
    if (extra) record.append(static_cast<const char*>(extra), extraLength);
    std::lock_guard<std::mutex> lock(ChildMutex());
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t wrote = write(ChildFd(), record.data() + done, record.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) _exit(ReportLostStatus);  // the tool is gone, or the plugin closed the pipe
        done += static_cast<size_t>(wrote);
    }
}

inline void SendStage(InspectStage stage) {
    const uint32_t value = static_cast<uint32_t>(stage);
    Send(Stage, &value, sizeof value);
}

// The recording callback: answers as a core without a supervisor and without log thresholds would.
inline int32_t RecordEvent(_EventParmsIn* in, _EventParmsOut* out) {
    EventFields fields{};
    fields.kind = in->kind;
    fields.classBits = in->classBits;
    fields.sourceId = in->sourceId;
    fields.key = in->key;
    fields.length = in->length;
    fields.level = static_cast<int32_t>(static_cast<uint32_t>(in->level));
    const bool log =
        in->kind != KindRelease && in->kind != KindToSupervisor && in->sourceId != 0 && (in->kind & KindLog);
    const bool query = log && !(in->classBits & ClassLogMessage) && (in->classBits & ClassLevelQuery);
    fields.answer = query ? -1 : in->kind == KindToSupervisor ? EventRefused : EventAccepted;
    std::string text;
    if (log && (in->classBits & ClassLogMessage) && in->data && in->length > 0) {
        const size_t limit = std::min<size_t>(static_cast<size_t>(in->length), MaxEventText);
        const char* data = static_cast<const char*>(in->data);
        text.assign(data, strnlen(data, limit));
    }
    fields.textLength = static_cast<uint32_t>(text.size());
    Send(Event, &fields, sizeof fields, text.data(), text.size());
    if (out) out->result = fields.answer;
    return 0;
}

inline void SendLookalikes(const std::string& path) {
    std::set<std::string> seen;
    for (const ElfSymbol& symbol : ReadElfSymbols(path)) {
        if (!symbol.defined || !seen.insert(symbol.name).second) continue;
        LoadLookalike::Kind kind;
        std::string demangled;
        if (symbol.name == "Load") {
            kind = LoadLookalike::Hidden;
        } else if (strcasecmp(symbol.name.c_str(), "Load") == 0) {
            kind = LoadLookalike::OtherCase;
        } else {
            int status = -1;
            char* plain = abi::__cxa_demangle(symbol.name.c_str(), nullptr, nullptr, &status);
            if (status != 0 || !plain) {
                std::free(plain);
                continue;
            }
            demangled = plain;
            std::free(plain);
            std::string function = demangled.substr(0, demangled.find('('));
            const size_t scope = function.rfind("::");
            if (scope != std::string::npos) function = function.substr(scope + 2);
            if (function != "Load") continue;
            kind = LoadLookalike::Mangled;
        }
        std::string payload(sizeof(uint32_t), '\0');
        const uint32_t kindValue = kind;
        std::memcpy(&payload[0], &kindValue, sizeof kindValue);
        payload += symbol.name;
        payload += '\0';
        payload += demangled;
        Send(Lookalike, payload.data(), payload.size());
    }
}

// Whether the plugin declares itself and what, as the core reads it: the boundary numbers, the
// verdict, then the plugin's strings (a bad pointer among them ends the child, which is reported).
inline void SendDeclaration(const PluginCandidate& candidate, bool served) {
    const DvrPluginDeclaration* declared = candidate.Declaration();
    if (!declared && served) return;
    const uint32_t numbers[3] = {declared ? declared->abiMajor : 0, declared ? declared->abiMinor : 0,
                                 declared ? 1u : 0u};
    std::string payload(reinterpret_cast<const char*>(numbers), sizeof numbers);
    const auto text = [](const char* from) { return from ? std::string(from, strnlen(from, MaxEventText)) : std::string(); };
    for (const char* field : {declared ? declared->name : nullptr, declared ? declared->pluginVersion : nullptr,
                              declared ? declared->description : nullptr}) {
        payload += text(field);
        payload += '\0';
    }
    payload += candidate.DeclarationError();
    Send(Declaration, payload.data(), payload.size());
}

// The child's whole life; never returns.
[[noreturn]] inline void ChildMain(const std::string& path) {
    static char coreStandIn;  // handed to Load as the core's address, which plugins do not use
    SendStage(InspectStage::Opening);
    PluginCandidate candidate(path);
    if (!candidate.Open()) {
        Send(OpenFailed, candidate.OpenError().data(), candidate.OpenError().size());
        Send(Done, nullptr, 0);
        _exit(0);
    }
    SendStage(InspectStage::Resolving);
    const bool served = candidate.CheckDeclaration();
    SendDeclaration(candidate, served);
    if (!served) {
        Send(Done, nullptr, 0);
        _exit(0);
    }
    const bool hasLoad = candidate.ResolveEntryPoints();
    uint8_t found[EntryPointCount];
    for (int k = 0; k < EntryPointCount; ++k) found[k] = candidate.Info().*EntryPointFields[k] != nullptr;
    Send(Entries, found, sizeof found);
    if (!hasLoad) {
        SendLookalikes(path);
        Send(Done, nullptr, 0);
        _exit(0);
    }
    SendStage(InspectStage::Loading);
    LoadAnswerFields answer{};
    const bool loaded = candidate.CallLoad(LoadIn(&coreStandIn, RecordEvent));
    answer.status = candidate.LoadStatus();
    answer.out = candidate.LoadOut();
    Send(LoadAnswer, &answer, sizeof answer);
    if (loaded && candidate.Info().Unload) {
        SendStage(InspectStage::Unloading);
        _UnloadParmsIn in = UnloadIn();
        _UnloadParmsOut out = UnloadOut();
        UnloadAnswerFields unload{};
        unload.status = candidate.Info().Unload(&in, &out);
        unload.error = out.error;
        Send(UnloadAnswer, &unload, sizeof unload);
    }
    Send(Done, nullptr, 0);
    // Nothing is closed or destroyed: the plugin's code may still run on threads of its own.
    _exit(0);
}

// Takes one record from the front of buffer into inspection; false when none is complete.
inline bool TakeRecord(std::string& buffer, Inspection& inspection) {
    Header header;
    if (buffer.size() < sizeof header) return false;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (buffer.size() - sizeof header < header.length) return false;
    const std::string payload = buffer.substr(sizeof header, header.length);
    buffer.erase(0, sizeof header + header.length);
    switch (header.type) {
        case Stage: {
            uint32_t value = 0;
            if (payload.size() == sizeof value) std::memcpy(&value, payload.data(), sizeof value);
            inspection.stage = static_cast<InspectStage>(value);
            if (inspection.stage == InspectStage::Resolving) inspection.opened = true;
            break;
        }
        case OpenFailed:
            inspection.openFailed = true;
            inspection.openError = payload;
            break;
        case Entries:
            for (int k = 0; k < EntryPointCount && k < static_cast<int>(payload.size()); ++k)
                inspection.entryPoints[k] = payload[k] != 0;
            break;
        case Lookalike: {
            LoadLookalike lookalike{};
            uint32_t kind = 0;
            if (payload.size() < sizeof kind) break;
            std::memcpy(&kind, payload.data(), sizeof kind);
            lookalike.kind = static_cast<LoadLookalike::Kind>(kind);
            const std::string names = payload.substr(sizeof kind);
            const size_t split = names.find('\0');
            lookalike.symbol = names.substr(0, split);
            if (split != std::string::npos) lookalike.demangled = names.substr(split + 1);
            inspection.lookalikes.push_back(std::move(lookalike));
            break;
        }
        case Event: {
            EventFields fields;
            if (payload.size() < sizeof fields) break;
            if (inspection.events.size() >= MaxEventsKept) {
                ++inspection.eventsDropped;
                break;
            }
            std::memcpy(&fields, payload.data(), sizeof fields);
            RaisedEvent event;
            event.kind = fields.kind;
            event.classBits = fields.classBits;
            event.sourceId = fields.sourceId;
            event.key = fields.key;
            event.length = fields.length;
            event.level = fields.level;
            event.answer = fields.answer;
            event.text = payload.substr(sizeof fields, fields.textLength);
            inspection.events.push_back(std::move(event));
            break;
        }
        case LoadAnswer: {
            LoadAnswerFields fields;
            if (payload.size() != sizeof fields) break;
            std::memcpy(&fields, payload.data(), sizeof fields);
            inspection.loadReturned = true;
            inspection.loadStatus = fields.status;
            inspection.loadOut = fields.out;
            break;
        }
        case UnloadAnswer: {
            UnloadAnswerFields fields;
            if (payload.size() != sizeof fields) break;
            std::memcpy(&fields, payload.data(), sizeof fields);
            inspection.unloadReturned = true;
            inspection.unloadStatus = fields.status;
            inspection.unloadError = fields.error;
            break;
        }
        case Declaration: {
            uint32_t numbers[3];
            if (payload.size() < sizeof numbers) break;
            std::memcpy(numbers, payload.data(), sizeof numbers);
            inspection.abiMajor = numbers[0];
            inspection.abiMinor = numbers[1];
            inspection.declared = numbers[2] != 0;
            std::string* fields[4] = {&inspection.name, &inspection.pluginVersion, &inspection.description,
                                      &inspection.declarationError};
            size_t at = sizeof numbers;
            for (int k = 0; k < 4 && at <= payload.size(); ++k) {
                const size_t end = k < 3 ? payload.find('\0', at) : payload.size();
                *fields[k] = payload.substr(at, (end == std::string::npos ? payload.size() : end) - at);
                at = end == std::string::npos ? payload.size() + 1 : end + 1;
            }
            break;
        }
        case Done:
            inspection.finished = true;
            inspection.stage = InspectStage::Finished;
            break;
        default:
            break;
    }
    return true;
}

inline std::string DescribeEnd(const process_tree::Ending& ending) {
    if (!ending.signalled) {
        std::string text = "the process exited with status " + std::to_string(ending.code);
        if (ending.code == ReportLostStatus) text += " (it could no longer report: its pipe to the tool was closed)";
        return text;
    }
    const char* name = strsignal(ending.code);
    return "the process died of signal " + std::to_string(ending.code) + " (" + (name ? name : "?") + ")";
}

}  // namespace inspect_wire

// Why the path is no file to open, or empty. Checked before any child runs, as opening a FIFO or a
// directory would block or fail obscurely.
inline std::string NotAPluginFile(const std::string& path) {
    struct stat own {};
    if (lstat(path.c_str(), &own) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        if (S_ISLNK(own.st_mode)) {
            char buffer[4096];
            const ssize_t got = readlink(path.c_str(), buffer, sizeof buffer - 1);
            const std::string to = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "?";
            return "a dangling symbolic link (to " + to + ")";
        }
        return std::string("cannot be examined: ") + std::strerror(errno);
    }
    if (S_ISDIR(target.st_mode)) return "a directory, not a plugin file";
    if (!S_ISREG(target.st_mode)) return "not a regular file";
    return std::string();
}

// The longest record the child sends is far shorter: a longer one is bytes the plugin wrote into
// the pipe, and nothing after it can be trusted.
constexpr size_t MaxReportRecord = size_t{1} << 20;

// Takes in up to limit bytes of what the child has reported, without waiting, so that a plugin
// that reports without pause cannot hold the caller past its deadline. False once the pipe has
// ended or carries garbage.
inline bool ReadReports(int fd, std::string& buffer, Inspection& inspection, size_t limit = 256 * 1024) {
    for (size_t taken = 0; taken < limit;) {
        char chunk[8192];
        const ssize_t got = read(fd, chunk, std::min(sizeof chunk, limit - taken));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) return false;
        taken += static_cast<size_t>(got);
        buffer.append(chunk, static_cast<size_t>(got));
        while (inspect_wire::TakeRecord(buffer, inspection)) {
        }
        if (buffer.size() > MaxReportRecord) return false;
    }
    return true;
}

// How long the processes a plugin started get to end by themselves once the one that ran it has.
constexpr std::chrono::milliseconds ProcessGrace(1000);
// How long ending them all may take at most (SIGKILL; only a process stuck in the kernel waits).
constexpr std::chrono::milliseconds SweepLimit(3000);

// Inspects one file in a child process given timeout to finish, under limits; the child and every
// process it starts are ended by the time this returns.
inline Inspection InspectFile(const std::string& path, std::chrono::milliseconds timeout,
                              const ChildLimits& limits = ChildLimits()) {
    using namespace inspect_wire;
    using process_tree::Clock;
    Inspection inspection;
    inspection.path = path;
    inspection.fileName = PluginFileName(path);
    inspection.notAFile = NotAPluginFile(path);
    if (!inspection.notAFile.empty()) return inspection;
    // A bare name is the file in the current directory, not a library for the loader to search.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    if (!UniqueFd(open(openPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
        inspection.unreadable = errno == EACCES || errno == EPERM;

    const int signals = process_tree::ChildSignalFd();
    const int stops = process_tree::StopSignalFd();
    const process_tree::StopSignalsHeld held;
    const process_tree::ChildRlimits rlimits = process_tree::RlimitsFor(limits);
    const pid_t tool = getpid();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        inspection.death = std::string("no pipe for the child: ") + std::strerror(errno);
        return inspection;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        inspection.death = std::string("no child process: ") + std::strerror(errno);
        return inspection;
    }
    if (pid == 0) {
        readEnd.reset();
        process_tree::ForgetInChild(tool);
        setpgid(0, 0);
        dup2(2, 1);  // what the plugin prints stays out of the report
        process_tree::ApplyRlimits(rlimits);
        ChildFd() = writeEnd.release();
        ChildMain(openPath);
    }
    writeEnd.reset();
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    // Every wait below ends by the deadline: the pipe may end before the child does (the plugin
    // closed it), or stay open after (a process the plugin started holds it).
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string buffer;
    bool pipeOpen = true;
    process_tree::Ending ending;
    bool stopped = false;
    while (!ending.ended && Clock::now() < deadline) {
        if ((stopped = process_tree::StopPending())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready[3] = {{pipeOpen ? readEnd.get() : -1, POLLIN, 0}, {signals, POLLIN, 0}, {stops, POLLIN, 0}};
        // Without a SIGCHLD descriptor the child's end is looked for every few milliseconds.
        const int polled = poll(ready, 3, signals >= 0 ? static_cast<int>(left.count()) + 1 : 10);
        if (polled < 0 && errno != EINTR) break;
        if (pipeOpen && (ready[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            pipeOpen = ReadReports(readEnd.get(), buffer, inspection);
            if (!pipeOpen && !inspection.finished) inspection.reportPipeClosed = true;
        }
        process_tree::DrainChildSignals();
        process_tree::ReapEnded(pid, ending);
    }
    // All the child wrote is in the pipe once it has ended (and perhaps more, from processes it
    // started): what is there now is taken.
    int waiting = 0;
    if (pipeOpen && ioctl(readEnd.get(), FIONREAD, &waiting) == 0 && waiting > 0)
        ReadReports(readEnd.get(), buffer, inspection, static_cast<size_t>(waiting));
    readEnd.reset();
    if (inspection.finished) inspection.reportPipeClosed = false;

    if (ending.ended) {
        inspection.processEnd = DescribeEnd(ending);
        if (!inspection.finished) {
            inspection.death = inspection.processEnd;
            inspection.exitedEarly = !ending.signalled && ending.code == 0;
        }
        // Processes the plugin started may be ending by themselves.
        const Clock::time_point grace = std::min(deadline, Clock::now() + ProcessGrace);
        for (;;) {
            process_tree::ReapEnded(pid, ending);
            if (process_tree::DescendantsOf(getpid()).empty() || Clock::now() >= grace || process_tree::StopPending())
                break;
            process_tree::WaitForChildren(grace, std::chrono::milliseconds(20));
        }
    } else if (inspection.finished) {
        inspection.processEnd = "the process did not end after its last step; ended by the tool";
    } else if (stopped) {
        inspection.processEnd = "the tool was stopped by a signal and ended the process";
    } else {
        inspection.timedOut = true;
        inspection.processEnd = "the process was still running after the time limit; ended by the tool";
    }
    const process_tree::Sweep sweep = process_tree::EndAll(pid, ending, Clock::now() + SweepLimit);
    inspection.processesLeft.assign(sweep.leftRunning.begin(), sweep.leftRunning.end());
    inspection.processesNotEnded = sweep.notEnded;
    return inspection;  // a stop signal held meanwhile ends the tool now
}
