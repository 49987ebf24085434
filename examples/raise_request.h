/* The request the raiser example takes from the supervisor: a packet of type RaiseRequestType for
   plugin index RaiserIndex whose payload is this record followed by the event's payload bytes.
   dvrcore-dev-supervisor's "event" command sends it. Host byte order. */
#ifndef DVR_RAISE_REQUEST_H
#define DVR_RAISE_REQUEST_H

#include <stdint.h>

#define RaiserIndex 11u
#define RaiseRequestType 0x5245u /* "RE" */
#define RaiseRequestVersion 1u
#define RaiseRequestMaxCount 100000u

typedef struct RaiseRequest {
    uint32_t version; /* RaiseRequestVersion */
    uint32_t count;   /* events to raise, 1..RaiseRequestMaxCount */
    uint64_t sourceId;
    uint64_t kind;
    uint64_t classBits;
} RaiseRequest;

#endif
