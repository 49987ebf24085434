// Finding, ordering and loading the plugin files.
#include "plugin_host/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owned.h"
#include "core/dvrcore.h"
#include "core/fault_report.h"
#include "core/thread_role.h"
#include "logging/log.h"
#include "plugin_host/call_records.h"
#include "plugin_host/plugin_search.h"

namespace fs = boost::filesystem;

namespace {

// The text from the last dot of the file name on, or nothing without a dot.
std::string Extension(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? std::string() : filename.substr(dot);
}

// The file name without its last extension.
std::string Stem(const std::string& filename) {
    const size_t dot = filename.rfind('.');
    return dot == std::string::npos ? filename : filename.substr(0, dot);
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// Reads exactly length bytes at offset; false on a short file or an error.
bool ReadAt(int fd, uint64_t offset, void* into, size_t length) {
    char* at = static_cast<char*>(into);
    while (length > 0) {
        const ssize_t got = pread(fd, at, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Whether the file is an x86-64 shared object, with its program headers inside it, one of whose
// loadable segments runs past the end of the file. The dynamic loader maps such a segment and
// the process dies of SIGBUS on its first touch, as with a copy cut short. Anything it would
// refuse by itself (not ELF, another class, byte order, machine or type, headers cut off) is
// left to it, so that its own text is recorded. A file that shrinks after this look is not
// caught.
bool SegmentsPastEnd(const std::string& path) {
    // Non-blocking, so that a FIFO put in place of the file cannot hold the open.
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return false;
    const int fd = file.get();
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return false;
    const uint64_t size = static_cast<uint64_t>(status.st_size);

    Elf64_Ehdr header;
    if (!ReadAt(fd, 0, &header, sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_X86_64 || header.e_type != ET_DYN ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || tableSize > size - header.e_phoff) return false;

    // In pieces on the stack: the table may be large, and the look must not fail for memory.
    Elf64_Phdr piece[64];
    for (unsigned first = 0; first < header.e_phnum;) {
        const unsigned count = std::min<unsigned>(header.e_phnum - first, sizeof piece / sizeof piece[0]);
        if (!ReadAt(fd, header.e_phoff + uint64_t{first} * sizeof(Elf64_Phdr), piece, count * sizeof(Elf64_Phdr)))
            return false;
        for (unsigned k = 0; k < count; ++k)
            if (piece[k].p_type == PT_LOAD &&
                (piece[k].p_filesz > size || piece[k].p_offset > size - piece[k].p_filesz))
                return true;
        first += count;
    }
    return false;
}

}  // namespace

void dvrcore::FindPluginFiles(const std::string& directory, const std::string& extension,
                              std::vector<std::string>& list) {
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(directory, error)) || error) return;
    fs::directory_iterator entry(directory, error), end;
    while (!error && entry != end) {
        boost::system::error_code entryError;
        const fs::path& path = entry->path();
        if (fs::is_regular_file(fs::status(path, entryError)) && !entryError &&
            Extension(path.filename().string()) == extension)
            list.push_back(path.string());
        entry.increment(error);
    }
}

bool dvrcore::PluginPathBefore(const std::string& a, const std::string& b) {
    const bool aFirst = a.find("kCorvp") != std::string::npos;
    const bool bFirst = b.find("kCorvp") != std::string::npos;
    if (aFirst != bFirst) return aFirst;
    // Component by component, each compared as bytes; a leading part comes first.
    const std::vector<std::string> left = Components(a), right = Components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

std::vector<std::string> PluginDirectories(const std::string& exeDirectory) {
    return {exeDirectory + "/plugins", exeDirectory + "/protected-plugins"};
}

std::vector<std::string> PluginCandidates(const std::vector<std::string>& directories) {
    std::vector<std::string> candidates;
    for (const std::string& directory : directories) dvrcore::FindPluginFiles(directory, ".so", candidates);
    std::sort(candidates.begin(), candidates.end(), dvrcore::PluginPathBefore);
    return candidates;
}

const char* const EntryPointNames[EntryPointCount] = {"Load", "Unload", "Open", "Close",
                                                      "Read", "Write",  "Seek", "IOCTL"};
PluginEntryFn PLUGININFO::*const EntryPointFields[EntryPointCount] = {
    &PLUGININFO::Load, &PLUGININFO::Unload, &PLUGININFO::Open, &PLUGININFO::Close,
    &PLUGININFO::Read, &PLUGININFO::Write,  &PLUGININFO::Seek, &PLUGININFO::IOCTL};

std::string PluginFileName(const std::string& path) {
    return fs::path(path).filename().string();
}

PluginCandidate::PluginCandidate(std::string path) : path_(std::move(path)) {
    info_.filename = PluginFileName(path_);
}

bool PluginCandidate::Open() {
    if (SegmentsPastEnd(path_)) {
        openError_ = path_ + ": file too short for its segments";
        return false;
    }
    void* opened = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!opened) {
        const char* reason = dlerror();
        openError_ = reason ? reason : "";
        return false;
    }
    info_.handle = DlHandle(opened);
    return true;
}

bool BoundaryServed(uint32_t major, uint32_t minor) {
    return major == DVR_PLUGIN_ABI_VERSION_MAJOR && minor <= DVR_PLUGIN_ABI_VERSION_MINOR;
}

std::string BoundaryMismatchText(uint32_t major, uint32_t minor, const std::string& path) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "built for plugin boundary %u.%u, this core serves %d.0 to %d.%d: rebuild it against this core's "
                  "<dvrcore/plugin_abi.h> (dvrcore-dev of release %d.%02d); dvrcore-inspect %s shows its declaration",
                  major, minor, DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR,
                  DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR, path.c_str());
    return text;
}

bool PluginCandidate::CheckDeclaration() {
    void* symbol = dlsym(info_.handle.get(), DVR_PLUGIN_DECLARATION_SYMBOL);
    if (!symbol) return true;
    // dlsym also searches the plugin's libraries: only the plugin's own file declares it.
    link_map* self = nullptr;
    Dl_info where{};
    void* owner = nullptr;
    void* symbolEntry = nullptr;
    if (dlinfo(info_.handle.get(), RTLD_DI_LINKMAP, &self) != 0 || !self ||
        !dladdr1(symbol, &where, &owner, RTLD_DL_LINKMAP) || owner != self ||
        !dladdr1(symbol, &where, &symbolEntry, RTLD_DL_SYMENT))
        return true;
    const auto* entry = static_cast<const ElfW(Sym)*>(symbolEntry);
    if (!entry || ELF64_ST_TYPE(entry->st_info) != STT_OBJECT || entry->st_size < sizeof(DvrPluginDeclaration)) {
        declarationError_ = std::string(DVR_PLUGIN_DECLARATION_SYMBOL) + " is no declaration (an object of " +
                            std::to_string(entry ? entry->st_size : 0) + " bytes, not " +
                            std::to_string(sizeof(DvrPluginDeclaration)) + "): declare the plugin with DVR_PLUGIN_DECLARE";
        return false;
    }
    const auto* declared = static_cast<const DvrPluginDeclaration*>(symbol);
    if (declared->recordSize < DvrPluginDeclarationSize || declared->version < DvrPluginDeclarationVersion) {
        declarationError_ = std::string(DVR_PLUGIN_DECLARATION_SYMBOL) + " has record size " +
                            std::to_string(declared->recordSize) + " and version " + std::to_string(declared->version) +
                            ": declare the plugin with DVR_PLUGIN_DECLARE";
        return false;
    }
    declaration_ = declared;
    if (!BoundaryServed(declared->abiMajor, declared->abiMinor)) {
        declarationError_ = BoundaryMismatchText(declared->abiMajor, declared->abiMinor, path_);
        return false;
    }
    return true;
}

bool PluginCandidate::ResolveEntryPoints() {
    for (int k = 0; k < EntryPointCount; ++k)
        info_.*EntryPointFields[k] = reinterpret_cast<PluginEntryFn>(dlsym(info_.handle.get(), EntryPointNames[k]));
    return info_.Load != nullptr;
}

bool PluginCandidate::CallLoad(_LoadParmsIn in) {
    loadOut_ = ::LoadOut();
    loadStatus_ = info_.Load(&in, &loadOut_);
    return loadStatus_ == 0 && loadOut_.error == 0;
}

PLUGININFO PluginCandidate::Take() {
    info_.loadOut = loadOut_;
    return std::move(info_);
}

Refusal CheckPluginId(uint64_t id, bool alreadyLoaded) {
    if (alreadyLoaded) return Refusal::DuplicateId;
    if (DVR_PLUGIN_INDEX(id) > 255) return Refusal::IndexTooLarge;
    return Refusal::None;
}

bool RecordsDefaultLevel(unsigned index, int32_t declared) {
    return index < LogLevelArraySize && declared >= -1 && declared <= 100 && declared != 0;
}

std::string PluginDisplayName(const std::string& filename) {
    std::string stem = Stem(filename);
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stem;
}

LoadMessage InspectHintMessage(const std::string& path) {
    return {LogInfo, "Core: dvrcore-inspect " + path + " tells why " + PluginFileName(path) + " was not loaded"};
}

LoadMessage OpenedMessage(const std::string& fileName) {
    return {LogDebug, "Core: Loaded plugin: " + fileName};
}

LoadMessage NoUnloadMessage(const std::string& fileName) {
    return {LogDebug, "plugin " + fileName + " exports no Unload: its code stays mapped"};
}

LoadMessage RefusalMessage(Refusal refusal, const std::string& name, const std::string& openError, int32_t loadStatus,
                           const _LoadParmsOut& loadOut) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(loadOut.pluginId));
    switch (refusal) {
        case Refusal::NotOpenable:
            return {LogCritical, "Core: Failed to load plugin '" + name + "': " + openError};
        case Refusal::MissingLoad:
            return {LogCritical, "Core: Failed to load plugin: " + name + " (missing symbol)"};
        case Refusal::LoadFailed:
            return {LogCritical, FailedCallText(name, "load", loadStatus, loadOut.error)};
        case Refusal::DuplicateId:
            return {LogWarning, "plugin " + name + " ID " + id + " already loaded"};
        case Refusal::WrongBoundary:
            return {LogCritical, "Core: Failed to load plugin '" + name + "': " + openError};
        case Refusal::IndexTooLarge:
            return {LogCritical, "plugin " + name + " ID " + id +
                                     " exceeds the log level array size, set LogLevelArraySize to 0xfff"};
        case Refusal::None:
            break;
    }
    return {LogDebug, ""};
}

