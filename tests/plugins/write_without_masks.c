/* Asks for Write delivery with every interest mask 0: it then gets every event of class 0. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x300000;
    ((_LoadParmsOut*)out)->acceptsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
