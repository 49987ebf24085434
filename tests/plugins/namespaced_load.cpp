// Load compiled as C++ inside a namespace of two letters: a copy with those letters replaced by
// other bytes carries them in its mangled name, _ZN2QQ4LoadEPvS0_, to whatever shows the symbol.
#include "plugin_host/plugin_abi.h"

namespace QQ {

__attribute__((visibility("default"))) int32_t Load(void* in, void* out) {
    (void)in;
    static_cast<_LoadParmsOut*>(out)->pluginId = 0x2d0000;
    return 0;
}

}  // namespace QQ
