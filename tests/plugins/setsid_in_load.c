/* Load starts a process that leaves for a session of its own (out of reach of the process group)
   and starts one more there, as a daemon would; both wait for good. Load returns 0 once both
   run, and Unload answers 0: nothing but the processes left behind is wrong. With a file
   "setsid_in_load.hang" in the working directory Load never returns once they run. */
#include <unistd.h>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

static const char Marker[] = "setsid_in_load.pids";

int32_t Load(void* in, void* out) {
    (void)in;
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            MarkProcess(Marker);
            if (write(ready[1], "g", 1) != 1) _exit(1);
            Forever();
        }
        MarkProcess(Marker);
        if (write(ready[1], "c", 1) != 1) _exit(1);
        Forever();
    }
    char seen[2];
    size_t got = 0;
    while (got < sizeof seen) {
        const ssize_t n = read(ready[0], seen + got, sizeof seen - got);
        if (n <= 0) return 3;
        got += (size_t)n;
    }
    close(ready[0]);
    close(ready[1]);
    if (access("setsid_in_load.hang", F_OK) == 0) Forever();
    ((_LoadParmsOut*)out)->pluginId = 0x3a0000;
    return 0;
}

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}
