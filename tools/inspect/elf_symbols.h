// The symbol names of a 64-bit ELF file, read from its dynamic and static symbol tables without
// running any of its code. Every offset and count in the file is checked against the file's size,
// so a truncated or hostile file yields fewer names, never a read outside it.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct ElfSymbol {
    std::string name;
    bool exported;  // in the dynamic table, global or weak, default or protected visibility, defined
    bool defined;
    bool local;  // local binding, or hidden or internal visibility
};

namespace elf_symbols_detail {

class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        struct stat status {};
        if (fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
            if (mapped != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(mapped);
                size_ = static_cast<size_t>(status.st_size);
            }
        }
    }
    ~MappedFile() {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The bytes [offset, offset + length) when they lie inside the file, else null.
    const uint8_t* At(uint64_t offset, uint64_t length) const {
        if (!data_ || offset > size_ || length > size_ - offset) return nullptr;
        return data_ + offset;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

inline void ReadTable(const MappedFile& file, const Elf64_Shdr& table, const Elf64_Shdr& strings, bool dynamic,
                      std::vector<ElfSymbol>& symbols) {
    if (table.sh_entsize != sizeof(Elf64_Sym)) return;
    const uint8_t* names = file.At(strings.sh_offset, strings.sh_size);
    if (!names) return;
    const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 1; i < count; ++i) {
        const uint8_t* raw = file.At(table.sh_offset + i * sizeof(Elf64_Sym), sizeof(Elf64_Sym));
        if (!raw) return;
        Elf64_Sym symbol;
        std::memcpy(&symbol, raw, sizeof symbol);
        if (symbol.st_name == 0 || symbol.st_name >= strings.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(names + symbol.st_name);
        const size_t room = strings.sh_size - symbol.st_name;
        const size_t length = strnlen(name, room);
        if (length == room) continue;  // no terminator inside the table
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
        ElfSymbol entry;
        entry.name.assign(name, length);
        entry.defined = symbol.st_shndx != SHN_UNDEF;
        entry.local = binding == STB_LOCAL || visibility == STV_HIDDEN || visibility == STV_INTERNAL;
        entry.exported = dynamic && entry.defined && !entry.local;
        symbols.push_back(std::move(entry));
    }
}

}  // namespace elf_symbols_detail

// Every named symbol of both tables; empty when the file is not a readable 64-bit ELF file.
inline std::vector<ElfSymbol> ReadElfSymbols(const std::string& path) {
    using namespace elf_symbols_detail;
    std::vector<ElfSymbol> symbols;
    MappedFile file(path);
    const uint8_t* rawHeader = file.At(0, sizeof(Elf64_Ehdr));
    if (!rawHeader) return symbols;
    Elf64_Ehdr header;
    std::memcpy(&header, rawHeader, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr))
        return symbols;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        const uint8_t* raw = file.At(header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
        if (!raw) return symbols;
        std::memcpy(&sections[i], raw, sizeof(Elf64_Shdr));
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_SYMTAB && section.sh_type != SHT_DYNSYM) continue;
        if (section.sh_link >= sections.size()) continue;
        ReadTable(file, section, sections[section.sh_link], section.sh_type == SHT_DYNSYM, symbols);
    }
    return symbols;
}
