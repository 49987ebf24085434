/* A shared object with the other entry points but no Load: the loader must turn it away. */
#include "plugin_host/plugin_abi.h"

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
