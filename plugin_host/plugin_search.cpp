// Which directories the core takes plugins from, and which of their files it may run.
#include "plugin_host/plugin_search.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owned.h"
#include "logging/log.h"

#ifndef DVR_LOCAL_PLUGIN_DIR
#define DVR_LOCAL_PLUGIN_DIR ""
#endif
#ifndef DVR_INSTALLED_CORE_DIR
#define DVR_INSTALLED_CORE_DIR ""
#endif

namespace {

std::string RealPath(const std::string& path, std::string* why) {
    MallocPtr<char> real(realpath(path.c_str(), nullptr));
    if (!real) {
        *why = std::strerror(errno);
        return std::string();
    }
    return real.get();
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string UserName(uid_t uid) {
    char buffer[1024];
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// Where the core takes plugins from, in its lines: the variable for its entries.
std::string DirectoryLine(const std::string& directory, const std::string& reason) {
    return "Core: plugin directory '" + directory + "' left out: " + reason;
}

}  // namespace

std::string LocalPluginDirectoryFor(const std::string& exeDirectory) {
    const std::string local = DVR_LOCAL_PLUGIN_DIR;
    if (local.empty()) return local;
    std::string ignored;
    const std::string here = RealPath(exeDirectory, &ignored);
    const std::string installed = RealPath(DVR_INSTALLED_CORE_DIR, &ignored);
    return !here.empty() && here == installed ? local : std::string();
}

std::string WritableByOthers(const std::string& path) {
    std::string why;
    const std::string real = RealPath(path, &why);
    if (real.empty()) return path + ": " + why;
    const uid_t self = geteuid();
    for (std::string at = real;; at = Parent(at)) {
        struct stat status {};
        if (lstat(at.c_str(), &status) != 0) return at + ": " + std::strerror(errno);
        if (status.st_uid != 0 && status.st_uid != self)
            return at + " belongs to " + UserName(status.st_uid) +
                   ": only root and the core's own user may write plugins and the directories above them";
        // Others may add to a sticky directory above, but not take away or replace what is ours.
        const bool stickyAbove = at != real && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX);
        const mode_t others = status.st_mode & (S_IWGRP | S_IWOTH);
        if (others && !stickyAbove) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
            return at + " is " + (others & S_IWOTH ? "world" : "group") + "-writable (mode " + mode +
                   "): only root and the core's own user may write plugins and the directories above them "
                   "(chmod go-w " + at + ")";
        }
        if (at == "/") return std::string();
    }
}

PluginSearch FindPluginSearch(const std::string& exeDirectory, const std::string& localDirectory,
                              const char* pluginPath) {
    PluginSearch search;
    search.builtin = PluginDirectories(exeDirectory);
    std::vector<std::string> seen;  // real paths of the directories searched so far
    for (const std::string& directory : search.builtin) {
        std::string ignored;
        const std::string real = RealPath(directory, &ignored);
        seen.push_back(real.empty() ? directory : real);
    }

    // optional: its absence is no news.
    const auto admit = [&](const std::string& directory, bool optional) {
        struct stat status {};
        if (stat(directory.c_str(), &status) != 0) {
            if (!(optional && errno == ENOENT))
                search.refusals.push_back({LogWarning, DirectoryLine(directory, std::strerror(errno))});
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            search.refusals.push_back({LogWarning, DirectoryLine(directory, "not a directory")});
            return;
        }
        if (access(directory.c_str(), R_OK | X_OK) != 0) {
            search.refusals.push_back({LogWarning, DirectoryLine(directory, std::strerror(errno))});
            return;
        }
        std::string why;
        const std::string real = RealPath(directory, &why);
        if (real.empty()) {
            search.refusals.push_back({LogWarning, DirectoryLine(directory, why)});
            return;
        }
        for (const std::string& earlier : seen) {
            if (earlier == real) {
                search.refusals.push_back({LogWarning, DirectoryLine(directory, "already searched as " + earlier)});
                return;
            }
        }
        const std::string unsafe = WritableByOthers(real);
        if (!unsafe.empty()) {
            search.refusals.push_back({LogCritical, DirectoryLine(directory, unsafe)});
            return;
        }
        seen.push_back(real);
        search.extra.push_back(directory);
    };

    if (!localDirectory.empty()) admit(localDirectory, true);
    if (!pluginPath) return search;
    const std::string entries = pluginPath;
    for (size_t start = 0;;) {
        const size_t colon = entries.find(':', start);
        const std::string entry = entries.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry means the working directory to a shell's PATH; no plugin comes from there.
        if (entry.empty() || entry[0] != '/')
            search.refusals.push_back({LogWarning, std::string("Core: ") + PluginPathVariable + " entry '" + entry +
                                                       "' left out: not an absolute path (entries are absolute "
                                                       "directories separated by ':')"});
        else
            admit(entry, false);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return search;
}

std::vector<std::string> SearchCandidates(const PluginSearch& search, std::vector<LoadMessage>* refusals) {
    std::vector<std::string> candidates = PluginCandidates(search.builtin);
    for (const std::string& directory : search.extra) {
        for (const std::string& path : PluginCandidates({directory})) {
            const std::string unsafe = WritableByOthers(path);
            if (unsafe.empty()) {
                candidates.push_back(path);
            } else {
                refusals->push_back({LogCritical, "Core: Failed to load plugin '" + PluginFileName(path) + "': " + unsafe});
            }
        }
    }
    return candidates;
}

std::vector<std::string> SearchedDirectories(const PluginSearch& search) {
    std::vector<std::string> all = search.builtin;
    all.insert(all.end(), search.extra.begin(), search.extra.end());
    return all;
}
