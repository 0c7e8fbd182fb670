/*
 * Reads the DWARF line tables of an image, versions 2 to 5, into sorted address ranges that do not
 * overlap, each with a file and a line. The constructor walks the units of .debug_line one by one,
 * reads each header and its file table, and runs the line program, which yields rows of address,
 * file and line. When a sequence ends, its rows become ranges, and after the last unit these are
 * sorted and trimmed so that at() can search them by halves. Reads go through a bounds-checked
 * Reader whose errors the constructor passes on with the image's path added.
 */
#include "line_table.h"

#include <elf.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

namespace coverage {

namespace {

// Bounds-checked little-endian reads over one section's bytes.
class Reader {
public:
    // Holds a reference, so the bytes must outlive the reader. The caller ensures begin <= end <=
    // bytes.size(), and the checks below rest on that.
    Reader(const std::vector<uint8_t>& bytes, size_t begin, size_t end) : bytes_(bytes), at_(begin), end_(end) {}

    size_t at() const { return at_; }
    bool done() const { return at_ >= end_; }
    void seek(size_t to)
    {
        // The end itself is a valid position and means done.
        if (to > end_) throw Error("an entry runs past its end");
        at_ = to;
    }
    uint64_t fixed(unsigned size)
    {
        need(size);
        uint64_t value = 0;
        // The lowest byte comes first: 34 12 reads as 0x1234. Sizes go up to 8, and a size of 0
        // gives 0.
        for (unsigned i = 0; i < size; ++i) value |= uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += size;
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
    uint64_t uleb()
    {
        // Seven bits a byte, lowest group first, with the top bit set on all but the last: 96 01
        // is 0x16 + (1 << 7) = 150. Bits past the 64th are dropped, but their bytes are still
        // consumed so that the reader stays in step.
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t b = u8();
            if (shift < 64) value |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return value;
        }
    }
    int64_t sleb()
    {
        uint64_t value = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            b = u8();
            if (shift < 64) value |= uint64_t{b & 0x7Fu} << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 6 of the last byte is the sign and is spread over the bits above: 7E gives 126 with
        // shift 7, and filling from bit 7 up makes it -2.
        if (shift < 64 && (b & 0x40)) value |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(value);
    }
    std::string text()
    {
        std::string out;
        // The closing zero is consumed as well. A string without one runs into the bounds check
        // and throws.
        for (char c; (c = static_cast<char>(u8())) != 0;) out += c;
        return out;
    }
    void skip(uint64_t n)
    {
        if (n > end_ - at_) throw Error("an entry runs past its end");
        at_ += static_cast<size_t>(n);
    }

private:
    void need(uint64_t n) const
    {
        // Compared with what is left rather than with at_ + n, which could overflow for a huge n.
        if (n > end_ - at_) throw Error("an entry runs past its end");
    }
    const std::vector<uint8_t>& bytes_;
    size_t at_;
    size_t end_;
};

std::string stringAt(const elf::Section* section, uint64_t offset)
{
    if (section == nullptr || offset >= section->bytes.size()) throw Error("a string offset outside its section");
    Reader r(section->bytes, static_cast<size_t>(offset), section->bytes.size());
    return r.text();
}

enum : uint64_t {
    kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
    kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f, kFormUdata = 0x0f,
};
enum : uint64_t { kPath = 1, kDirectoryIndex = 2 };

struct Entry {
    std::string path;
    uint64_t directory = 0;
};

// A DWARF 5 directory or file name table: formats, then entries.
std::vector<Entry> entryTable(Reader& r, const elf::File& image)
{
    // The formats say which fields each entry has and how they are encoded, so they must be read
    // completely before the first entry.
    std::vector<std::pair<uint64_t, uint64_t>> formats(r.u8());
    for (auto& [content, form] : formats) {
        content = r.uleb();
        form = r.uleb();
    }
    const uint64_t count = r.uleb();
    std::vector<Entry> out;
    for (uint64_t i = 0; i < count; ++i) {
        Entry e;
        for (const auto& [content, form] : formats) {
            std::string text;
            uint64_t number = 0;
            switch (form) {
            case kFormString: text = r.text(); break;
            case kFormLineStrp: text = stringAt(image.section(".debug_line_str"), r.fixed(4)); break;
            case kFormStrp: text = stringAt(image.section(".debug_str"), r.fixed(4)); break;
            case kFormUdata: number = r.uleb(); break;
            case kFormData1: number = r.fixed(1); break;
            case kFormData2: number = r.fixed(2); break;
            case kFormData4: number = r.fixed(4); break;
            case kFormData8: number = r.fixed(8); break;
            // Values of no interest are still stepped over, since the next field starts right
            // behind them.
            case kFormData16: r.skip(16); break;
            case kFormBlock: r.skip(r.uleb()); break;
            // The length of an unknown form is not known either, so nothing after it could be
            // read.
            default: throw Error("a file table entry of unknown form " + std::to_string(form));
            }
            if (content == kPath) e.path = text;
            if (content == kDirectoryIndex) e.directory = number;
        }
        out.push_back(std::move(e));
        // Entries with no formats take up no bytes, so a huge count would not run into the end of
        // the section. This limit stops it.
        if (out.size() > (1u << 20)) throw Error("a file table too long");
    }
    return out;
}

struct Row {
    uint32_t address;
    uint32_t file;  // index into the unit's files
    uint32_t line;
};

bool inside(const std::vector<std::pair<uint32_t, uint32_t>>& sections, uint32_t address)
{
    // Half-open: the begin belongs to the section, the end does not.
    for (const auto& [begin, end] : sections)
        if (address >= begin && address < end) return true;
    return false;
}

}  // namespace

LineTable::LineTable(const elf::File& image)
{
    const elf::Section* lines = image.section(".debug_line");
    // An image without line information gives an empty table, and at() then finds nothing.
    if (lines == nullptr) return;
    std::vector<std::pair<uint32_t, uint32_t>> allocated;
    for (const elf::Section& s : image.sections())
        if ((s.flags & SHF_ALLOC) != 0 && s.size != 0) allocated.emplace_back(s.address, s.address + s.size);
    // Shared by all units, so a header used by several of them gets one index in files_.
    std::map<std::string, uint32_t> fileIndex;
    std::vector<LineRange> ranges;
    const std::vector<uint8_t>& bytes = lines->bytes;
    try {
        Reader top(bytes, 0, bytes.size());
        while (!top.done()) {
            uint64_t length = top.fixed(4);
            unsigned offsetSize = 4;
            // This value announces the 64-bit format: the real length follows in 8 bytes, and the
            // header length is 8 bytes wide too.
            if (length == 0xFFFFFFFF) {
                length = top.fixed(8);
                offsetSize = 8;
            }
            if (length > bytes.size() - top.at()) throw Error("a unit runs past the section's end");
            const size_t unitEnd = top.at() + static_cast<size_t>(length);
            Reader r(bytes, top.at(), unitEnd);
            // Moved on before the unit is read, so the next round starts at the next unit wherever
            // the inner reader stops.
            top.seek(unitEnd);

            const auto version = static_cast<unsigned>(r.fixed(2));
            if (version < 2 || version > 5) throw Error("line table version " + std::to_string(version));
            if (version >= 5) {
                r.u8();  // address size
                r.u8();  // segment selector size
            }
            const uint64_t headerLength = r.fixed(offsetSize);
            if (headerLength > unitEnd - r.at()) throw Error("a header runs past its unit");
            // The header length counts from this point, so the program's start has to be fixed
            // before more is read.
            const size_t program = r.at() + static_cast<size_t>(headerLength);
            const unsigned minLength = r.u8();
            if (version >= 4) r.u8();  // operations per instruction: 1 on ARM
            const bool defaultStmt = r.u8() != 0;
            (void)defaultStmt;
            const auto lineBase = static_cast<int8_t>(r.u8());
            const unsigned lineRange = r.u8();
            const unsigned opcodeBase = r.u8();
            if (lineRange == 0 || opcodeBase == 0) throw Error("a header with no line range or opcode base");
            // Operand counts by opcode. Slot 0 stays unused because opcode 0 introduces the
            // extended ones.
            std::vector<unsigned> argCounts(opcodeBase);
            for (unsigned i = 1; i < opcodeBase; ++i) argCounts[i] = r.u8();

            std::vector<std::string> dirs;
            std::vector<std::string> files;  // the unit's files as paths
            auto join = [&](const std::string& dir, const std::string& name) {
                // A relative name goes under its directory and is then tidied as text, without
                // looking at the disk: "src" and "../lib/a.c" give "lib/a.c". Differently spelled
                // paths can so meet in one file entry.
                std::filesystem::path p(name);
                if (p.is_relative() && !dir.empty()) p = std::filesystem::path(dir) / p;
                return p.lexically_normal().string();
            };
            if (version >= 5) {
                for (const Entry& e : entryTable(r, image)) dirs.push_back(e.path);
                for (const Entry& e : entryTable(r, image))
                    files.push_back(join(e.directory < dirs.size() ? dirs[e.directory] : "", e.path));
            } else {
                dirs.emplace_back();  // the compilation's folder, which the unit does not name
                // An empty string ends the list, and the file list below ends the same way.
                for (std::string d; !(d = r.text()).empty();) dirs.push_back(d);
                files.emplace_back();  // files count from 1
                for (std::string name; !(name = r.text()).empty();) {
                    const uint64_t dir = r.uleb();
                    // Modification time and length of the file, read just to get past them.
                    r.uleb();
                    r.uleb();
                    files.push_back(join(dir < dirs.size() ? dirs[dir] : "", name));
                }
            }
            // Skips whatever part of the header was not read above.
            r.seek(program);

            std::vector<Row> rows;
            bool keep = true;  // this sequence lies in the image
            uint32_t address = 0;
            uint64_t file = 1;
            int64_t line = 1;
            auto emit = [&] {
                // A row with an unusable file or line is kept, with UINT32_MAX or 0 in its place.
                // It starts no range itself, but its address still ends the range of the row
                // before.
                if (keep)
                    rows.push_back({address, file < files.size() ? static_cast<uint32_t>(file) : UINT32_MAX,
                                    line > 0 && line <= UINT32_MAX ? static_cast<uint32_t>(line) : 0});
            };
            auto endSequence = [&] {
                for (size_t i = 0; i + 1 < rows.size(); ++i) {
                    const Row& a = rows[i];
                    if (rows[i + 1].address <= a.address || a.line == 0 || a.file >= files.size() ||
                        files[a.file].empty())
                        continue;
                    // Files are entered when they get their first range, so files_ holds no file
                    // without code.
                    auto [it, added] = fileIndex.emplace(files[a.file], static_cast<uint32_t>(files_.size()));
                    if (added) files_.push_back(files[a.file]);
                    ranges.push_back({a.address, rows[i + 1].address, it->second, a.line});
                }
                rows.clear();
                // Each sequence starts from the same register values, so nothing may carry over
                // from the one before.
                address = 0;
                file = 1;
                line = 1;
                keep = true;
            };
            auto advance = [&](uint64_t operations) { address += static_cast<uint32_t>(operations * minLength); };
            while (!r.done()) {
                const unsigned op = r.u8();
                if (op >= opcodeBase) {
                    // One opcode moves both address and line. With opcode base 13, line base -5
                    // and line range 14, opcode 75 gives 62: the address moves by 62 / 14 = 4
                    // steps of minLength, the line by -5 + 62 % 14 = 1.
                    const unsigned adjusted = op - opcodeBase;
                    advance(adjusted / lineRange);
                    line += lineBase + static_cast<int>(adjusted % lineRange);
                    emit();
                    continue;
                }
                switch (op) {
                case 0: {
                    const uint64_t size = r.uleb();
                    if (size == 0) break;
                    // The size counts from the sub-opcode on, so next + size is the following
                    // opcode however much of the operand gets read. Unknown sub-opcodes are passed
                    // over this way.
                    const size_t next = r.at();
                    const unsigned sub = r.u8();
                    if (sub == 1) {
                        // The row comes first because its address closes the sequence's last
                        // range.
                        emit();
                        endSequence();
                    } else if (sub == 2) {
                        const auto width = static_cast<unsigned>(std::min<uint64_t>(size - 1, 8));
                        address = static_cast<uint32_t>(r.fixed(width));
                        // A sequence placed outside the allocated sections describes nothing in
                        // the image, and its rows are dropped until it ends.
                        keep = inside(allocated, address);
                    } else if (sub == 3 && version < 5) {
                        // Adds a file from within the program, numbered on from those of the
                        // header. Its remaining fields are skipped by the seek below.
                        const std::string name = r.text();
                        const uint64_t dir = r.uleb();
                        files.push_back(join(dir < dirs.size() ? dirs[dir] : "", name));
                    }
                    // Tested before the addition, so that a huge size cannot wrap it around. The
                    // seek then checks the exact end.
                    if (size - 1 > unitEnd - next) throw Error("an extended opcode runs past its unit");
                    r.seek(next + static_cast<size_t>(size));
                    break;
                }
                case 1: emit(); break;
                case 2: advance(r.uleb()); break;
                case 3: line += r.sleb(); break;
                case 4: file = r.uleb(); break;
                // The address step of special opcode 255, without a row or a line change: (255 -
                // 13) / 14 = 17 steps for the values above.
                case 8: advance((255 - opcodeBase) / lineRange); break;
                // This operand is in bytes and is not scaled by minLength.
                case 9: address += static_cast<uint32_t>(r.fixed(2)); break;
                default:
                    // Opcodes that do not affect address, file or line, and unknown ones, are
                    // passed over by the operand count the header gives for them.
                    for (unsigned i = 0; i < argCounts[op]; ++i) r.uleb();
                }
            }
            rows.clear();  // a sequence without its end says nothing sure
        }
    } catch (const Error& e) {
        throw Error(image.path() + ": .debug_line: " + e.what());
    }
    // Stable, so of two ranges with the same begin the one read first stays in front and keeps its
    // addresses.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; });
    for (const LineRange& range : ranges) {
        LineRange r = range;
        // An overlap goes to the earlier range: after 0x100-0x110, a range 0x108-0x118 shrinks to
        // 0x110-0x118, and one that lies wholly inside disappears.
        if (!ranges_.empty() && r.begin < ranges_.back().end) r.begin = ranges_.back().end;
        if (r.begin < r.end) ranges_.push_back(r);
    }
}

const LineRange* LineTable::at(uint32_t address) const
{
    // Finds the last range that begins at or before the address, whose end then decides, as there
    // may be gaps between ranges. The pointer leads into ranges_, which lets a caller turn it into
    // an index.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](uint32_t a, const LineRange& r) { return a < r.begin; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

}  // namespace coverage
