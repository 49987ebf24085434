// Who the core runs as, and with which capabilities.
#include <sys/stat.h>

#include "core/dvrcore.h"
#include "logging/log.h"

bool dvrcore::Initialize(int pipe) {
    SetPluginName(CoreId, "core");
    umask(077);
    if (pipe == -1) return true;
    return OpenIpcChannel(pipe);
}

void dvrcore::SetCapabilities(uint32_t) {}
