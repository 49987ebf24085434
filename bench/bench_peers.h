// What the benchmarks that run the real daemon share: its peer plugin and the files it stamps.
#pragma once

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harness/daemon.h"

inline const std::string& PeerPlugin() {
    static const std::string path = std::string(DVR_BENCH_PLUGIN_DIR) + "/bench_peer.so";
    return path;
}

inline int64_t ReadNumber(const std::string& path) {
    std::ifstream file(path);
    long long value = -1;
    file >> value;
    return value;
}

// The peer plugin under name, configured by conf.
inline void AddPeer(Daemon& daemon, const std::string& name, const std::string& conf) {
    boost::filesystem::create_directories(daemon.PluginDir());
    boost::filesystem::copy_file(PeerPlugin(), daemon.PluginDir() + "/" + name + ".so",
                                 boost::filesystem::copy_options::overwrite_existing);
    daemon.WriteFile(name + ".conf", conf);
}

inline bool WaitFile(const Daemon& daemon, const std::string& name, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!daemon.FileExists(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}
