/* A C plugin that starts a thread of its own in Load and ends it in Unload. The thread runs the
   plugin's code every millisecond, so unmapping that code while it runs is fatal at once.
   Each copy reads its ID from "<stem>.id" (hex) in the working directory, 0x330000 without the
   file, and appends "load" and "unload ticks=N" to "<stem>.log". Two copies of one file that load
   from one path share one thread, started by the first Load. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "plugin_host/plugin_abi.h"

static pthread_t thread;
static int started;
static int stopping;
static unsigned long ticks;
static char stem[256] = "load_thread";

static void FindStem(void) {
    Dl_info info;
    if (!dladdr((void*)&FindStem, &info) || !info.dli_fname) return;
    const char* name = strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    snprintf(stem, sizeof stem, "%s", name);
    char* dot = strrchr(stem, '.');
    if (dot) *dot = '\0';
}

static void Append(const char* line) {
    char path[300];
    snprintf(path, sizeof path, "%s.log", stem);
    FILE* file = fopen(path, "a");
    if (!file) return;
    fprintf(file, "%s\n", line);
    fclose(file);
}

static void* Run(void* unused) {
    (void)unused;
    while (!__atomic_load_n(&stopping, __ATOMIC_ACQUIRE)) {
        __atomic_add_fetch(&ticks, 1, __ATOMIC_RELAXED);
        usleep(1000);
    }
    return NULL;
}

int32_t Load(void* in, void* out) {
    (void)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    FindStem();
    unsigned long id = 0x330000;
    char path[300];
    snprintf(path, sizeof path, "%s.id", stem);
    FILE* file = fopen(path, "r");
    if (file) {
        if (fscanf(file, "%lx", &id) != 1) id = 0x330000;
        fclose(file);
    }
    result->pluginId = id;
    if (!started && pthread_create(&thread, NULL, Run, NULL) == 0) started = 1;
    Append("load");
    return 0;
}

#ifndef LOAD_THREAD_WITHOUT_UNLOAD
int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    if (started) {
        __atomic_store_n(&stopping, 1, __ATOMIC_RELEASE);
        pthread_join(thread, NULL);
        started = 0;
    }
    char line[64];
    snprintf(line, sizeof line, "unload ticks=%lu", __atomic_load_n(&ticks, __ATOMIC_RELAXED));
    Append(line);
    return 0;
}
#endif
