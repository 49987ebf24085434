// product.xml and core.xml at start; configuration updates at run time.
#include <tinyxml.h>

#include <functional>
#include <new>
#include <string>
#include <utility>

#include "core/dvrcore.h"
#include "documents/xml_store.h"
#include "logging/log.h"

namespace {

// Plugin elements name an index by a 32-bit ID: its bits 16 to 27.
unsigned IndexOfId(int id) { return (static_cast<uint32_t>(id) >> 16) & 0xFFFu; }

struct PluginLevel {
    unsigned index;
    int level;
};

// ID and LogLevel of a Plugin element that names a level-table entry; false to skip it.
bool ReadPluginLevel(const TiXmlElement& plugin, PluginLevel* out) {
    int id = 0;
    int level = 0;
    if (plugin.QueryIntAttribute("ID", &id) != TIXML_SUCCESS) return false;
    if (plugin.QueryIntAttribute("LogLevel", &level) != TIXML_SUCCESS) return false;
    out->index = IndexOfId(id);
    out->level = level;
    return out->index < LogLevelArraySize;
}

bool IsLevel(int level) { return level >= -1 && level <= 100; }

// Every Plugin element of module and of the Module elements after it, in document order.
template <typename Visit>
void ForEachPluginLevel(const TiXmlElement* module, Visit visit) {
    for (; module; module = module->NextSiblingElement("Module")) {
        for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin;
             plugin = plugin->NextSiblingElement("Plugin")) {
            PluginLevel entry{};
            if (ReadPluginLevel(*plugin, &entry)) visit(entry);
        }
    }
}

}  // namespace

void dvrcore::ReadConfiguration() {
    XmlDocument document;
    if (LoadFileWithBackup(document, "product.xml")) {
        const TiXmlElement* root = document.FirstChildElement();
        const TiXmlElement* product = root ? root->FirstChildElement("Product") : nullptr;
        if (product) {
            if (const char* family = product->Attribute("Family")) productFamily = family;
            if (const char* version = product->Attribute("Version")) productVersion = version;
        }
    }

    if (!LoadFileWithBackup(document, "core.xml")) return;
    const TiXmlElement* root = document.FirstChildElement();
    if (!root) return;
    if (const TiXmlElement* memory = root->FirstChildElement("Memory")) {
        int throttling = 0;
        if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) throttlingEnabled = throttling != 0;
    }
    const TiXmlElement* modules = root->FirstChildElement("Modules");
    if (!modules) return;
    ForEachPluginLevel(modules->FirstChildElement("Module"), [this](const PluginLevel& entry) {
        if (IsLevel(entry.level)) logLevel[entry.index].store(static_cast<int8_t>(entry.level));
    });
}

// Runs on the I/O thread, where an exception would end the process.
void dvrcore::PostConfigurationUpdate(std::string text, std::function<void()> applied) {
    boost::asio::post(ioService, [this, text = std::move(text), applied = std::move(applied)] {
        ApplyConfigurationUpdate(text);
        applied();
    });
}

void dvrcore::ApplyConfigurationUpdate(const std::string& text) try {
    // A text larger than any file the core reads would hold the I/O thread for too long.
    if (text.size() > XmlMaximumFileBytes) return;
    XmlDocument document;
    // A text that is not well-formed still offers what was parsed before the fault.
    document.Parse(text.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    if (!root) return;
    int delta = 0;
    if (root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS || delta != 1) return;
    const TiXmlElement* modules = root->FirstChildElement("Modules");
    const TiXmlElement* module = modules ? modules->FirstChildElement("Module") : nullptr;
    if (!module) return;

    bool changed = false;
    ForEachPluginLevel(module, [this, &changed](const PluginLevel& entry) {
        if (!IsLevel(entry.level) || logLevel[entry.index].load() == entry.level) return;
        logLevel[entry.index].store(static_cast<int8_t>(entry.level));
        changed = true;
    });
    if (changed) WriteStatusDocuments();
} catch (const std::bad_alloc&) {
    // Levels stored so far stay; the status documents follow with the next change.
    CoreLog(LogWarning, "configuration update cut short: out of memory");
}
