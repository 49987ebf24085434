#include "core/fault_report.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/owned.h"
#include "common/thread_annotations.h"
#include "core/thread_role.h"
#include "logging/log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVR_FAULT_REPORT_BUILT 0
#else
#define DVR_FAULT_REPORT_BUILT 1
#endif

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int MaxFrames = 64;
// A handler that has not ended the process by then (an unwinder stuck on a broken stack) is ended
// by the alarm, with the first part of its report written.
constexpr unsigned HandlerDeadlineSeconds = 10;
constexpr size_t PreviousReportLimit = 64 * 1024;

// --- What the handler reads, set aside on the main thread.

constexpr size_t MaxFiles = 192, MaxSegments = 512, PathBytes = 256, NameBytes = 64, MaxPlugins = 256;

struct LoadedFile {
    uintptr_t base;
    char path[PathBytes];
};
struct CodeSegment {
    uintptr_t start, end;
    uint16_t file;
};
struct FileTable {
    LoadedFile files[MaxFiles];
    size_t fileCount;
    CodeSegment segments[MaxSegments];
    size_t segmentCount;
};
// Two tables: a new look is written into the one the handler is not told to read, then published.
std::mutex fileTablesMutex;  // between lookers; never in the handler
FileTable fileTables[2] GUARDED_BY(fileTablesMutex);
std::atomic<int> publishedTable{-1};

// A plugin's file by its load base; index MaxPlugins until Load has said it.
// A stale entry (its file closed, another mapped at its base) is told apart by its path.
struct PluginFile {
    std::atomic<uintptr_t> base{0};
    void* handle = nullptr;
    std::atomic<unsigned> index{MaxPlugins};
    char name[NameBytes];
    char path[PathBytes];
};
PluginFile pluginFiles[MaxPlugins * 2];
// File names by plugin index, for the roles and calls that name a plugin. The handler reads them
// without the lock, which only orders the writer and the call watch.
std::mutex pluginNamesMutex;
char pluginNames[MaxPlugins][NameBytes] GUARDED_BY(pluginNamesMutex);

char exePath[PathBytes];
char versionText[32];
int reportFd = -1;  // plain: the handler writes to it until Uninstall, so no exit-time destructor may close it
pid_t corePid = 0;  // a child a plugin forked without exec is not the core, and writes no report
bool reportToStderr = false;
bool installed = false;
std::string previousSummary;  // main thread writes before the I/O thread starts; then read only
PreviousCrash previousCrash;  // likewise

std::atomic<pid_t> reportingThread{0};
std::atomic<int> reportedSignal{0};
// The report of what the handler knew before it unwound the stack, written if the rest never is.
std::atomic<bool> firstPartReady{false};
std::atomic<bool> reportWritten{false};

void CopyText(char* target, size_t size, const char* text) {
    size_t n = 0;
    for (; text && text[n] && n + 1 < size; ++n) target[n] = text[n];
    target[n] = '\0';
}

int CollectFile(struct dl_phdr_info* info, size_t, void* data) {
    FileTable& table = *static_cast<FileTable*>(data);
    if (table.fileCount == MaxFiles) return 1;
    LoadedFile& file = table.files[table.fileCount];
    file.base = info->dlpi_addr;
    const char* name = info->dlpi_name;
    CopyText(file.path, sizeof file.path, name && *name ? name : (table.fileCount == 0 ? exePath : "?"));
    bool any = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_X)) continue;
        if (table.segmentCount == MaxSegments) break;
        table.segments[table.segmentCount++] = {info->dlpi_addr + header.p_vaddr,
                                                info->dlpi_addr + header.p_vaddr + header.p_memsz,
                                                static_cast<uint16_t>(table.fileCount)};
        any = true;
    }
    if (any) ++table.fileCount;
    return 0;
}

uintptr_t BaseOf(void* handle) {
    struct link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
    return map->l_addr;
}

// --- The handler's own formatting: into a fixed buffer, nothing else.

