/* Load closes every descriptor from 3 to 4095, the ones it was handed included, and never returns. */
#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    MarkProcess("closes_fds_in_load.pids");
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    Forever();
    return 0;
}
