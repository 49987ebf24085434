// What the supervisor's packets mean to the core: the channel's peer on the core's side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "supervisor/channel.h"

class dvrcore;

// Acts on each packet the channel hands on (stop, identity, or one plugin's IOCTL) and tells the
// core and its live view what the channel saw. It reads and writes the core's own state (the
// identity under queueMutex, the plugin list, the statistics); the channel sees only SupervisorPeer.
class SupervisorMessages final : public SupervisorPeer {
public:
    explicit SupervisorMessages(dvrcore& owner) : core(owner) {}
    SupervisorMessages(const SupervisorMessages&) = delete;
    SupervisorMessages& operator=(const SupervisorMessages&) = delete;

    // I/O thread (a test may stand in for it): a forwarded packet's IOCTL runs on the caller.
    void HandleIpcPacket(const uint8_t* packet) override;
    // I/O thread: sets supervisorLost, then requests the stop.
    void IpcChannelLost() override;
    // Any thread.
    void NotePacketOut(uint64_t sourceId, const void* packet, uint64_t length) override;
    void NoteRefusal(const _EventParmsIn& event, int32_t result, const char* reason) override;

private:
    // The identity packet's fields, stored under queueMutex; wakes Start's wait.
    void StoreIdentity(const uint8_t* payload, size_t count);
    // One plugin's IOCTL for a forwarded packet, on the caller's thread.
    void ForwardToPlugin(const uint8_t* packet, const IpcPacketHeader& header);

    dvrcore& core;
};
