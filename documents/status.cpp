// The status documents (core.xml, plugins.xml, the status event) and the memory document.
#include "documents/status.h"

#include <tinyxml.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/dvrcore.h"
#include "documents/xml_store.h"

namespace {

// Every number in a document is written as a signed 32-bit value.
int Low32(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

TiXmlElement* Append(TiXmlNode& parent, const TiXmlNode& child) { return parent.InsertEndChild(child)->ToElement(); }

// What the status document needs of one plugin, copied under the plugin-list lock.
struct PluginRow {
    uint64_t id;
    std::string filename;
    int64_t loadTimeMs;
    int64_t openTimeMs;
    int32_t openCode;
};

int8_t LevelAt(const std::atomic<int8_t>* table, unsigned index) {
    return index < LogLevelArraySize ? table[index].load() : int8_t{-1};
}

}  // namespace

TiXmlElement* AddModuleElement(TiXmlElement& parent, uint64_t id, const std::string& name,
                               const std::string& version) {
    TiXmlElement module("Module");
    module.SetAttribute("ID", Low32(id));
    module.SetAttribute("Name", name);
    module.SetAttribute("Version", version);
    return Append(parent, module);
}

TiXmlElement* AddPluginElement(TiXmlElement& module, uint64_t id, const std::string& filename, int64_t loadTimeMs,
                               int64_t openTimeMs, int32_t openCode, int32_t logLevel, int32_t logLevelDefault) {
    TiXmlElement plugin("Plugin");
    plugin.SetAttribute("ID", Low32(id));
    plugin.SetAttribute("Filename", filename);
    plugin.SetAttribute("Opened", 1);
    plugin.SetAttribute("LoadTimeMs", Low32(static_cast<uint64_t>(loadTimeMs)));
    plugin.SetAttribute("OpenTimeMs", Low32(static_cast<uint64_t>(openTimeMs)));
    plugin.SetAttribute("OpenCode", openCode);
    plugin.SetAttribute("LogLevel", logLevel);
    plugin.SetAttribute("LogLevelDefault", logLevelDefault);
    return Append(module, plugin);
}

void dvrcore::WriteStatusDocuments() {
    // Closing may reorder the list on the main thread while this runs on the I/O thread.
    std::vector<PluginRow> rows;
    {
        SharedLock lock(pluginsMutex);
        rows.reserve(plugins.size());
        for (const PLUGININFO& plugin : plugins)
            rows.push_back({plugin.Id(), plugin.filename, plugin.loadTimeMs, plugin.openTimeMs, plugin.openCode});
    }
    std::string libraryFileName;
    std::string libraryVersion;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        libraryFileName = supervisorFileName;
        libraryVersion = supervisorVersion;
    }

    XmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement* root = Append(document, TiXmlElement("Corv"));
    root->SetAttribute("Delta", 0);

    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", Low32(CoreId));
    memory.SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
    Append(*root, memory);

    TiXmlElement* modules = Append(*root, TiXmlElement("Modules"));
    TiXmlElement* coreModule = AddModuleElement(*modules, CoreId, "Core", productVersion);
    const size_t slash = exePath.rfind('/');
    AddPluginElement(*coreModule, CoreId, exePath.substr(slash == std::string::npos ? 0 : slash + 1), 0, 0, 0,
                     LevelAt(logLevel, 0), LevelAt(logLevelDefault, 0));

    uint32_t totalLoadTimeMs = 0;
    uint32_t totalOpenTimeMs = 0;
    for (const PluginRow& row : rows) {
        const unsigned index = DVR_PLUGIN_INDEX(row.id);
        AddPluginElement(*coreModule, row.id, row.filename, row.loadTimeMs, row.openTimeMs, row.openCode,
                         LevelAt(logLevel, index), LevelAt(logLevelDefault, index));
        totalLoadTimeMs += static_cast<uint32_t>(row.loadTimeMs);
        totalOpenTimeMs += static_cast<uint32_t>(row.openTimeMs);
    }
    modules->SetAttribute("TotalLoadTimeMs", Low32(totalLoadTimeMs));
    modules->SetAttribute("TotalOpenTimeMs", Low32(totalOpenTimeMs));

    if (!libraryVersion.empty()) {
        TiXmlElement library("Library");
        library.SetAttribute("Name", "corvantd");
        library.SetAttribute("Filename", libraryFileName);
        library.SetAttribute("Version", libraryVersion);
        Append(*coreModule, library);
    }

    // Plugins the dynamic loader refused, numbered in file-name order. Complete before the first
    // call and never changed afterwards, so read without a lock.
    uint64_t number = 0;
    for (const auto& [filename, error] : failedPlugins) {
        ++number;
        AddModuleElement(*modules, number, filename, error);
        AddPluginElement(*coreModule, number, filename, 0, 0, 79 /* ELIBACC */, -1, -1);
    }

    // Neither result is acted on: the event below is raised either way.
    SaveFileAtomic(document, "core.xml", nullptr);
    SaveFileReplacing(document, "plugins.xml", nullptr);

    TiXmlElement product("Product");
    product.SetAttribute("Family", productFamily);
    product.SetAttribute("Version", productVersion);
    Append(*root, product);
    PublishDocument(document, KindConfigUpdate);
}

void dvrcore::PublishMemoryStatus() {
    XmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement* root = Append(document, TiXmlElement("Corv"));
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", Low32(CoreId));
    memory.SetAttribute("Throttling", healthMonitor.MemoryOverLimit() ? 1 : 0);
    memory.SetAttribute("Time", Low32(static_cast<uint64_t>(platform->WallTime())));
    Append(*root, memory);
    PublishDocument(document, 4);
}

void dvrcore::PublishDocument(TiXmlDocument& document, uint64_t kind) {
    std::string text = PrintCompact(document);
    _EventParmsIn in{};
    in.recordSize = EventParmsInSize;
    in.version = 1;
    in.length = static_cast<int32_t>(text.size());
    in.data = text.data();
    in.sourceId = CoreId;
    in.kind = kind;
    in.classBits = 0x1000010;
    _EventParmsOut out{};
    out.recordSize = EventParmsOutSize;
    out.version = 1;
    out.result = 0;
    // Copied if queued; refused while stopping, which needs no answer.
    PluginEvent(&in, &out);
}
