/*
 * Loads a 32-bit ELF file once, in the constructor, and answers every later query from copies held
 * in memory. The constructor checks the file's kind and class, then copies the header fields,
 * sections with their symbols, and segments in turn, and finally orders the symbols. A failed
 * check throws Error with the path in front. No libelf handle outlives the constructor, so the
 * lookups below it only scan the vectors and depend on the symbol order it leaves behind.
 */
#include "elf_file.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "input_file.h"

namespace elf {

namespace {

// Releases libelf's descriptor before closing the file it was opened on. Being a local of the
// constructor, it does so on each throw as well as on success.
struct Handle {
    int fd = -1;
    Elf* elf = nullptr;
    ~Handle()
    {
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

File::File(const std::string& path) : path_(path)
{
    auto fail = [&](const std::string& what) -> Error { return Error(path + ": " + what); };
    // libelf requires this version handshake before elf_begin may be called.
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf is unusable");
    Handle h;
    std::string why;
    h.fd = program::openInputFile(path, std::numeric_limits<uint64_t>::max(), &why);
    if (h.fd < 0) throw fail(why);
    h.elf = elf_begin(h.fd, ELF_C_READ_MMAP, nullptr);
    if (h.elf == nullptr || elf_kind(h.elf) != ELF_K_ELF) throw fail("not an ELF file");
    // GElf widens values to 64 bits; with a 32-bit file guaranteed here, the narrowing casts below
    // lose nothing.
    if (gelf_getclass(h.elf) != ELFCLASS32) throw fail("not a 32-bit ELF file");

    GElf_Ehdr header;
    if (gelf_getehdr(h.elf, &header) == nullptr) throw fail("unreadable ELF header");
    type_ = header.e_type;
    machine_ = header.e_machine;
    entry_ = static_cast<uint32_t>(header.e_entry);

    size_t namesIndex = 0;
    if (elf_getshdrstrndx(h.elf, &namesIndex) != 0) throw fail("no section name table");

    size_t sectionCount = 0;
    elf_getshdrnum(h.elf, &sectionCount);
    // Sized up front so that a position in sections_ equals the ELF section index. elf_nextscn
    // starts at section 1, which leaves entry 0 as an empty placeholder.
    sections_.resize(sectionCount);
    for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn != nullptr; scn = elf_nextscn(h.elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) throw fail("unreadable section header");
        Section& s = sections_.at(elf_ndxscn(scn));
        const char* name = elf_strptr(h.elf, namesIndex, sh.sh_name);
        s.name = name != nullptr ? name : "";
        s.type = sh.sh_type;
        s.flags = static_cast<uint32_t>(sh.sh_flags);
        s.address = static_cast<uint32_t>(sh.sh_addr);
        s.size = static_cast<uint32_t>(sh.sh_size);
        // A NOBITS section keeps its size but gets no bytes, so s.size and s.bytes.size() can
        // differ.
        if (sh.sh_type != SHT_NOBITS && sh.sh_size > 0) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (data == nullptr || data->d_size != sh.sh_size) throw fail("unreadable section " + s.name);
            const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
            s.bytes.assign(bytes, bytes + data->d_size);
        }
        if (sh.sh_type == SHT_SYMTAB) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            // An entry size of zero yields no symbols instead of a division by zero. The loop
            // starts at 1 because ELF reserves symbol 0.
            const size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
            for (size_t i = 1; data != nullptr && i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
                // For a symbol table, sh_link is the index of the section holding its names.
                const char* symName = elf_strptr(h.elf, sh.sh_link, sym.st_name);
                if (symName == nullptr || *symName == '\0') continue;
                symbols_.push_back(Symbol{symName, static_cast<uint32_t>(sym.st_value),
                                          static_cast<uint32_t>(sym.st_size),
                                          static_cast<uint8_t>(GELF_ST_TYPE(sym.st_info)),
                                          static_cast<uint8_t>(GELF_ST_BIND(sym.st_info)), sym.st_shndx});
            }
        }
    }

    // Keep the file contents of each loadable segment, and nothing else of
    // the file, which is mapped rather than read: padding or anything else
    // after the segments costs no memory.
    size_t fileSize = 0;
    const char* raw = elf_rawfile(h.elf, &fileSize);
    if (raw == nullptr) fileSize = 0;
    size_t segmentCount = 0;
    elf_getphdrnum(h.elf, &segmentCount);
    for (size_t i = 0; i < segmentCount; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr) throw fail("unreadable program header");
        Segment seg{ph.p_type, static_cast<uint32_t>(ph.p_vaddr), static_cast<uint32_t>(ph.p_paddr),
                    static_cast<uint32_t>(ph.p_filesz), static_cast<uint32_t>(ph.p_memsz), {}};
        // The first test keeps the subtraction from wrapping. With a 1000-byte file, offset 900
        // and size 200, 200 > 100 throws.
        if (ph.p_offset > fileSize || ph.p_filesz > fileSize - ph.p_offset) throw fail("segment outside the file");
        seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        segments_.push_back(std::move(seg));
    }

    // Global names first so that lookups prefer them over local ones.
    std::stable_sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) {
        // False sorts before true, so weak symbols also precede local ones; the stable sort keeps
        // file order within each group.
        return (a.binding == STB_LOCAL) < (b.binding == STB_LOCAL);
    });
}

// The pointer refers into sections_ and is valid only while this File lives; null when no name
// matches.
const Section* File::section(const std::string& name) const
{
    for (const Section& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<Symbol> File::symbol(const std::string& name) const
{
    for (const Symbol& s : symbols_)
        if (s.name == name) return s;
    return std::nullopt;
}

Symbol File::require(const std::string& name) const
{
    auto s = symbol(name);
    if (!s) throw Error(path_ + ": no symbol " + name);
    return *s;
}

std::optional<uint32_t> File::initialValue(uint32_t address, uint32_t size) const
{
    if (size < 1 || size > 4) return std::nullopt;
    for (const Section& s : sections_) {
        // Non-allocated sections have no place in memory, so their address must not match. The
        // sums are 64-bit so that a range near 0xFFFFFFFF cannot wrap.
        if ((s.flags & SHF_ALLOC) == 0 || address < s.address ||
            uint64_t(address) + size > uint64_t(s.address) + s.bytes.size())
            continue;
        uint32_t value = 0;
        // Lowest address first: bytes 78 56 34 12 give 0x12345678.
        for (uint32_t i = 0; i < size; ++i) value |= uint32_t(s.bytes[address - s.address + i]) << (8 * i);
        return value;
    }
    return std::nullopt;
}

std::string File::functionAt(uint32_t address) const
{
    const uint32_t a = address & ~1u;
    for (const Symbol& s : symbols_) {
        if (s.type != STT_FUNC) continue;
        const uint32_t start = s.value & ~1u;
        // A symbol of size 0 still covers one halfword: value 0x1001 matches addresses 0x1000 and
        // 0x1001.
        if (a >= start && a < start + std::max<uint32_t>(s.size, 2)) return s.name;
    }
    return "";
}

std::string demangled(const std::string& name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out = plain;
    // __cxa_demangle allocates its result with malloc, so it is copied and then freed here.
    std::free(plain);
    return out;
}

}  // namespace elf