namespace {

void Log(const LoadMessage& message) {
    CoreLog(message.level, "%s", message.text.c_str());
}

// The refusal's own line, then where to find out more.
void LogRefusal(Refusal refusal, const PluginCandidate& candidate) {
    Log(RefusalMessage(refusal, candidate));
    if (refusal != Refusal::WrongBoundary) Log(InspectHintMessage(candidate.Path()));
}

}  // namespace

bool dvrcore::LoadPlugins() {
    const std::string exeDirectory = fs::path(exePath).parent_path().string();
    const PluginSearch search =
        FindPluginSearch(exeDirectory, LocalPluginDirectoryFor(exeDirectory), std::getenv(PluginPathVariable));
    std::vector<LoadMessage> refusals = search.refusals;
    const std::vector<std::string> candidates = SearchCandidates(search, &refusals);
    for (const LoadMessage& refusal : refusals) Log(refusal);
    for (const std::string& path : candidates) {
        PluginCandidate candidate(path);
        if (!candidate.Open()) {
            LogRefusal(Refusal::NotOpenable, candidate);
            failedPlugins[candidate.FileName()] = candidate.OpenError();
            continue;
        }
        Log(OpenedMessage(candidate.FileName()));
        if (!candidate.CheckDeclaration()) {
            LogRefusal(Refusal::WrongBoundary, candidate);
            continue;
        }
        NotePluginFile(candidate.Info().handle.get(), candidate.FileName(), path);
        if (!candidate.ResolveEntryPoints()) {
            LogRefusal(Refusal::MissingLoad, candidate);
            continue;
        }

        const int64_t before = Now();
        bool loaded;
        {
            NoteLoadingPlugin(candidate.FileName());
            PluginCallScope call(PluginCall::Load, LoadingPluginIndex);
            loaded = candidate.CallLoad(LoadIn(this, EventCallback));
        }
        candidate.Info().loadTimeMs = (Now() - before) / 1000000;
        if (!loaded) {
            LogRefusal(Refusal::LoadFailed, candidate);
            continue;
        }

        const _LoadParmsOut& out = candidate.LoadOut();
        const uint64_t id = out.pluginId;
        bool duplicate;
        {
            std::lock_guard<std::mutex> lock(pluginNamesMutex);
            duplicate = pluginNames.count(id) != 0;
        }
        const Refusal refusal = CheckPluginId(id, duplicate);
        if (refusal != Refusal::None) {
            LogRefusal(refusal, candidate);
            PLUGININFO refused = candidate.Take();
            DiscardRefusedPlugin(refused);
            continue;
        }
        const unsigned index = DVR_PLUGIN_INDEX(id);
        const int32_t declared = out.logLevelDefault;
        if (RecordsDefaultLevel(index, declared)) {
            logLevelDefault[index].store(static_cast<int8_t>(declared));
            if (logLevel[index].load() == -1) logLevel[index].store(static_cast<int8_t>(declared));
        }
        SetPluginName(id, PluginDisplayName(candidate.FileName()));
        NotePluginIndex(candidate.Info().handle.get(), index, candidate.FileName());

        PLUGININFO plugin = candidate.Take();
        if (plugin.loadOut.wantsWorkerThread) ProvideWorkerThread(plugin);

        std::lock_guard<SharedMutex> lock(pluginsMutex);
        AddInLoadOrder(plugins, id, std::move(plugin));
    }
    return !MainThreadPlugins().empty();
}
