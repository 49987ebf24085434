// Finding, ordering and loading the plugin files.
#include "plugin_host/loader.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/dvrcore.h"
#include "core/fault_report.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/plugin_search.h"

namespace fs = boost::filesystem;

namespace {

// The text from the last dot of the file name on, or nothing without a dot.
std::string Extension(const std::string& filename) {
    // Only the last dot counts: "Foo.Bar.so" gives ".so", while "foo.so.1" gives ".1" and so does
    // not match ".so" in FindPluginFiles.
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? std::string() : filename.substr(dot);
}

// The file name without its last extension.
std::string Stem(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? filename : filename.substr(0, dot);
}

// Splits at every slash and keeps empty parts, so "/a/b" gives "", "a" and "b". The result has at
// least one element, even for an empty path. Without a further slash the length passed to substr
// is huge, and substr cuts it to the rest of the string.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

}  // namespace

// Appends to list without clearing or sorting it, so several directories can be gathered by
// repeated calls. A missing directory adds nothing, and an error during the walk ends it with what
// was found so far kept.
void dvrcore::FindPluginFiles(const std::string& directory, const std::string& extension,
                              std::vector<std::string>& list) {
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(directory, error)) || error) return;
    fs::directory_iterator entry(directory, error), end;
    while (!error && entry != end) {
        // Kept apart from error so that one unreadable entry or dangling link is skipped without
        // ending the walk. fs::status follows links, so a link to a regular file counts as one.
        boost::system::error_code entryError;
        const fs::path& path = entry->path();
        if (fs::is_regular_file(fs::status(path, entryError)) && !entryError &&
            Extension(path.filename().string()) == extension)
            list.push_back(path.string());
        entry.increment(error);
    }
}

// The marker is looked for in the whole path, directories included; when both or neither path has
// it, the components decide.
bool dvrcore::PluginPathBefore(const std::string& a, const std::string& b) {
    const bool aFirst = a.find("kCorvp") != std::string::npos;
    const bool bFirst = b.find("kCorvp") != std::string::npos;
    if (aFirst != bFirst) return aFirst;
    // Component by component, each compared as bytes; a leading part comes first.
    const std::vector<std::string> left = Components(a), right = Components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

std::vector<std::string> PluginDirectories(const std::string& exeDirectory) {
    return {exeDirectory + "/plugins", exeDirectory + "/protected-plugins"};
}

std::vector<std::string> PluginCandidates(const std::vector<std::string>& directories) {
    std::vector<std::string> candidates;
    for (const std::string& directory : directories) dvrcore::FindPluginFiles(directory, ".so", candidates);
    // One sort over all directories together: a "kCorvp" file in the second directory loads before
    // ordinary files in the first. Among the rest, "plugins" precedes "protected-plugins" by byte
    // order, not by the order of the argument.
    std::sort(candidates.begin(), candidates.end(), dvrcore::PluginPathBefore);
    return candidates;
}

std::string PluginFileName(const std::string& path) {
    return fs::path(path).filename().string();
}

PluginCandidate::PluginCandidate(std::string path) : PluginCandidate(path, PluginFileName(path)) {}

std::string PluginDisplayName(const std::string& filename) {
    std::string stem = Stem(filename);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stem;
}

LoadMessage InspectHintMessage(const std::string& path) {
    return {LogInfo, "Core: dvrcore-inspect " + path + " tells why " + PluginFileName(path) + " was not loaded"};
}

LoadMessage OpenedMessage(const std::string& fileName) {
    return {LogDebug, "Core: Loaded plugin: " + fileName};
}

LoadMessage NoUnloadMessage(const std::string& fileName) {
    return {LogDebug, "plugin " + fileName + " exports no Unload: its code stays mapped"};
}

LoadMessage RefusalMessage(Refusal refusal, const std::string& name, const std::string& openError, int32_t loadStatus,
                           const _LoadParmsOut& loadOut) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(loadOut.pluginId));
    switch (refusal) {
        case Refusal::NotOpenable:
            return {LogCritical, "Core: Failed to load plugin '" + name + "': " + openError};
        case Refusal::MissingLoad:
            return {LogCritical, "Core: Failed to load plugin: " + name + " (missing symbol)"};
        case Refusal::LoadFailed:
            return {LogCritical, FailedCallText(name, "load", loadStatus, loadOut.error)};
        case Refusal::DuplicateId:
            return {LogWarning, "plugin " + name + " ID " + id + " already loaded"};
        case Refusal::WrongBoundary:
            return {LogCritical, "Core: Failed to load plugin '" + name + "': " + openError};
        case Refusal::IndexTooLarge:
            return {LogCritical, "plugin " + name + " ID " + id +
                                     " exceeds the log level array size, set LogLevelArraySize to 0xfff"};
        case Refusal::None:
            break;
    }
    return {LogDebug, ""};
}

