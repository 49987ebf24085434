/* Load leaves the ID at 0, the value of keyed requests. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
