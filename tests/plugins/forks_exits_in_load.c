/* Load forks, and the process that ran it exits with status 0 while the child it forked waits for
   good, as a program that turns itself into a daemon does. */
#include <unistd.h>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        MarkProcess("forks_exits_in_load.pids");
        if (write(ready[1], "c", 1) != 1) _exit(1);
        Forever();
    }
    char seen;
    if (read(ready[0], &seen, 1) != 1) return 3;
    _exit(0);
}
