/*
 * Turns code addresses into file-and-line text for one image. Copies of the returned function
 * share one Lines object: its first call builds the table and the display paths, and later calls
 * only search them.
 */
#include "source_lines.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "line_table.h"

namespace coverage {

namespace {

struct Lines {
    const elf::File* image;
    bool read = false;
    std::optional<LineTable> table;
    std::vector<std::string> shown;  // by file index

    const LineTable* get()
    {
        // read is set before the attempt, so a table that failed once gives null from then on
        // without another try.
        if (read) return table ? &*table : nullptr;
        read = true;
        try {
            table.emplace(*image);
        } catch (const Error&) {
            return nullptr;
        }
        std::error_code ec;
        const std::filesystem::path here = std::filesystem::current_path(ec);
        for (const std::string& file : table->files()) {
            std::string name = file;
            if (!ec && !file.empty() && file.front() == '/') {
                const std::filesystem::path relative = std::filesystem::path(file).lexically_relative(here);
                // A path that would have to climb out through ".." stays absolute.
                if (!relative.empty() && *relative.begin() != "..") name = relative.string();
            }
            shown.push_back(name);
        }
        return &*table;
    }
};

}  // namespace

std::function<std::string(uint32_t)> sourceLines(const elf::File& image)
{
    auto lines = std::make_shared<Lines>();
    lines->image = &image;
    return [lines](uint32_t address) -> std::string {
        const LineTable* table = lines->get();
        if (table == nullptr) return "";
        // Bit 0 marks Thumb state, not a place: 0x101 looks up 0x100.
        const LineRange* range = table->at(address & ~1u);
        if (range == nullptr || range->file >= lines->shown.size()) return "";
        return lines->shown[range->file] + ":" + std::to_string(range->line);
    };
}

}  // namespace coverage
