// Elements of the status document.
#pragma once

#include <cstdint>
#include <string>

class TiXmlElement;

// Appends <Module ID Name Version /> to parent and returns it; the ID is cut to 32 bits.
TiXmlElement* AddModuleElement(TiXmlElement& parent, uint64_t id, const std::string& name,
                               const std::string& version);
// Appends <Plugin ID Filename Opened="1" LoadTimeMs OpenTimeMs OpenCode LogLevel LogLevelDefault />
// to module and returns it; the ID and the times are cut to 32 bits.
TiXmlElement* AddPluginElement(TiXmlElement& module, uint64_t id, const std::string& filename, int64_t loadTimeMs,
                               int64_t openTimeMs, int32_t openCode, int32_t logLevel, int32_t logLevelDefault);
