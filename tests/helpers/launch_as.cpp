// Starts a program as the child of a parent with another identity, the way a supervisor of some
// other user would. Runs as root.
//
//   launch_as [options] -- program [args...]
//     --parent-real UID   this process, the program's parent, takes UID as its real user ID
//                         (effective and saved stay 0, so it can still forward signals)
//     --as UID:GID        this process and the program run wholly as UID:GID, groups {GID}
//     --child-as UID:GID  only the program runs wholly as UID:GID
//     --hide-parent       in a private mount namespace, a /proc that shows a process only those
//                         of its own user (hidepid=2): with --child-as, the program cannot read
//                         its parent's status file
//     --passwd FILE, --group FILE
//                         in a private mount namespace, FILE stands for /etc/passwd or /etc/group
//     --fake NAME=ERRNO   the system call NAME (setuid, setgid, setgroups) does nothing and
//                         returns -ERRNO in the program; 0 pretends success
// Stop signals are passed on to the program; the exit status is the program's (128+n for
// signal n). Status 125: the launcher itself failed.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

pid_t child = -1;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "launch_as: %s: %s\n", what, std::strerror(errno));
    _exit(125);
}

void Forward(int signalNumber) {
    if (child > 0) kill(child, signalNumber);
}

void DropTo(uid_t uid, gid_t gid) {
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) Fail("drop");
}

void BindOver(const std::string& file, const char* target) {
    if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) Fail("bind mount");
}

int SyscallNumber(const std::string& name) {
    if (name == "setuid") return SYS_setuid;
    if (name == "setgid") return SYS_setgid;
    if (name == "setgroups") return SYS_setgroups;
    errno = EINVAL;
    Fail("unknown system call");
}

void InstallFake(int number, unsigned error) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) Fail("seccomp");
}

}  // namespace

int main(int argc, char** argv) {
    long parentReal = -1;
    long asUid = -1, asGid = -1;
    long childUid = -1, childGid = -1;
    bool hideParent = false;
    std::string passwdFile, groupFile;
    std::vector<std::pair<int, unsigned>> fakes;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--parent-real") {
            parentReal = std::strtol(value, nullptr, 10);
            ++i;
        } else if (arg == "--as") {
            if (std::sscanf(value, "%ld:%ld", &asUid, &asGid) != 2) Fail("--as wants UID:GID");
            ++i;
        } else if (arg == "--child-as") {
            if (std::sscanf(value, "%ld:%ld", &childUid, &childGid) != 2) Fail("--child-as wants UID:GID");
            ++i;
        } else if (arg == "--hide-parent") {
            hideParent = true;
        } else if (arg == "--passwd") {
            passwdFile = value;
            ++i;
        } else if (arg == "--group") {
            groupFile = value;
            ++i;
        } else if (arg == "--fake") {
            const std::string spec = value;
            const size_t equals = spec.find('=');
            if (equals == std::string::npos) Fail("--fake wants NAME=ERRNO");
            fakes.emplace_back(SyscallNumber(spec.substr(0, equals)),
                               static_cast<unsigned>(std::strtoul(spec.c_str() + equals + 1, nullptr, 10)));
            ++i;
        } else {
            errno = EINVAL;
            Fail(argv[i]);
        }
    }
    if (i >= argc) {
        errno = EINVAL;
        Fail("no program");
    }

    if (!passwdFile.empty() || !groupFile.empty() || hideParent) {
        if (unshare(CLONE_NEWNS) != 0) Fail("unshare mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("private mounts");
        if (!passwdFile.empty()) BindOver(passwdFile, "/etc/passwd");
        if (!groupFile.empty()) BindOver(groupFile, "/etc/group");
        if (hideParent && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
            Fail("mount proc");
    }
    if (asUid >= 0) DropTo(static_cast<uid_t>(asUid), static_cast<gid_t>(asGid));

    // The program must not look at its parent before the parent has become who it should be.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) Fail("pipe");
    child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        close(ready[1]);
        char byte = 0;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (childUid >= 0) DropTo(static_cast<uid_t>(childUid), static_cast<gid_t>(childGid));
        for (const auto& fake : fakes) InstallFake(fake.first, fake.second);
        execv(argv[i], argv + i);
        Fail("exec");
    }
    close(ready[0]);
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) signal(signalNumber, Forward);
    if (parentReal >= 0 && setresuid(static_cast<uid_t>(parentReal), 0, 0) != 0) Fail("setresuid");
    if (write(ready[1], "x", 1) != 1) Fail("write");
    close(ready[1]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) Fail("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
