// Who the core runs as, and with which capabilities.
#include "core/identity.h"

#include <errno.h>
#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO while plugins load and open; without the last after.
constexpr uint32_t LoadingCapabilities = 0x23000;

constexpr int MaxGroups = 256;

// The kernel's capset records, version 3 (two 32-bit halves of each set).
struct CapabilityHeader {
    uint32_t version;
    int pid;
};
struct CapabilityData {
    uint32_t effective;
    uint32_t permitted;
    uint32_t inheritable;
};
constexpr uint32_t CapabilityVersion3 = 0x20080522;

std::vector<gid_t> SortedUnique(std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// The kernel may have accepted a call without doing all of it (a filter, a partial setxid); the
// core must not go on as the new user with anything of the old one.
bool RunsOnlyAs(uid_t user, gid_t group, const std::vector<gid_t>& groups) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    if (ruid != user || euid != user || suid != user || rgid != group || egid != group || sgid != group) {
        CoreLog(LogCritical, "identity check failed: uid %u/%u/%u gid %u/%u/%u", ruid, euid, suid, rgid, egid, sgid);
        return false;
    }
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> held(count > 0 ? static_cast<size_t>(count) : 0);
    if (count < 0 || getgroups(count, held.data()) != count || SortedUnique(held) != SortedUnique(groups)) {
        CoreLog(LogCritical, "identity check failed: supplementary groups not changed");
        return false;
    }
    return true;
}

// The user is changed first: the secure bit set before keeps the capabilities setgid and
// setgroups need. Every failure from here on ends start-up, so the core never runs as the new
// user with the old user's groups.
bool TakeOnUser(uid_t uid) {
    errno = 0;
    const passwd* entry = getpwuid(uid);
    if (!entry) {
        // A missing entry is no error to the C library; name it rather than print "Success".
        CoreLog(LogCritical, "getpwuid failed: %s", std::strerror(errno != 0 ? errno : ENOENT));
        return false;
    }
    const std::string name = entry->pw_name;
    const uid_t user = entry->pw_uid;
    const gid_t group = entry->pw_gid;

    if (setuid(user) != 0 || setgid(group) != 0) {
        CoreLog(LogCritical, "setuid/gid failed: %s", std::strerror(errno));
        return false;
    }
    std::vector<gid_t> groups(MaxGroups);
    int count = MaxGroups;
    if (getgrouplist(name.c_str(), group, groups.data(), &count) < 0 || count < 0 || count > MaxGroups) {
        CoreLog(LogCritical, "getgrouplist failed");
        return false;
    }
    groups.resize(static_cast<size_t>(count));
    if (setgroups(groups.size(), groups.data()) != 0) {
        CoreLog(LogCritical, "setgroups failed: %s", std::strerror(errno));
        return false;
    }
    return RunsOnlyAs(user, group, groups);
}

}  // namespace

uid_t RealUidFromStatusFile(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        unsigned value = 0;
        char first = 0;
        // The number must follow the blanks directly: sscanf alone would take "-1" as well.
        if (std::sscanf(line.c_str(), "Uid: %c", &first) == 1 && first >= '0' && first <= '9' &&
            std::sscanf(line.c_str(), "Uid: %u", &value) == 1)
            return static_cast<uid_t>(value);
    }
    return 0;
}

bool dvrcore::Initialize(int pipe) {
    SetPluginName(CoreId, "core");
    umask(077);
    // Without privilege this fails, and then nothing below needs it.
    (void)prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

    const uid_t supervisorUid = RealUidFromStatusFile("/proc/" + std::to_string(getppid()) + "/status");
    if (supervisorUid != getuid() && !TakeOnUser(supervisorUid)) return false;
    if (supervisorUid != 0) SetCapabilities(LoadingCapabilities);

    if (pipe == -1) return true;
    return supervisorChannel.OpenIpcChannel(pipe);
}

void dvrcore::SetCapabilities(uint32_t mask) {
    CapabilityHeader header{CapabilityVersion3, 0};
    CapabilityData data[2] = {{mask, mask, 0}, {0, 0, 0}};
    if (syscall(SYS_capset, &header, data) != 0) CoreLog(LogWarning, "capset failed: %s", std::strerror(errno));
}
