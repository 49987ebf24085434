#include "documents/xml_store.h"

#include <tinyxml.h>

bool LoadFileWithBackup(TiXmlDocument& document, const std::string& path) { return document.LoadFile(path); }

bool SaveFileAtomic(const TiXmlDocument&, const std::string&, std::string* message) {
    if (message) *message = "not implemented";
    return false;
}

std::string PrintCompact(const TiXmlDocument& document) {
    std::string text;
    text << document;
    return text;
}
