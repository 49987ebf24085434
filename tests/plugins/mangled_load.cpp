// Load compiled as C++ without extern "C": the core looks for "Load" and finds only a mangled name.
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    static_cast<_LoadParmsOut*>(out)->pluginId = 0x2c0000;
    return 0;
}
