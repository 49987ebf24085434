// Framing of what the supervisor sends: packets are cut out of the received bytes by the length in
// their header, whatever the message boundaries were.
#pragma once

#include <cstdint>
#include <cstring>

#include "plugin_host/plugin_abi.h"

// Hands every complete packet in buffer[0, held) to handle(const uint8_t* packet), in order and in
// place, then moves the incomplete rest to the start and lowers held to its size. messageStart is
// where the latest received message begins.
//
// A header whose length lies outside 16..65536 is reported through bad() and everything held up to
// the latest message start is dropped. If that header began in bytes held from earlier messages,
// cutting resumes at the latest message start, so a sender that begins a message with a valid
// header is understood again at once; otherwise the rest of the buffer is dropped as well.
// Returns whether anything was reported bad.
template <typename Handle, typename Bad>
bool CutIpcPackets(uint8_t* buffer, uint64_t& held, uint64_t messageStart, Handle&& handle, Bad&& bad) {
    bool reported = false;
    uint64_t at = 0;
    while (held - at >= IpcPacketHeaderSize) {
        uint32_t length;
        std::memcpy(&length, buffer + at, sizeof length);
        if (length < IpcPacketHeaderSize || length > IpcPacketMaxSize) {
            bad();
            reported = true;
            if (at < messageStart) {
                at = messageStart;
                continue;
            }
            at = held;
            break;
        }
        if (held - at < length) break;
        handle(static_cast<const uint8_t*>(buffer + at));
        at += length;
    }
    if (at != 0) {
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    return reported;
}
