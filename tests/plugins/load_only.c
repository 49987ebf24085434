/* A plugin that exports nothing but Load, yet asks for everything: both threads, Write delivery
   and every event class. The core must skip what is missing instead of calling through null. */
#include "plugin_host/plugin_abi.h"

int32_t Load(void* in, void* out) {
    (void)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    result->pluginId = 0x2a0000;
    for (int k = 0; k < 9; ++k) result->interestMasks[k] = ~UINT64_C(0);
    result->wantsWorkerThread = 1;
    result->wantsAsyncReader = 1;
    result->acceptsWrite = 1;
    return 0;
}
