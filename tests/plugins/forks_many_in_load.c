/* Load starts up to 100 processes that wait for good, and answers how many it could start. */
#include <unistd.h>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x3c0000;
    int32_t started = 0;
    for (; started < 100; ++started) {
        int ready[2];
        if (pipe(ready) != 0) break;
        const pid_t child = fork();
        if (child == 0) {
            MarkProcess("forks_many_in_load.pids");
            if (write(ready[1], "c", 1) != 1) _exit(1);
            Forever();
        }
        char seen;
        const int marked = child > 0 && read(ready[0], &seen, 1) == 1;
        close(ready[0]);
        close(ready[1]);
        if (!marked) break;
    }
    return started;
}
