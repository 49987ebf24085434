// Preloaded into the core by tests only (LD_PRELOAD): operator new fails when a test plugin has
// armed it (the plugin's side is in failing_allocator.h). Only operator new is replaced: the
// C allocator, which a sanitizer's start-up uses before anything is set up, stays untouched.
//
// Armed, the next operator new calls that match (on one thread or any, of one size or any) fail:
// the throwing forms with std::bad_alloc, the nothrow forms with null. `skip` matching calls pass
// first, then `count` fail; after that everything passes again.
#include "tests/preload/failing_allocator.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> armedThread{0};
std::atomic<size_t> armedSize{0};
std::atomic<int> toSkip{0};
std::atomic<int> toFail{0};
std::atomic<unsigned> failed{0};

bool ShouldFail(size_t size) {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const uint64_t thread = armedThread.load();
    if (thread != 0 && thread != static_cast<uint64_t>(pthread_self())) return false;
    const size_t wanted = armedSize.load();
    if (wanted != 0 && wanted != size) return false;
    if (toSkip.fetch_sub(1) > 0) return false;
    if (toFail.fetch_sub(1) <= 0) {
        armed.store(false);
        return false;
    }
    failed.fetch_add(1);
    return true;
}

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using NewFn = void* (*)(size_t);
using NewNothrowFn = void* (*)(size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(size_t, std::align_val_t, const std::nothrow_t&);

// A lookup made while the loader is busy (a sanitizer's start-up looks up its own functions) can
// come back empty; it is then tried again at the next call.
template <typename Fn>
Fn Resolved(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load();
    if (!fn) {
        fn = Next<Fn>(name);
        slot.store(fn);
    }
    return fn;
}

template <typename Fn, typename... Args>
void* Allocate(std::atomic<Fn>& next, const char* name, bool throwing, size_t size, Args... args) {
    if (ShouldFail(size)) {
        if (throwing) throw std::bad_alloc();
        return nullptr;
    }
    if (Fn fn = Resolved(next, name)) return fn(size, args...);
    if (throwing) throw std::bad_alloc();
    return nullptr;
}

// Each form forwards to the same form of the allocator behind this library.
std::atomic<NewFn> nextNew{nullptr}, nextNewArray{nullptr};
std::atomic<NewNothrowFn> nextNewNothrow{nullptr}, nextNewArrayNothrow{nullptr};
std::atomic<NewAlignedFn> nextNewAligned{nullptr}, nextNewArrayAligned{nullptr};
std::atomic<NewAlignedNothrowFn> nextNewAlignedNothrow{nullptr}, nextNewArrayAlignedNothrow{nullptr};

}  // namespace

void* operator new(size_t size) {
    return Allocate(nextNew, "_Znwm", true, size);
}
void* operator new[](size_t size) {
    return Allocate(nextNewArray, "_Znam", true, size);
}
void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
    return Allocate(nextNewNothrow, "_ZnwmRKSt9nothrow_t", false, size, std::cref(tag));
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return Allocate(nextNewArrayNothrow, "_ZnamRKSt9nothrow_t", false, size, std::cref(tag));
}
void* operator new(size_t size, std::align_val_t align) {
    return Allocate(nextNewAligned, "_ZnwmSt11align_val_t", true, size, align);
}
void* operator new[](size_t size, std::align_val_t align) {
    return Allocate(nextNewArrayAligned, "_ZnamSt11align_val_t", true, size, align);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return Allocate(nextNewAlignedNothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t", false, size, align, std::cref(tag));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return Allocate(nextNewArrayAlignedNothrow, "_ZnamSt11align_val_tRKSt9nothrow_t", false, size, align,
                    std::cref(tag));
}

extern "C" {

void dvrcore_test_fail_allocations(const DvrcoreFailSpec* spec) {
    armed.store(false);
    armedThread.store(spec->thread);
    armedSize.store(spec->size);
    toSkip.store(static_cast<int>(spec->skip));
    toFail.store(static_cast<int>(spec->count));
    armed.store(spec->count > 0);
}

unsigned dvrcore_test_failed_allocations(void) {
    return failed.load();
}

}  // extern "C"
