// product.xml and core.xml at start; configuration updates at run time.
#include "core/dvrcore.h"

void dvrcore::ReadConfiguration() {}

void dvrcore::ApplyConfigurationUpdate(const std::string&) {}
