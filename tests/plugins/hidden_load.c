/* Load built with hidden visibility: present in the object, but not exported. */
#include "plugin_host/plugin_abi.h"

__attribute__((visibility("hidden"), used)) int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x2d0000;
    return 0;
}
