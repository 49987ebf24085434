// What tests/plugins/faulter.cpp does wrong, chosen by "mode=N" in <stem>.conf.
#pragma once

enum FaulterMode {
    FaulterQuiet = 0,        // raises its three events and does nothing wrong
    FaulterWriteNull = 1,    // writes through a null pointer in the third Write
    FaulterOpenNull = 2,     // in Open
    FaulterWorkerNull = 3,   // on its worker thread
    FaulterReaderNull = 4,   // in the Read of a request reader (key 0x5eed)
    FaulterOwnThread = 5,    // on a thread it started itself
    FaulterCloseAbort = 6,   // abort() in Close
    FaulterIoctlDivide = 7,  // integer division by zero in IOCTL 2 (the core's status document)
    FaulterRecurse = 9,      // unbounded recursion in the third Write
    FaulterCoreFault = 10,   // hands the core an event record at an unmapped address, in Open
    FaulterWriteHang = 11,   // the third Write blocks until <stem>.release exists
    FaulterCloseHang = 12,   // Close blocks until <stem>.release exists
    FaulterBusyFault = 13,   // threads allocate, raise events and log; then one writes through null
    FaulterBrokenStack = 14, // the third Write points its stack at unmapped memory and runs ud2 (x86-64)
    FaulterIpcNull = 15,     // in IOCTL 4, a packet from the supervisor
    FaulterForkedChild = 16, // in Open, forks a child (no exec) that writes through null; logs "child N"
    FaulterReaderHang = 17,  // the Read of a request reader (key 0x5eed) blocks until <stem>.release exists
};
