// XML files on top of TinyXML: loading with a fall-back to the backup, saving so that a complete
// version always survives, and a limit on element nesting.
#pragma once

#include <string>

class TiXmlDocument;

// Loads path, or its ".bak" copy when path cannot be loaded (the backup then becomes path).
bool LoadFileWithBackup(TiXmlDocument& document, const std::string& path);
// Replaces path with the printed document through path".pending" and path".bak".
// On failure returns false and sets message.
bool SaveFileAtomic(const TiXmlDocument& document, const std::string& path, std::string* message);
// The document printed without indentation or line breaks.
std::string PrintCompact(const TiXmlDocument& document);
