// The loading steps that need nothing of the core: opening a file, its declaration, its entry
// points, Load, and the checks of what Load declared. The plugin harness takes them too.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/owned.h"
#include "plugin_host/call_records.h"
#include "plugin_host/loader.h"

namespace {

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

const char* const EntryPointNames[EntryPointCount] = {"Load", "Unload", "Open", "Close",
                                                      "Read", "Write",  "Seek", "IOCTL"};
PluginEntryFn PLUGININFO::*const EntryPointFields[EntryPointCount] = {
    &PLUGININFO::Load, &PLUGININFO::Unload, &PLUGININFO::Open, &PLUGININFO::Close,
    &PLUGININFO::Read, &PLUGININFO::Write,  &PLUGININFO::Seek, &PLUGININFO::IOCTL};

PluginCandidate::PluginCandidate(std::string path, std::string fileName) : path_(std::move(path)) {
    info_.filename = std::move(fileName);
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
                  major, minor, DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MAJOR,
                  DVR_PLUGIN_ABI_VERSION_MINOR, DVR_PLUGIN_ABI_VERSION_MAJOR, DVR_PLUGIN_ABI_VERSION_MINOR,
                  path.c_str());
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
                            std::to_string(sizeof(DvrPluginDeclaration)) +
                            "): declare the plugin with DVR_PLUGIN_DECLARE";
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
