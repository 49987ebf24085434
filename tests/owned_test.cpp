// A descriptor moved between owners is closed exactly once, by the last; a second close would hit
// whatever descriptor the number was given to meanwhile.
#include "common/owned.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int NewDescriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastOwner) {
    const int first = NewDescriptor();
    {
        UniqueFd a(first);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), first);
        UniqueFd& self = b;
        b = std::move(self);  // a self-move keeps it open
        EXPECT_TRUE(IsOpen(first));

        const int second = NewDescriptor();
        UniqueFd c(second);
        c = std::move(b);  // closes the one c held
        EXPECT_FALSE(IsOpen(second));
        EXPECT_EQ(c.get(), first);

        const int kept = c.release();
        EXPECT_FALSE(c);
        c.reset(kept);
    }
    EXPECT_FALSE(IsOpen(first));
}

}  // namespace