namespace {

void Log(const LoadMessage& message) {
    // The text goes in as an argument, so a percent sign in a file name is not taken as a format.
    CoreLog(message.level, "%s", message.text.c_str());
}

// The refusal's own line, then where to find out more.
void LogRefusal(Refusal refusal, const PluginCandidate& candidate) {
    Log(RefusalMessage(refusal, candidate));
    if (refusal != Refusal::WrongBoundary) Log(InspectHintMessage(candidate.Path()));
}

}  // namespace

bool dvrcore::LoadPlugins() {
    const std::string exeDirectory = fs::path(exePath).parent_path().string();
    const PluginSearch search =
        FindPluginSearch(exeDirectory, LocalPluginDirectoryFor(exeDirectory), std::getenv(PluginPathVariable));
    std::vector<LoadMessage> refusals = search.refusals;
    const std::vector<std::string> candidates = SearchCandidates(search, &refusals);
    for (const LoadMessage& refusal : refusals) Log(refusal);
    for (const std::string& path : candidates) {
        PluginCandidate candidate(path);
        if (!candidate.Open()) {
            LogRefusal(Refusal::NotOpenable, candidate);
            failedPlugins[candidate.FileName()] = candidate.OpenError();
            continue;
        }
        Log(OpenedMessage(candidate.FileName()));
        if (!candidate.CheckDeclaration()) {
            LogRefusal(Refusal::WrongBoundary, candidate);
            continue;
        }
        NotePluginFile(candidate.Info().handle.get(), candidate.FileName(), path);
        if (!candidate.ResolveEntryPoints()) {
            LogRefusal(Refusal::MissingLoad, candidate);
            continue;
        }

        const int64_t before = Now();
        bool loaded;
        {
            NoteLoadingPlugin(candidate.FileName());
            PluginCallScope call(PluginCall::Load, LoadingPluginIndex);
            loaded = candidate.CallLoad(LoadIn(this, EventCallback));
        }
        candidate.Info().loadTimeMs = (Now() - before) / 1000000;
        if (!loaded) {
            LogRefusal(Refusal::LoadFailed, candidate);
            continue;
        }

        const _LoadParmsOut& out = candidate.LoadOut();
        const uint64_t id = out.pluginId;
        bool duplicate;
        {
            std::lock_guard<std::mutex> lock(pluginNamesMutex);
            duplicate = pluginNames.count(id) != 0;
        }
        const Refusal refusal = CheckPluginId(id, duplicate);
        if (refusal != Refusal::None) {
            LogRefusal(refusal, candidate);
            PLUGININFO refused = candidate.Take();
            DiscardRefusedPlugin(refused);
            continue;
        }
        const unsigned index = DVR_PLUGIN_INDEX(id);
        const int32_t declared = out.logLevelDefault;
        if (RecordsDefaultLevel(index, declared)) {
            logLevelDefault[index].store(static_cast<int8_t>(declared));
            if (logLevel[index].load() == -1) logLevel[index].store(static_cast<int8_t>(declared));
        }
        SetPluginName(id, PluginDisplayName(candidate.FileName()));
        NotePluginIndex(candidate.Info().handle.get(), index, candidate.FileName());

        PLUGININFO plugin = candidate.Take();
        if (plugin.loadOut.wantsWorkerThread) ProvideWorkerThread(plugin);

        std::lock_guard<SharedMutex> lock(pluginsMutex);
        AddInLoadOrder(plugins, id, std::move(plugin));
    }
    return !MainThreadPlugins().empty();
}
