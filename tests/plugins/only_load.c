/* A plugin with a Load and nothing else, declaring nothing it lacks: every other entry point is
   optional. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x2c0000;
    return 0;
}
