// Owners for what the C allocator and the kernel hand out: each buffer and each descriptor has one
// owner, whose destructor gives it back, so a refusal or an exception on the way loses nothing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

struct FreeDeleter {
    void operator()(void* data) const { std::free(data); }
};

// A buffer from malloc, calloc, realloc or a C function that allocates with them (realpath,
// strdup); release() hands it on to an owner that frees it itself (a plugin, the queue).
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A descriptor, closed once by whoever holds it last; -1 is none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held, if any; a close that fails still gives the number up.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
