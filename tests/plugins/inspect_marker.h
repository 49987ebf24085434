/* What the inspector's fixtures share: each process they make appends its ID as one line to
   "<name>.pids" in the working directory, so that a test can look for it once the tool is done.
   Async-signal-safe, for the children of a fork. */
#pragma once

#include <fcntl.h>
#include <unistd.h>

static inline void MarkProcess(const char* file) {
    char line[24];
    int used = (int)sizeof line;
    line[--used] = '\n';
    long pid = (long)getpid();
    do {
        line[--used] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line + used, sizeof line - (size_t)used) < 0) {
    }
    close(fd);
}

/* Blocks the calling thread for good. */
static inline void Forever(void) {
    for (;;) pause();
}
