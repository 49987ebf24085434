/* Declares itself a reader and has no Read. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x320000;
    ((_LoadParmsOut*)out)->wantsAsyncReader = 1;
    return 0;
}
