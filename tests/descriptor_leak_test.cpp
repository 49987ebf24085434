// Calls that fail part-way keep none of the descriptors they opened: the tools connect in loops
// (dvrcore-top, the exporter) and the core notifies the service manager at every state.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/owned.h"
#include "core/service_notify.h"
#include "live_view/capture_ring.h"
#include "live_view/control_client.h"

namespace fs = boost::filesystem;

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
        closedir(directory);
    }
    return count;
}

class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / fs::unique_path("dvrcore-fds-%%%%%%%%")) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

TEST(DescriptorLeaks, AFailedConnectKeepsNoDescriptorAndTellsWhy) {
    TempDir temp;
    // Long enough that the socket is reached through its directory's descriptor.
    const std::string deep = temp.str() + "/" + std::string(120, 'd');
    fs::create_directories(deep);
    const struct {
        const char* name;
        std::string dir;
        int error;
    } cases[] = {
        {"no socket in the directory", temp.str(), ENOENT},
        {"no socket in a directory reached by its descriptor", deep, ENOENT},
        {"no directory to open", deep + "/missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = OpenDescriptors();
        {
            ControlConnection connection;
            std::string why;
            EXPECT_FALSE(connection.Connect(c.dir, "", &why));
            EXPECT_EQ(errno, c.error) << why;
            EXPECT_NE(why.find(std::strerror(c.error)), std::string::npos) << why;
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST(DescriptorLeaks, ANotificationNobodyReceivesKeepsNoDescriptor) {
    TempDir temp;
    const size_t before = OpenDescriptors();
    ServiceNotifier notifier(temp.str() + "/nobody.sock");
    std::string why;
    EXPECT_FALSE(notifier.Notify("READY=1", &why));
    EXPECT_NE(why.find("nobody.sock"), std::string::npos) << why;
    EXPECT_EQ(OpenDescriptors(), before);
}

// A descriptor that comes with anything but the capture marker is refused and closed.
TEST(DescriptorLeaks, ADescriptorSentWithoutTheCaptureMarkerIsClosed) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd sender(pair[0]), receiver(pair[1]);
    const size_t before = OpenDescriptors();

    char byte = 'e';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int sent = sender.get();
    std::memcpy(CMSG_DATA(header), &sent, sizeof sent);
    ASSERT_EQ(sendmsg(sender.get(), &message, MSG_NOSIGNAL), 1);

    char first = 0;
    EXPECT_EQ(ReceiveCaptureDescriptor(receiver.get(), &first), -1);
    EXPECT_EQ(first, 'e');
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
