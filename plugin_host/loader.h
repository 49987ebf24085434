// The steps of loading plugin files, each callable alone: the core's LoadPlugins takes them in
// order, and the inspection tool and the plugin harness take the same steps on files they are given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin_host/plugin_abi.h"
#include "plugin_host/plugin_info.h"

// The plugin directories beside an executable's directory: "plugins", then "protected-plugins".
std::vector<std::string> PluginDirectories(const std::string& exeDirectory);

// The candidate files of the directories, in the order they are loaded.
std::vector<std::string> PluginCandidates(const std::vector<std::string>& directories);

// The last component of a plugin's path: names it in messages and documents.
std::string PluginFileName(const std::string& path);

// The eight entry point names, in the order looked up and stored in PLUGININFO.
constexpr int EntryPointCount = 8;
extern const char* const EntryPointNames[EntryPointCount];
// The PLUGININFO field of each name, in the same order.
extern PluginEntryFn PLUGININFO::*const EntryPointFields[EntryPointCount];

// Why a candidate is left out.
enum class Refusal { None, NotOpenable, MissingLoad, LoadFailed, DuplicateId, IndexTooLarge, WrongBoundary };

// Whether this core serves a plugin built for boundary major.minor: the same major version, and a
// minor version no newer than its own (DVR_PLUGIN_ABI_VERSION_MAJOR, _MINOR).
bool BoundaryServed(uint32_t major, uint32_t minor);

// One candidate file taken through the loading steps. Each step needs the one before it to have
// succeeded; the record, and with it the loader handle, belongs to the candidate until taken.
class PluginCandidate {
public:
    explicit PluginCandidate(std::string path);
    // Named in messages as fileName rather than by its path's last component.
    PluginCandidate(std::string path, std::string fileName);

    const std::string& Path() const { return path_; }
    const std::string& FileName() const { return info_.filename; }

    // Opens the file with immediate binding, its symbols kept to itself. False: OpenError() holds
    // the dynamic loader's text, or "<path>: file too short for its segments" for a shared object
    // cut short, which is refused before the dynamic loader would map past its end.
    bool Open();
    const std::string& OpenError() const { return openError_; }

    // Reads the plugin's declaration (DVR_PLUGIN_DECLARE), if its own file exports one. False when
    // the declaration is malformed or names a boundary this core does not serve: DeclarationError()
    // says which, with both versions. A plugin without one passes.
    bool CheckDeclaration();
    // Null without a declaration; points into the plugin, valid while it is loaded.
    const DvrPluginDeclaration* Declaration() const { return declaration_; }
    const std::string& DeclarationError() const { return declarationError_; }

    // Looks up the eight entry points. False when there is no Load.
    bool ResolveEntryPoints();

    // Calls Load with in and a zeroed output record. False when Load returned nonzero or set error.
    bool CallLoad(_LoadParmsIn in);
    int32_t LoadStatus() const { return loadStatus_; }
    const _LoadParmsOut& LoadOut() const { return loadOut_; }

    PLUGININFO& Info() { return info_; }
    const PLUGININFO& Info() const { return info_; }
    // The record with loadOut filled in, for the plugin list.
    PLUGININFO Take();

private:
    std::string path_;
    std::string openError_;
    std::string declarationError_;
    const DvrPluginDeclaration* declaration_ = nullptr;
    PLUGININFO info_;
    int32_t loadStatus_ = 0;
    _LoadParmsOut loadOut_{};
};

// The one plugin whose code must stay mapped after its Unload, until the process exits.
constexpr uint64_t StaysMappedId = 0x470000;

// The checks of a loaded plugin's ID, in the core's order: an ID already loaded, then an index
// above 255.
Refusal CheckPluginId(uint64_t id, bool alreadyLoaded);

// Whether a declared default log level goes into the level tables for the plugin's index.
bool RecordsDefaultLevel(unsigned index, int32_t declared);

// The display name: the file name's stem, lower-cased.
std::string PluginDisplayName(const std::string& filename);

// Adds a loaded plugin to a list in the core's order: ID 0x60000 goes to the front.
template <typename Entry>
void AddInLoadOrder(std::vector<Entry>& list, uint64_t id, Entry&& entry) {
    if (id == 0x60000 && !list.empty())
        list.insert(list.begin(), std::move(entry));
    else
        list.push_back(std::move(entry));
}

// A line the core logs while loading.
struct LoadMessage {
    int32_t level;
    std::string text;
};
// Logged after each refusal's own line: the command that tells the author why.
LoadMessage InspectHintMessage(const std::string& path);
// Logged for every file the loader opens, before Load is called.
LoadMessage OpenedMessage(const std::string& fileName);
// Logged when a file is left out for refusal (not Refusal::None), from what the steps found:
// the loader's text for NotOpenable, the declaration's fault for WrongBoundary (in openError),
// Load's answer for the refusals after it.
LoadMessage RefusalMessage(Refusal refusal, const std::string& fileName, const std::string& openError,
                           int32_t loadStatus, const _LoadParmsOut& loadOut);
// Logged when a plugin refused after its Load (a duplicate ID, an index above 255) is discarded
// without an Unload to call: its code stays mapped. A refused plugin with Unload gets that call,
// whose failure is logged as every failed call is (FailedCallText, level LogDebug); a second path
// to a file already loaded gets neither.
LoadMessage NoUnloadMessage(const std::string& fileName);
inline LoadMessage RefusalMessage(Refusal refusal, const PluginCandidate& candidate) {
    return RefusalMessage(refusal, candidate.FileName(),
                          refusal == Refusal::WrongBoundary ? candidate.DeclarationError() : candidate.OpenError(),
                          candidate.LoadStatus(), candidate.LoadOut());
}
// The fault of a declaration for boundary major.minor that this core does not serve, naming
// both versions and what to rebuild against.
std::string BoundaryMismatchText(uint32_t major, uint32_t minor, const std::string& path);
