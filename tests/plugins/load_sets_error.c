/* Load returns 0 but reports an error in its output record. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x2f0000;
    ((_LoadParmsOut*)out)->error = 9;
    return 0;
}
