/* Preloaded into a program, makes sysinfo report a machine of 64 MiB of memory, whatever the
   real one has; everything else it reports is the system's. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

int sysinfo(struct sysinfo* info) {
    const long status = syscall(SYS_sysinfo, info);
    if (status == 0) {
        const unsigned long unit = info->mem_unit ? info->mem_unit : 1;
        info->totalram = (64UL << 20) / unit;
        if (info->freeram > info->totalram) info->freeram = info->totalram;
    }
    return (int)status;
}
