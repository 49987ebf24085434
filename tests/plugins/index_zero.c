/* An ID whose index (bits 16 to 27) is 0, the core's own. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x7;
    return 0;
}
