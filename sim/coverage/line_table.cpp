#include "line_table.h"

#include <llvm/ADT/StringMap.h>
#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

namespace coverage {

namespace {

using FileKind = llvm::DILineInfoSpecifier::FileLineInfoKind;

bool inside(const std::vector<std::pair<uint32_t, uint32_t>>& sections, uint64_t address)
{
    for (const auto& [begin, end] : sections)
        if (address >= begin && address < end) return true;
    return false;
}

// The image's debug sections as LLVM's reader takes them: by name without
// the dot, over the bytes the image holds (an image needs no relocation).
llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> debugSections(const elf::File& image)
{
    llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> out;
    for (const elf::Section& s : image.sections()) {
        if (s.name.rfind(".debug_", 0) != 0 || s.bytes.empty()) continue;
        const llvm::StringRef bytes(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
        out[s.name.substr(1)] = llvm::MemoryBuffer::getMemBuffer(bytes, s.name, /*RequiresNullTerminator=*/false);
    }
    return out;
}

// LLVM 14's reader takes the forms of a DWARF 5 header's directory and
// file entries on trust: a form it does not know reaches a branch it holds
// unreachable, no error, and it makes as many entries as the header's
// count says. So each such header's forms and counts are checked first
// against those a line table uses; a header cut short is left to the
// reader, which reports it.
std::optional<std::string> headerFault(llvm::StringRef section)
{
    namespace dw = llvm::dwarf;
    const llvm::DWARFDataExtractor data(section, /*IsLittleEndian=*/true, /*AddressSize=*/4);
    for (uint64_t offset = 0; data.isValidOffset(offset);) {
        llvm::DataExtractor::Cursor c(offset);
        const auto [length, format] = data.getInitialLength(c);
        const uint64_t next = c.tell() + length;
        const uint16_t version = data.getU16(c);
        if (c && version == 5) {
            const dw::FormParams params{5, 4, format};
            data.skip(c, 2);  // address and segment selector sizes
            data.getUnsigned(c, format == dw::DWARF64 ? 8 : 4);  // header length
            data.skip(c, 5);  // instruction length, operations, is_stmt, line base and range
            const uint8_t opcodeBase = data.getU8(c);
            data.skip(c, opcodeBase > 0 ? opcodeBase - 1u : 0u);
            for (int table = 0; table < 2 && c; ++table) {  // directories, then files
                std::vector<dw::Form> forms(data.getU8(c));
                for (dw::Form& form : forms) {
                    data.getULEB128(c);  // what the entry's value is
                    const uint64_t number = data.getULEB128(c);
                    if (!c) break;
                    switch (number) {
                    case dw::DW_FORM_string: case dw::DW_FORM_line_strp: case dw::DW_FORM_strp:
                    case dw::DW_FORM_udata: case dw::DW_FORM_data1: case dw::DW_FORM_data2:
                    case dw::DW_FORM_data4: case dw::DW_FORM_data8: case dw::DW_FORM_data16:
                    case dw::DW_FORM_block: form = static_cast<dw::Form>(number); break;
                    default:
                        llvm::consumeError(c.takeError());
                        return "a file table entry of unknown form " + std::to_string(number);
                    }
                }
                const uint64_t count = c ? data.getULEB128(c) : 0;
                // The reader makes each entry before it reads any: a count
                // beyond any program's (of entries with no values, say) would
                // take all memory.
                if (count > (1u << 20)) {
                    llvm::consumeError(c.takeError());
                    return std::string("a file table too long");
                }
                for (uint64_t i = 0; i < count && c; ++i)
                    for (const dw::Form form : forms) {
                        uint64_t at = c.tell();
                        if (!llvm::DWARFFormValue::skipValue(form, data, &at, params) ||
                            !data.isValidOffsetForDataOfSize(c.tell(), at - c.tell())) {
                            llvm::consumeError(c.takeError());
                            return std::nullopt;
                        }
                        data.skip(c, at - c.tell());
                    }
            }
        }
        const bool cut = !c;
        llvm::consumeError(c.takeError());
        if (cut || next <= offset) break;
        offset = next;
    }
    return std::nullopt;
}

}  // namespace

LineTable::LineTable(const elf::File& image)
{
    const elf::Section* lines = image.section(".debug_line");
    if (lines == nullptr || lines->bytes.empty()) return;
    std::vector<std::pair<uint32_t, uint32_t>> allocated;
    for (const elf::Section& s : image.sections())
        if ((s.flags & llvm::ELF::SHF_ALLOC) != 0 && s.size != 0) allocated.emplace_back(s.address, s.address + s.size);

    // What cannot be read of the units or of a table's rows is left out;
    // a table whose header cannot be read ends the reading with an error.
    const auto ignore = [](llvm::Error e) { llvm::consumeError(std::move(e)); };
    std::optional<std::string> unreadable;
    const auto refuse = [&](llvm::Error e) {
        std::string why = llvm::toString(std::move(e));
        if (!unreadable) unreadable = std::move(why);
    };
    const llvm::StringRef bytes(reinterpret_cast<const char*>(lines->bytes.data()), lines->bytes.size());
    if (const std::optional<std::string> why = headerFault(bytes)) throw Error(image.path() + ": .debug_line: " + *why);
    const auto sections = debugSections(image);
    const std::unique_ptr<llvm::DWARFContext> dwarf =
        llvm::DWARFContext::create(sections, /*AddrSize=*/4, /*isLittleEndian=*/true, ignore, ignore);

    // Names that are relative to the compilation's folder (DWARF 4 and
    // before) are joined to the folder its unit gives.
    std::map<uint64_t, std::string> folderOf;
    for (const auto& unit : dwarf->compile_units()) {
        const llvm::DWARFDie die = unit->getUnitDIE(/*ExtractUnitDIEOnly=*/true);
        if (!die) continue;
        const llvm::Optional<uint64_t> offset = llvm::dwarf::toSectionOffset(die.find(llvm::dwarf::DW_AT_stmt_list));
        const char* folder = unit->getCompilationDir();
        if (offset && folder != nullptr) folderOf.emplace(*offset, folder);
    }

    const llvm::DWARFObject& object = dwarf->getDWARFObj();
    llvm::DWARFDataExtractor data(object, object.getLineSection(), /*IsLittleEndian=*/true, /*AddressSize=*/4);
    llvm::DWARFDebugLine::SectionParser parser(data, *dwarf, dwarf->normal_units());
    std::map<std::string, uint32_t> fileIndex;
    std::vector<LineRange> ranges;
    while (!parser.done() && !unreadable) {
        const uint64_t offset = parser.getOffset();
        const llvm::DWARFDebugLine::LineTable table = parser.parseNext(ignore, refuse);
        if (unreadable) break;
        const auto folder = folderOf.find(offset);
        const std::string compilation = folder == folderOf.end() ? std::string() : folder->second;

        // This table's files as indices into files_, made as rows name them.
        std::map<uint64_t, std::optional<uint32_t>> files;
        auto fileOf = [&](uint64_t file) -> std::optional<uint32_t> {
            auto [it, added] = files.try_emplace(file);
            if (!added) return it->second;
            std::string name;
            if (!table.getFileNameByIndex(file, compilation, FileKind::AbsoluteFilePath, name) || name.empty())
                return std::nullopt;
            name = std::filesystem::path(name).lexically_normal().string();
            auto [at, fresh] = fileIndex.emplace(name, static_cast<uint32_t>(files_.size()));
            if (fresh) files_.push_back(name);
            return it->second = at->second;
        };

        // Sequences as the table has them (the reader sorts them by address),
        // so that where two overlap the first read wins.
        std::vector<llvm::DWARFDebugLine::Sequence> sequences = table.Sequences;
        std::stable_sort(sequences.begin(), sequences.end(),
                         [](const auto& a, const auto& b) { return a.FirstRowIndex < b.FirstRowIndex; });
        for (const llvm::DWARFDebugLine::Sequence& sequence : sequences) {
            // Code the linker dropped keeps its address 0, outside the image.
            if (!inside(allocated, sequence.LowPC)) continue;
            // Every row counts, is_stmt or not: a row that is no place for a
            // breakpoint still says which line its code is of.
            const size_t last = std::min<size_t>(sequence.LastRowIndex, table.Rows.size());
            for (size_t i = sequence.FirstRowIndex; i + 1 < last; ++i) {
                const llvm::DWARFDebugLine::Row& row = table.Rows[i];
                const uint64_t begin = row.Address.Address;
                const uint64_t end = table.Rows[i + 1].Address.Address;
                if (row.EndSequence || end <= begin || end > UINT32_MAX || row.Line == 0) continue;
                const std::optional<uint32_t> file = fileOf(row.File);
                if (!file) continue;
                ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), *file, row.Line});
            }
        }
    }
    if (unreadable) throw Error(image.path() + ": .debug_line: " + *unreadable);

    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; });
    for (const LineRange& range : ranges) {
        LineRange r = range;
        if (!ranges_.empty() && r.begin < ranges_.back().end) r.begin = ranges_.back().end;
        if (r.begin < r.end) ranges_.push_back(r);
    }
}

const LineRange* LineTable::at(uint32_t address) const
{
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](uint32_t a, const LineRange& r) { return a < r.begin; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

}  // namespace coverage
