// What the supervisor's packets mean, and the packets plugins raise for it.
#include <cstdlib>

#include "core/dvrcore.h"

void dvrcore::HandleIpcPacket(const uint8_t*) {}

void dvrcore::SendToSupervisor(const _EventParmsIn& event, _EventParmsOut* out) {
    // Without an open channel the buffer, which is ours now, is released and the packet refused.
    std::free(event.data);
    out->result = EventRefused;
}
