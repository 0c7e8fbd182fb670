// The line table of an image: which source line each code address belongs
// to, read from the standard line-number programs of its .debug_line section
// (DWARF versions 2 to 5). Sequences that lie outside the image's allocated
// sections (code that the linker dropped) are left out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"

namespace coverage {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LineRange {
    uint32_t begin;  // [begin, end) of code
    uint32_t end;
    uint32_t file;   // index into LineTable::files()
    uint32_t line;
};

class LineTable {
public:
    // Throws Error naming the image when its line table cannot be read; an
    // image without one has no ranges.
    explicit LineTable(const elf::File& image);

    // Absolute paths where the compiler gave them, as normalised paths.
    const std::vector<std::string>& files() const { return files_; }
    // By address, not overlapping (where two sequences overlap, the first read wins).
    const std::vector<LineRange>& ranges() const { return ranges_; }
    // The range that holds `address`, or null.
    const LineRange* at(uint32_t address) const;

private:
    std::vector<std::string> files_;
    std::vector<LineRange> ranges_;
};

}  // namespace coverage
