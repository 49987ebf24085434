/* load_thread.c without Unload: nothing can end its thread, so its code must stay mapped. */
#define LOAD_THREAD_WITHOUT_UNLOAD 1
#include "load_thread.c"
