// Read-only view of a 32-bit ELF file (image or relocatable object): its
// sections, loadable segments and symbols, through elfutils' libelf.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf {

struct Section {
    std::string name;
    uint32_t type;
    uint32_t flags;
    uint32_t address;
    uint32_t size;
    std::vector<uint8_t> bytes;  // empty for NOBITS sections
};

struct Segment {
    uint32_t type;
    uint32_t virtualAddress;
    uint32_t physicalAddress;
    uint32_t fileSize;
    uint32_t memorySize;
    std::vector<uint8_t> bytes;  // the file image of the segment
};

struct Symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    uint8_t type;     // STT_*
    uint8_t binding;  // STB_*
    uint16_t section;  // section index, SHN_UNDEF or SHN_COMMON
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class File {
public:
    // Reads the whole file; throws Error naming the file on any failure.
    explicit File(const std::string& path);

    const std::string& path() const { return path_; }
    uint16_t type() const { return type_; }       // ET_EXEC, ET_REL, ...
    uint16_t machine() const { return machine_; }  // EM_ARM, ...
    uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }

    const Section* section(const std::string& name) const;
    // The first symbol of that name (global ones before local ones).
    std::optional<Symbol> symbol(const std::string& name) const;
    // Like symbol(), but throws Error when the name is missing.
    Symbol require(const std::string& name) const;
    // The little-endian value of the `size` bytes (1 to 4) at `address` as
    // the file holds them: a variable's initial value, a vector table word.
    // Nothing when no allocated section of the file holds all of them.
    std::optional<uint32_t> initialValue(uint32_t address, uint32_t size = 4) const;
    // Name of the function symbol whose range holds `address` (Thumb bit ignored), or "".
    std::string functionAt(uint32_t address) const;

private:
    std::string path_;
    uint16_t type_ = 0;
    uint16_t machine_ = 0;
    uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
};

// A symbol's name as the source spells it (C++ names demangled), or the
// name itself where it is no mangled name.
std::string demangled(const std::string& name);

}  // namespace elf
