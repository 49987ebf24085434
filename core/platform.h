// What the core asks of its surroundings beyond the steady clock: wall clock, heap reading,
// machine memory, sleeping. Tests swap it for a controlled one; the shipped binary only ever
// uses the default, and nothing from outside the process can change which one is in use.
#pragma once

#include <cstdint>
#include <string>

class Platform {
public:
    virtual ~Platform() = default;

    // Calendar time in whole seconds since the epoch. Thread-safe.
    virtual int64_t WallTime() = 0;
    // Bytes currently allocated by the heap allocator; false when it has no figure
    // (the C allocator of the sanitizer build). Thread-safe.
    virtual bool HeapAllocatedBytes(uint64_t* bytes) = 0;
    // Total RAM in bytes (sysinfo) and the machine name (uname); false if either call fails.
    virtual bool MemoryFigures(uint64_t* totalRam, std::string* machine) = 0;
    // Sleeps the calling thread for the whole duration, resuming after signals.
    virtual void SleepFor(int64_t nanoseconds) = 0;
};

// The real platform; lives for the whole process.
Platform& DefaultPlatform();
