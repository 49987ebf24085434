// What the preloaded failing allocator (tests/preload/failing_allocator.cpp) offers a test plugin,
// which looks the functions up with dlsym(RTLD_DEFAULT, name): they exist only when the core was
// started with the library preloaded.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct DvrcoreFailSpec {
    uint64_t thread;  // pthread_t of the thread whose calls match, 0 for every thread
    size_t size;      // exact size that matches, 0 for every size
    unsigned skip;    // matching calls that pass first
    unsigned count;   // matching calls that fail after them
};

// Arms operator new: the matching calls fail, the throwing forms with std::bad_alloc.
void dvrcore_test_fail_allocations(const DvrcoreFailSpec* spec);
// operator new calls failed since the library was loaded.
unsigned dvrcore_test_failed_allocations(void);

}  // extern "C"

// The library's functions as found in the process, or null members without it.
struct FailingAllocator {
    decltype(&dvrcore_test_fail_allocations) fail = nullptr;
    decltype(&dvrcore_test_failed_allocations) failed = nullptr;

    static FailingAllocator Find() {
        FailingAllocator found;
        found.fail = reinterpret_cast<decltype(fail)>(dlsym(RTLD_DEFAULT, "dvrcore_test_fail_allocations"));
        found.failed = reinterpret_cast<decltype(failed)>(dlsym(RTLD_DEFAULT, "dvrcore_test_failed_allocations"));
        return found;
    }
    explicit operator bool() const { return fail && failed; }
};
