// Plugin directories beyond the two beside the executable: the build's local directory (in the
// package, /usr/local/lib/dvrcore/plugins) and those named by DVRCORE_PLUGIN_PATH. The core runs
// the code it finds there, so a directory or file that anyone but root and the core's own user
// could write is left out, with one line saying why. Without either, the search is the two
// directories beside the executable and nothing else, as it always was.
#pragma once

#include <string>
#include <vector>

#include "plugin_host/loader.h"

constexpr const char* PluginPathVariable = "DVRCORE_PLUGIN_PATH";

// The local plugin directory this build was configured with (DVR_LOCAL_PLUGIN_DIR) for a core in
// exeDirectory: empty for none, and for any core but the installed one (in DVR_INSTALLED_CORE_DIR).
std::string LocalPluginDirectoryFor(const std::string& exeDirectory);

struct PluginSearch {
    std::vector<std::string> builtin;  // "plugins", "protected-plugins" beside the executable
    std::vector<std::string> extra;    // admitted further directories, in the order searched
    std::vector<LoadMessage> refusals; // one line for each directory left out
};

// The directories for an executable in exeDirectory. localDirectory is taken when it exists (its
// absence says nothing); pluginPath is the variable's value, null when it is unset: its entries,
// separated by ':', must be absolute paths of existing, readable directories. A directory already
// searched (by its real path) is left out, as is one that others may write.
PluginSearch FindPluginSearch(const std::string& exeDirectory, const std::string& localDirectory,
                              const char* pluginPath);

// The candidates in load order: the built-in directories' ordered together, as always, then each
// further directory's in turn, ordered by the same rule. A file of a further directory that
// others may write is left out with a line in *refusals.
std::vector<std::string> SearchCandidates(const PluginSearch& search, std::vector<LoadMessage>* refusals);

// Why someone other than root and the calling process's effective user could change what path
// names: the path itself (its real path) or any directory above it, owned by another user or
// writable by group or others (a directory above may be so when it is sticky, as /tmp is). Empty
// when nobody else can; the text names the first offending path and what to do about it.
std::string WritableByOthers(const std::string& path);

// All directories that are searched, built-in first: what the inspection tool reports on.
std::vector<std::string> SearchedDirectories(const PluginSearch& search);
