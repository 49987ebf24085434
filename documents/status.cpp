// The status documents (core.xml, plugins.xml, the status event) and the memory document.
#include <tinyxml.h>

#include "core/dvrcore.h"
#include "documents/xml_store.h"

void dvrcore::WriteStatusDocuments() {}

void dvrcore::PublishMemoryStatus() {}

void dvrcore::PublishDocument(TiXmlDocument&, uint64_t) {}