struct Text {
    char* data;
    size_t size;
    size_t used = 0;
    Text& Add(const char* s) {
        for (; s && *s && used + 1 < size; ++s) data[used++] = *s;
        data[used] = '\0';
        return *this;
    }
    Text& Char(char c) {
        if (used + 1 < size) data[used++] = c;
        data[used] = '\0';
        return *this;
    }
    Text& Dec(int64_t v) {
        char digits[24];
        int n = 0;
        uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do digits[n++] = static_cast<char>('0' + u % 10);
        while ((u /= 10) != 0);
        if (v < 0) Char('-');
        while (n > 0) Char(digits[--n]);
        return *this;
    }
    Text& Hex(uint64_t v) {
        char digits[16];
        int n = 0;
        do digits[n++] = "0123456789abcdef"[v & 15];
        while ((v >>= 4) != 0);
        Add("0x");
        while (n > 0) Char(digits[--n]);
        return *this;
    }
    Text& Padded(unsigned v, int width) {
        char digits[8];
        for (int i = width - 1; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < width; ++i) Char(digits[i]);
        return *this;
    }
};

char firstPart[8192];
char fullReport[16384];
char stderrCopy[20480];

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGSYS: return "SIGSYS";
    }
    return "?";
}

const char* CodeName(int signal, int code) {
    if (code == SI_USER) return "SI_USER";
    if (code == SI_TKILL) return "SI_TKILL";
    if (code == SI_QUEUE) return "SI_QUEUE";
    static const char* const segv[] = {"SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR"};
    static const char* const bus[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR", "BUS_MCEERR_AR", "BUS_MCEERR_AO"};
    static const char* const ill[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                      "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
    static const char* const fpe[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                      "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
    const auto pick = [code](const char* const* names, int count) { return code >= 1 && code <= count ? names[code - 1] : "?"; };
    switch (signal) {
        case SIGSEGV: return pick(segv, 4);
        case SIGBUS: return pick(bus, 5);
        case SIGILL: return pick(ill, 8);
        case SIGFPE: return pick(fpe, 8);
        case SIGSYS: return code == 1 ? "SYS_SECCOMP" : "?";
    }
    return "?";
}

const FileTable* Files() {
    const int which = publishedTable.load(std::memory_order_acquire);
    return which < 0 ? nullptr : &fileTables[which];
}

// The loaded file whose code holds address, or -1.
int FileOf(const FileTable* table, uintptr_t address) {
    if (!table) return -1;
    for (size_t i = 0; i < table->segmentCount && i < MaxSegments; ++i) {
        const CodeSegment& segment = table->segments[i];
        if (address >= segment.start && address < segment.end && segment.file < table->fileCount)
            return segment.file;
    }
    return -1;
}

bool SameText(const char* a, const char* b) {
    size_t i = 0;
    for (; i < PathBytes && a[i] && a[i] == b[i]; ++i) {
    }
    return i == PathBytes || a[i] == b[i];
}

const PluginFile* PluginAt(const LoadedFile& file) {
    for (const PluginFile& plugin : pluginFiles)
        if (file.base != 0 && plugin.base.load(std::memory_order_acquire) == file.base && SameText(plugin.path, file.path))
            return &plugin;
    return nullptr;
}

// The file whose Load runs, which has no index yet.
char loadingName[NameBytes] GUARDED_BY(pluginNamesMutex);

// The handler reads without the lock, which the faulting thread may hold; other callers hold it.
const char* PluginName(unsigned index) NO_THREAD_SAFETY_ANALYSIS {
    if (index == LoadingPluginIndex) return loadingName[0] ? loadingName : nullptr;
    return index < MaxPlugins && pluginNames[index][0] ? pluginNames[index] : nullptr;
}

Text& AddPlugin(Text& text, unsigned index) {
    const char* name = PluginName(index);
    if (name) return text.Add(name);
    return text.Add("index ").Dec(index);
}

Text& AddSource(Text& text, uint64_t source) {
    const unsigned index = (source >> 16) & 0xfff;
    if (source == 0x80000000ULL) return text.Add("the core");
    const char* name = PluginName(index);
    text.Add(name ? name : "?").Add(" (").Hex(source).Char(')');
    return text;
}

// Who ran the code at the frames: the first frame in the core or in a plugin decides; frames in
// other libraries (the C library's abort, say) pass the question on to their caller.
struct Attribution {
    enum Who { Unknown, Core, Plugin } who = Unknown;
    const PluginFile* plugin = nullptr;
    int pluginFrame = -1;                   // the first frame in that plugin
    const PluginFile* caller = nullptr;     // for the core: the first plugin below it
};

Attribution Attribute(const FileTable* table, const uintptr_t* frames, int count) {
    Attribution result;
    for (int i = 0; i < count; ++i) {
        const int file = FileOf(table, frames[i]);
        if (file < 0) continue;
        if (result.who == Attribution::Core) {
            const PluginFile* plugin = PluginAt(table->files[file]);
            if (plugin) {
                result.caller = plugin;
                return result;
            }
            continue;
        }
        if (file == 0) {
            result.who = Attribution::Core;
            continue;
        }
        const PluginFile* plugin = PluginAt(table->files[file]);
        if (plugin) {
            result.who = Attribution::Plugin;
            result.plugin = plugin;
            result.pluginFrame = i;
            return result;
        }
    }
    return result;
}

Text& AddWho(Text& text, const Attribution& who) {
    if (who.who == Attribution::Plugin) return text.Add("plugin ").Add(who.plugin->name);
    if (who.who == Attribution::Core) {
        text.Add("the core");
        if (who.caller) text.Add(" (called from plugin ").Add(who.caller->name).Char(')');
        return text;
    }
    return text.Add("code of no loaded plugin or the core");
}

Text& AddRole(Text& text, const ThreadRecord* record) {
    if (!record) return text.Add("a thread the core did not make");
    const unsigned plugin = record->rolePlugin.load(std::memory_order_relaxed);
    switch (static_cast<ThreadRole>(record->role.load(std::memory_order_relaxed))) {
        case ThreadRole::Unnamed: return text.Add("a thread the core did not make");
        case ThreadRole::Main: return text.Add("the main thread");
        case ThreadRole::DispatchLoop: return text.Add("the dispatch loop");
        case ThreadRole::Io: return text.Add("the I/O thread");
        case ThreadRole::Worker: return AddPlugin(text.Add("the worker of plugin "), plugin);
        case ThreadRole::StartupReader: return AddPlugin(text.Add("the start-up reader of plugin "), plugin);
        case ThreadRole::RequestReader:
            return AddPlugin(text.Add("the reader of plugin "), plugin)
                .Add(" for key ")
                .Hex(record->roleKey.load(std::memory_order_relaxed));
        case ThreadRole::CallWatch: return text.Add("the call watch");
        case ThreadRole::LiveView: return text.Add("the live view");
    }
    return text.Add("?");
}


bool CarriesEvent(const ThreadRecord* record, uint64_t word) {
    const PluginCall call = CallOf(word);
    return record && static_cast<ThreadRole>(record->role.load(std::memory_order_relaxed)) == ThreadRole::DispatchLoop &&
           (call == PluginCall::Write || (call == PluginCall::Ioctl && CallCodeOf(word) == 2));
}

// "Write of an event from S, kind K, class C, length L", "IOCTL 4", "Read with key K", "Close".
Text& AddCall(Text& text, const ThreadRecord* record, uint64_t word) {
    const PluginCall call = CallOf(word);
    text.Add(PluginCallName(call));
    if (call == PluginCall::Ioctl) text.Char(' ').Dec(CallCodeOf(word));
    if (CarriesEvent(record, word)) {
        text.Add(" of an event from ");
        AddSource(text, record->eventSource.load(std::memory_order_relaxed))
            .Add(", kind ")
            .Hex(record->eventKind.load(std::memory_order_relaxed))
            .Add(", class ")
            .Hex(record->eventClass.load(std::memory_order_relaxed))
            .Add(", length ")
            .Dec(record->eventLength.load(std::memory_order_relaxed));
    }
    if (call == PluginCall::Read) text.Add(" with key ").Hex(record->key.load(std::memory_order_relaxed));
    return text;
}

void AddFrame(Text& text, const FileTable* table, uintptr_t address, bool caller) {
    // A caller's frame holds its return address; one byte back lies in the call itself.
    const uintptr_t at = caller ? address - 1 : address;
    const int file = FileOf(table, at);
    if (file < 0) {
        text.Hex(at).Add(" ?\n");
        return;
    }
    text.Hex(at - table->files[file].base).Char(' ').Add(table->files[file].path).Char('\n');
}

Text& AddUtcNow(Text& text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t days = now.tv_sec / 86400;
    int64_t secs = now.tv_sec % 86400;
    // Days since the epoch to a civil date (proleptic Gregorian).
    days += 719468;
    const int64_t era = days / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
    text.Dec(year).Char('-').Padded(month, 2).Char('-').Padded(day, 2).Char('T');
    text.Padded(static_cast<unsigned>(secs / 3600), 2).Char(':').Padded(static_cast<unsigned>(secs / 60 % 60), 2);
    return text.Char(':').Padded(static_cast<unsigned>(secs % 60), 2).Char('Z');
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Each line with the critical priority prefix of the operator's standard-error lines.
void WriteToStderr(const char* report) {
    Text copy{stderrCopy, sizeof stderrCopy};
    bool lineStart = true;
    for (const char* p = report; *p; ++p) {
        if (lineStart) copy.Add("<2>");
        copy.Char(*p);
        lineStart = *p == '\n';
    }
    WriteAll(STDERR_FILENO, copy.data, copy.used);
}

void Publish(const char* report) {
    if (reportWritten.exchange(true)) return;
    if (reportFd >= 0) WriteAll(reportFd, report, std::strlen(report));
    if (reportToStderr) WriteToStderr(report);
}

// The report; frames[0] is where the signal came, the rest the callers.
void Compose(Text& text, int signal, const siginfo_t* info, const ThreadRecord* record, const uintptr_t* frames,
             int count, bool unwound) {
    const FileTable* table = Files();
    const Attribution who = Attribute(table, frames, count);
    const uint64_t word = record ? record->call.load(std::memory_order_acquire) : 0;

    text.Add("dvrcore ended by signal ").Dec(signal).Add(" (").Add(SignalName(signal)).Add(") in ");
    AddWho(text, who);
    if (word != 0) {
        text.Add(" during ");
        AddCall(text, record, word);
        const char* called = PluginName(CallIndexOf(word));
        if (CallIndexOf(word) != 0 && !(who.who == Attribution::Plugin && called && SameText(called, who.plugin->name)))
            AddPlugin(text.Add(" of plugin "), CallIndexOf(word));
    }
    AddRole(text.Add(" on "), record).Char('\n');

    text.Add("signal: ").Dec(signal).Char(' ').Add(SignalName(signal)).Char('\n');
    text.Add("code: ").Dec(info ? info->si_code : 0).Char(' ').Add(info ? CodeName(signal, info->si_code) : "?").Char('\n');
    if (info && info->si_code > 0 && signal != SIGABRT && signal != SIGSYS)
        text.Add("address: ").Hex(reinterpret_cast<uintptr_t>(info->si_addr)).Char('\n');
    else if (info && info->si_code <= 0)
        text.Add("sender: ").Dec(info->si_pid).Char('\n');
    text.Add("in: ");
    if (who.who == Attribution::Plugin)
        text.Add("plugin\nplugin: ").Add(who.plugin->name).Char('\n');
    else if (who.who == Attribution::Core) {
        text.Add("core\n");
        if (who.caller) text.Add("called-from-plugin: ").Add(who.caller->name).Char('\n');
    } else
        text.Add("unknown\n");
    AddRole(text.Add("role: "), record).Char('\n');
    if (word != 0) {
        text.Add("call: ").Add(PluginCallName(CallOf(word))).Char('\n');
        if (CallIndexOf(word) != 0) AddPlugin(text.Add("call-plugin: "), CallIndexOf(word)).Char('\n');
        if (CallOf(word) == PluginCall::Ioctl) text.Add("ioctl-code: ").Dec(CallCodeOf(word)).Char('\n');
        if (CallOf(word) == PluginCall::Read) text.Add("read-key: ").Hex(record->key.load()).Char('\n');
        if (CarriesEvent(record, word)) {
            AddSource(text.Add("event-source: "), record->eventSource.load(std::memory_order_relaxed)).Char('\n');
            text.Add("event-kind: ").Hex(record->eventKind.load(std::memory_order_relaxed)).Char('\n');
            text.Add("event-class: ").Hex(record->eventClass.load(std::memory_order_relaxed)).Char('\n');
            text.Add("event-length: ").Dec(record->eventLength.load(std::memory_order_relaxed)).Char('\n');
        }
    } else {
        text.Add("call: none\n");
    }
    if (who.who == Attribution::Plugin) {
        text.Add("plugin-frame: ");
        AddFrame(text, table, frames[who.pluginFrame], who.pluginFrame > 0);
    }
    text.Add("pid: ").Dec(getpid()).Char('\n');
    text.Add("thread: ").Dec(static_cast<int64_t>(syscall(SYS_gettid))).Char('\n');
    text.Add("version: ").Add(versionText).Char('\n');
    AddUtcNow(text.Add("time: ")).Char('\n');
    if (!unwound) text.Add("frames: the faulting instruction only\n");
    for (int i = 0; i < count; ++i) {
        text.Add("frame: ");
        AddFrame(text, table, frames[i], i > 0);
    }
}

// Ends the process by signal with its default action, from the calling thread.
[[noreturn]] void Die(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
    // Not reached: the signal, unblocked with its default action, ends the process.
    _exit(128 + signal);
}

void OnDeadline(int) {
    const int signal = reportedSignal.load();
    if (firstPartReady.load()) Publish(firstPart);
    Die(signal ? signal : SIGABRT);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
    if (getpid() != corePid) Die(signal);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t expected = 0;
    if (!reportingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside the handler: what was known before unwinding, then the first signal.
            if (firstPartReady.load()) Publish(firstPart);
            Die(reportedSignal.load() ? reportedSignal.load() : signal);
        }
        // Another thread reports; it ends the process. Should it not, this thread does.
        for (unsigned i = 0; i < HandlerDeadlineSeconds * 20 + 40; ++i) {
            timespec pause{0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        Die(signal);
    }
    reportedSignal.store(signal);
    struct sigaction deadline {};
    deadline.sa_handler = OnDeadline;
    sigemptyset(&deadline.sa_mask);
    sigaction(SIGALRM, &deadline, nullptr);
    alarm(HandlerDeadlineSeconds);

    const ThreadRecord* record = ThisThreadNamed() ? &ThisThreadRecord() : nullptr;
    uintptr_t pc = 0;
#if defined(__x86_64__)
    if (context) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    {
        Text first{firstPart, sizeof firstPart};
        Compose(first, signal, info, record, &pc, pc ? 1 : 0, false);
        firstPartReady.store(true);
    }

    void* raw[MaxFrames + 8];
    const int got = backtrace(raw, MaxFrames + 8);
    uintptr_t frames[MaxFrames];
    int count = 0;
    // The handler's own frames and the signal trampoline come first.
    int from = -1;
    for (int i = 0; i < got; ++i)
        if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
            from = i;
            break;
        }
    if (from >= 0)
        for (int i = from; i < got && count < MaxFrames; ++i) frames[count++] = reinterpret_cast<uintptr_t>(raw[i]);
    if (count == 0) {
        Publish(firstPart);
    } else {
        Text full{fullReport, sizeof fullReport};
        Compose(full, signal, info, record, frames, count, true);
        Publish(fullReport);
    }
    Die(signal);
}

UniqueFd OpenNoFollow(const char* name, int flags) {
    UniqueFd fd(open(name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return fd;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

// The first line of a report, made safe to log: printable characters only, bounded.
std::string SummaryOf(const std::string& report) {
    std::string line = report.substr(0, report.find('\n'));
    if (line.size() > 512) line.resize(512);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return line;
}

// The value of the first "name: value" line of a report, or empty.
std::string ReportField(const std::string& report, const std::string& name) {
    const std::string key = "\n" + name + ": ";
    const size_t at = report.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return report.substr(start, std::min<size_t>(report.find('\n', start) - start, 256));
}

// What a fleet's metrics label a crash with: the signal's name, whose code ran, the call.
PreviousCrash CrashFieldsOf(const std::string& report) {
    PreviousCrash crash;
    const std::string signal = ReportField(report, "signal");  // "11 SIGSEGV"
    const size_t space = signal.find(' ');
    crash.signal = space == std::string::npos ? signal : signal.substr(space + 1);
    const std::string in = ReportField(report, "in");
    crash.plugin = in == "plugin" ? ReportField(report, "plugin") : in;
    crash.call = ReportField(report, "call");
    crash.found = !crash.signal.empty();
    return crash;
}

// A report the previous run left: its summary logged, the file kept under the second name.
void TakePreviousReport() {
    UniqueFd fd = OpenNoFollow(FaultReportFile, O_RDONLY);
    if (!fd) return;
    std::string report;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<size_t>(n));
        if (report.size() >= PreviousReportLimit) break;
    }
    fd.reset();
    if (report.empty()) return;  // a run that ended without a fault, by SIGKILL say
    const std::string prefix = "dvrcore ";
    previousCrash = CrashFieldsOf(report);
    std::string line = SummaryOf(report);
    if (line.compare(0, prefix.size(), prefix) == 0) line = line.substr(prefix.size());
    if (rename(FaultReportFile, PreviousFaultReportFile) != 0) {
        CoreLog(LogCritical, "the previous run %s (report left as %s: %s)", line.c_str(), FaultReportFile,
                std::strerror(errno));
        previousSummary = line;
        return;
    }
    previousSummary = line;
    CoreLog(LogCritical, "the previous run %s (report kept as %s)", line.c_str(), PreviousFaultReportFile);
}

}  // namespace

bool FaultReportBuilt() {
    return DVR_FAULT_REPORT_BUILT != 0;
}

void NoteLoadedFiles() {
    if (!installed) return;
    std::lock_guard<std::mutex> lock(fileTablesMutex);
    const int published = publishedTable.load(std::memory_order_relaxed);
    FileTable& table = fileTables[published == 0 ? 1 : 0];
    table.fileCount = 0;
    table.segmentCount = 0;
    dl_iterate_phdr(CollectFile, &table);
    publishedTable.store(published == 0 ? 1 : 0, std::memory_order_release);
    // Entries of files no longer loaded make room; the handler tells stale ones apart anyway.
    for (PluginFile& plugin : pluginFiles) {
        if (plugin.base.load() == 0) continue;
        bool loaded = false;
        for (size_t i = 0; i < table.fileCount && !loaded; ++i)
            loaded = table.files[i].base == plugin.base.load() && SameText(plugin.path, table.files[i].path);
        if (!loaded) {
            plugin.base.store(0, std::memory_order_release);
            plugin.handle = nullptr;
        }
    }
}

void NotePluginFile(void* handle, const std::string& filename, const std::string& path) {
    if (!installed) return;
    const uintptr_t base = BaseOf(handle);
    if (!base) return;
    NoteLoadedFiles();
    for (PluginFile& plugin : pluginFiles) {
        if (plugin.handle == handle && plugin.base.load() == base) return;  // the same file again
    }
    for (PluginFile& plugin : pluginFiles) {
        if (plugin.base.load() != 0) continue;
        plugin.handle = handle;
        plugin.index.store(MaxPlugins);
        CopyText(plugin.name, sizeof plugin.name, filename.c_str());
        CopyText(plugin.path, sizeof plugin.path, path.c_str());
        plugin.base.store(base, std::memory_order_release);
        return;
    }
}

void NoteLoadingPlugin(const std::string& filename) {
    std::lock_guard<std::mutex> lock(pluginNamesMutex);
    CopyText(loadingName, NameBytes, filename.c_str());
}

void NotePluginIndex(void* handle, unsigned index, const std::string& filename) {
    if (index < MaxPlugins) {
        std::lock_guard<std::mutex> lock(pluginNamesMutex);
        CopyText(pluginNames[index], NameBytes, filename.c_str());
    }
    if (!installed) return;
    for (PluginFile& plugin : pluginFiles) {
        if (plugin.handle != handle || plugin.base.load() == 0) continue;
        plugin.index.store(index);
    }
}

std::string RecordedPluginName(unsigned index) {
    std::lock_guard<std::mutex> lock(pluginNamesMutex);
    const char* name = PluginName(index);
    return name ? std::string(name) : "index " + std::to_string(index);
}

std::string PreviousRunSummary() {
    return previousSummary;
}

PreviousCrash PreviousRunCrash() {
    return previousCrash;
}

FaultReportScope::FaultReportScope(const char* version) {
    if (!DVR_FAULT_REPORT_BUILT) return;
    CopyText(versionText, sizeof versionText, version);
    const ssize_t n = readlink("/proc/self/exe", exePath, sizeof exePath - 1);
    exePath[n > 0 ? n : 0] = '\0';
    reportToStderr = OperatorLogRequested();
    corePid = getpid();

    TakePreviousReport();
    reportFd = OpenNoFollow(FaultReportFile, O_WRONLY | O_CREAT | O_TRUNC).release();
    if (reportFd < 0)
        CoreLog(LogWarning, "fault report file %s not made: %s", FaultReportFile, std::strerror(errno));

    // Loads the unwinder now: its first call goes through the loader and the allocator.
    void* warm[4];
    backtrace(warm, 4);

    installed = true;
    NoteLoadedFiles();
    for (int signal : FatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        // Not deferred: a fault inside the handler comes back to it, which ends the process by the
        // first signal.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

FaultReportScope::~FaultReportScope() {
    if (!installed) return;
    for (int signal : FatalSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    installed = false;
    if (reportFd >= 0) {
        struct stat status {};
        if (fstat(reportFd, &status) == 0 && status.st_size == 0) unlink(FaultReportFile);
        close(reportFd);
        reportFd = -1;
    }
}
