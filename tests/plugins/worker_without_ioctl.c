/* Asks for a worker thread, which lives in IOCTL, and has no IOCTL. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x310000;
    ((_LoadParmsOut*)out)->wantsWorkerThread = 1;
    return 0;
}
