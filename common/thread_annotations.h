// Which lock guards what, in a form clang's -Wthread-safety checks; empty for other compilers.
// libc++ built with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS marks std::mutex, std::shared_mutex,
// std::lock_guard and std::scoped_lock, so sites that lock with those need nothing more. It leaves
// std::unique_lock and std::shared_lock unmarked: where one guards annotated state, the wrappers
// below stand in for it.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DVR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DVR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DVR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DVR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DVR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DVR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DVR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DVR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DVR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DVR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DVR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) DVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DVR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DVR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DVR_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::unique_lock<std::mutex> that the analysis follows; condition variables wait on native(),
// and every wait ends with the lock held again.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(std::mutex& mutex) ACQUIRE(mutex) : lock_(mutex) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex as a capability (libc++ marks only its internal base).
class CAPABILITY("shared_mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() DVR_THREAD_ANNOTATION(try_acquire_capability(true)) { return mutex_.try_lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    bool try_lock_shared() DVR_THREAD_ANNOTATION(try_acquire_shared_capability(true)) {
        return mutex_.try_lock_shared();
    }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// std::shared_lock for a SharedMutex, which the analysis follows; std::lock_guard takes it whole.
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~SharedLock() RELEASE() { mutex_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& mutex_;
};
