/* A plugin that declares what it cannot do: a worker thread, a reader and Write delivery, with
   none of IOCTL, Read and Write exported, and a default log level out of range. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    _LoadParmsOut* declared = (_LoadParmsOut*)out;
    (void)in;
    declared->pluginId = 0x2D0000;
    declared->wantsWorkerThread = 1;
    declared->wantsAsyncReader = 1;
    declared->acceptsWrite = 1;
    declared->logLevelDefault = 200;
    return 0;
}
