/* An ID with index 300, beyond the 255 the core takes. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = (uint64_t)300 << 16;
    return 0;
}
