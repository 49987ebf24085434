/* Preloaded into a program, makes its wall clock read one hour ahead of the system's, while the
   kernel keeps timing against the true one: a deadline the program takes from the wall clock then
   lies an hour later than it meant, just as if the clock had been stepped back by an hour right
   after it was read. The monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int clock_gettime(clockid_t clock, struct timespec* now) {
    const long status = syscall(SYS_clock_gettime, clock, now);
    if (status == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += 3600;
    return (int)status;
}
