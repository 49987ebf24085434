/*
 * Answers the core's questions about clock, heap, memory and sleep through one object without data
 * of its own, which DefaultPlatform hands out. The two queries that can fail fill their outputs
 * only on success, so the caller's values survive a false return.
 */
#include "core/platform.h"

#include <errno.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#ifndef DVR_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

class SystemPlatform final : public Platform {
public:
    int64_t WallTime() override { return static_cast<int64_t>(time(nullptr)); }

    bool HeapAllocatedBytes(uint64_t* bytes) override {
#ifdef DVR_NO_TCMALLOC
        (void)bytes;
        return false;
#else
        size_t value = 0;
        if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value))
            return false;
        *bytes = value;
        return true;
#endif
    }

    // The kernel counts RAM in blocks of mem_unit bytes: 1000 blocks of 4096 give 4096000.
    bool MemoryFigures(uint64_t* totalRam, std::string* machine) override {
        struct sysinfo info {};
        struct utsname name {};
        if (sysinfo(&info) != 0 || uname(&name) != 0) return false;
        *totalRam = static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
        *machine = name.machine;
        return true;
    }

    void SleepFor(int64_t nanoseconds) override {
        struct timespec left {};
        left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        left.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        // An interrupted nanosleep writes the unslept rest back into left, so the next round
        // sleeps only that.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

Platform& DefaultPlatform() {
    static SystemPlatform platform;
    return platform;
}
