// The line table of an image read from any file: refused with an error
// naming it, or read into ranges that lie in order, none empty, none over
// another, each of a file the table names. The corpus: the coverage tests'
// fixture with DWARF 5 and DWARF 3 line tables (its debug sections alone).

#include <sstream>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "line_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const FuzzFile file(data, length);
    try {
        const elf::File image(file.path());
        const coverage::LineTable table(image);
        uint32_t end = 0;
        for (const coverage::LineRange& r : table.ranges()) {
            FUZZ_CHECK(r.begin < r.end);
            FUZZ_CHECK(r.begin >= end);
            FUZZ_CHECK(r.file < table.files().size());
            FUZZ_CHECK(r.line > 0);
            FUZZ_CHECK(table.at(r.begin) == &r);
            end = r.end;
        }
    } catch (const elf::Error&) {
    } catch (const coverage::Error& e) {
        FUZZ_CHECK(std::string(e.what()).rfind(file.path() + ": .debug_line: ", 0) == 0);
    }
    return 0;
}
