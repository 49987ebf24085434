// The core's record of one loaded plugin.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "plugin_host/plugin_abi.h"
#include "plugin_host/plugin_thread.h"

// Owns one dynamic-loader handle; closes it on destruction unless released.
class DlHandle {
public:
    DlHandle() = default;
    explicit DlHandle(void* handle) : handle_(handle) {}
    DlHandle(DlHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    DlHandle& operator=(DlHandle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    DlHandle(const DlHandle&) = delete;
    DlHandle& operator=(const DlHandle&) = delete;
    ~DlHandle() { Close(); }

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void Close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }
    // Leaves the object mapped for the rest of the process.
    void Release() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
};

struct PLUGININFO {
    // Declared first so it is destroyed last: the code stays mapped until both threads have ended.
    DlHandle handle;
    PluginEntryFn Load = nullptr;
    PluginEntryFn Unload = nullptr;
    PluginEntryFn Open = nullptr;
    PluginEntryFn Close = nullptr;
    PluginEntryFn Read = nullptr;
    PluginEntryFn Write = nullptr;
    PluginEntryFn Seek = nullptr;
    PluginEntryFn IOCTL = nullptr;
    PluginThread workerThread;
    PluginThread readerThread;
    _LoadParmsOut loadOut{};
    std::string filename;
    int32_t openCode = 0;
    int64_t loadTimeMs = 0;
    int64_t openTimeMs = 0;

    PLUGININFO() = default;
    PLUGININFO(PLUGININFO&&) = default;
    PLUGININFO& operator=(PLUGININFO&&) = default;
    PLUGININFO(const PLUGININFO&) = delete;
    PLUGININFO& operator=(const PLUGININFO&) = delete;
    // Unloading joins both threads first. Should a record ever be dropped with a thread still
    // running, the members' reverse order joins the reader, then the worker, then closes the handle.
    ~PLUGININFO() = default;

    uint64_t Id() const { return loadOut.pluginId; }
    unsigned Index() const { return DVR_PLUGIN_INDEX(loadOut.pluginId); }
};
