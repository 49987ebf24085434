/* Load never returns. */
#include <unistd.h>

#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    for (;;) pause();
    return 0;
}
