/* Load writes through a null pointer. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    volatile int* nowhere = 0;
    *nowhere = 1;
    return 0;
}
