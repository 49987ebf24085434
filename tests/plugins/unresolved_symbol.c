/* Needs a function nothing provides, so opening it with immediate binding fails. */
#include "plugin_host/plugin_abi.h"

extern int dvr_function_nobody_defines(void);

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x330000;
    return dvr_function_nobody_defines();
}
