// Finding, ordering and loading the plugin files.
#include <dlfcn.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>

#include "core/dvrcore.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"

namespace fs = boost::filesystem;

namespace {

PluginEntryFn Symbol(void* handle, const char* name) {
    return reinterpret_cast<PluginEntryFn>(dlsym(handle, name));
}

// The text from the last dot of the file name on, or nothing without a dot.
std::string Extension(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? std::string() : filename.substr(dot);
}

// The file name without its last extension.
std::string Stem(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? filename : filename.substr(0, dot);
}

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

void dvrcore::FindPluginFiles(const std::string& directory, const std::string& extension,
                              std::vector<std::string>& list) {
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(directory, error)) || error) return;
    fs::directory_iterator entry(directory, error), end;
    while (!error && entry != end) {
        boost::system::error_code entryError;
        const fs::path& path = entry->path();
        if (fs::is_regular_file(fs::status(path, entryError)) && !entryError &&
            Extension(path.filename().string()) == extension)
            list.push_back(path.string());
        entry.increment(error);
    }
}

bool dvrcore::PluginPathBefore(const std::string& a, const std::string& b) {
    const bool aFirst = a.find("kCorvp") != std::string::npos;
    const bool bFirst = b.find("kCorvp") != std::string::npos;
    if (aFirst != bFirst) return aFirst;
    // Component by component, each compared as bytes; a leading part comes first.
    const std::vector<std::string> left = Components(a), right = Components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

bool dvrcore::LoadPlugins() {
    const std::string exeDirectory = fs::path(exePath).parent_path().string();
    std::vector<std::string> candidates;
    FindPluginFiles(exeDirectory + "/plugins", ".so", candidates);
    FindPluginFiles(exeDirectory + "/protected-plugins", ".so", candidates);
    std::sort(candidates.begin(), candidates.end(), PluginPathBefore);

    for (const std::string& path : candidates) {
        const std::string filename = fs::path(path).filename().string();
        void* opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!opened) {
            const char* reason = dlerror();
            const std::string text = reason ? reason : "";
            CoreLog(LogCritical, "Core: Failed to load plugin '%s': %s", filename.c_str(), text.c_str());
            failedPlugins[filename] = text;
            continue;
        }
        PLUGININFO plugin;
        plugin.handle = DlHandle(opened);
        plugin.filename = filename;
        CoreLog(LogDebug, "Core: Loaded plugin: %s", filename.c_str());

        plugin.Load = Symbol(opened, "Load");
        plugin.Unload = Symbol(opened, "Unload");
        plugin.Open = Symbol(opened, "Open");
        plugin.Close = Symbol(opened, "Close");
        plugin.Read = Symbol(opened, "Read");
        plugin.Write = Symbol(opened, "Write");
        plugin.Seek = Symbol(opened, "Seek");
        plugin.IOCTL = Symbol(opened, "IOCTL");
        if (!plugin.Load) {
            CoreLog(LogCritical, "Core: Failed to load plugin: %s (missing symbol)", filename.c_str());
            continue;
        }

        _LoadParmsIn in = LoadIn(this, EventCallback);
        _LoadParmsOut out = LoadOut();
        const int64_t before = Now();
        const int32_t status = plugin.Load(&in, &out);
        plugin.loadTimeMs = (Now() - before) / 1000000;

        if (ReportFailedCall(LogCritical, filename, "load", status, out.error)) continue;
        const uint64_t id = out.pluginId;
        bool duplicate;
        {
            std::lock_guard<std::mutex> lock(pluginNamesMutex);
            duplicate = pluginNames.count(id) != 0;
        }
        if (duplicate) {
            CoreLog(LogWarning, "plugin %s ID 0x%08lX already loaded", filename.c_str(), static_cast<unsigned long>(id));
            continue;
        }
        const unsigned index = DVR_PLUGIN_INDEX(id);
        if (index > 255) {
            CoreLog(LogCritical, "plugin %s ID 0x%08lX exceeds the log level array size, set LogLevelArraySize to 0xfff",
                    filename.c_str(), static_cast<unsigned long>(id));
            continue;
        }
        const int32_t declared = out.logLevelDefault;
        if (index < LogLevelArraySize && declared >= -1 && declared <= 100 && declared != 0) {
            logLevelDefault[index].store(static_cast<int8_t>(declared));
            if (logLevel[index].load() == -1) logLevel[index].store(static_cast<int8_t>(declared));
        }

        std::string stem = Stem(filename);
        for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        SetPluginName(id, std::move(stem));

        plugin.loadOut = out;
        if (out.wantsWorkerThread) ProvideWorkerThread(plugin);

        std::unique_lock<std::shared_mutex> lock(pluginsMutex);
        if (id == 0x60000 && !plugins.empty())
            plugins.insert(plugins.begin(), std::move(plugin));
        else
            plugins.push_back(std::move(plugin));
    }
    return !plugins.empty();
}
