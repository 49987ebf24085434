/* Load maps 20 GiB and would touch every page of it; it answers 12 when the mapping is refused.
   Mapped with MAP_NORESERVE, so that only a limit on the address space refuses it (not the
   system's overcommit rule); should it be granted, Load gives it back untouched and answers 0,
   rather than take a test machine's memory. */
#include <stdint.h>
#include <sys/mman.h>

#include "plugin_host/plugin_abi.h"
#include "tests/plugins/inspect_marker.h"

int32_t Load(void* in, void* out) {
    (void)in;
    ((_LoadParmsOut*)out)->pluginId = 0x3b0000;
    MarkProcess("allocates_in_load.pids");
    const size_t size = (size_t)20 << 30;
    void* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return 12;
    munmap(memory, size);
    return 0;
}
