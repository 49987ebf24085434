// The fatal-signal report: when SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS ends the core,
// one report in the working directory (and on standard error under DVRCORE_LOG_STDERR) names the
// signal, the thread's role, the plugin whose code ran (or the core), the call in progress and the
// frames as file and offset; then the signal's default action ends the process as it would have.
//
// The handler allocates nothing, takes no lock and needs nothing of the loader: it reads only what
// was set aside before (the loaded files' code segments, the thread records of core/thread_role.h,
// the plugins' names) and writes with write(2). Frames come from the C library's backtrace(),
// called once at installation so that the unwinder is loaded then rather than in the handler; the
// unwinder finds code through _dl_find_object, which takes no lock.
#pragma once

#include <cstdint>
#include <string>

class dvrcore;

// The report of the current run, and the previous run's once the next start has found it.
constexpr const char* FaultReportFile = "dvrcore-crash.txt";
constexpr const char* PreviousFaultReportFile = "dvrcore-crash.previous.txt";

// Installed for the life of the object, on the main thread before any plugin is loaded: finds a
// report a previous run left (logs its summary at level 100 and keeps it as
// PreviousFaultReportFile), opens a fresh report file, loads the unwinder and takes the signals.
// The destructor gives the signals back their default actions and removes the unused file.
// Sanitizer builds keep the sanitizer's own report of these signals: nothing is installed.
class FaultReportScope {
public:
    explicit FaultReportScope(const char* version);
    ~FaultReportScope();
    FaultReportScope(const FaultReportScope&) = delete;
    FaultReportScope& operator=(const FaultReportScope&) = delete;
};

// Whether this build installs the handler.
bool FaultReportBuilt();

// The loaded files changed (a plugin was opened or closed): takes a new look at the code segments
// of every loaded file. Main thread.
void NoteLoadedFiles();
// A plugin's shared object just opened, by its loader handle: its file name and the path it was
// opened by; then its index once Load has given it.
void NotePluginFile(void* handle, const std::string& filename, const std::string& path);
void NotePluginIndex(void* handle, unsigned index, const std::string& filename);
// The file whose Load is about to be called, named by the calls recorded for LoadingPluginIndex.
void NoteLoadingPlugin(const std::string& filename);
// The file name of the plugin with index, as loading noted it ("index N" when unknown).
std::string RecordedPluginName(unsigned index);

// The previous run's end as the start found it ("ended by signal 11 ..."), empty when it left no
// report.
std::string PreviousRunSummary();

// The previous run's crash as its report's fields give it: the signal's name ("SIGSEGV"), the
// plugin whose code ran (or "core", "unknown") and the call in progress. found is false when the
// previous run left no report.
struct PreviousCrash {
    bool found = false;
    std::string signal, plugin, call;
};
PreviousCrash PreviousRunCrash();
